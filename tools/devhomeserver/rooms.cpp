// Rooms, membership, events and /sync, as Synapse 1.67 answers them.
//
// Events are served with Synapse's bundled aggregations in unsigned["m.relations"]: the latest
// edit of an m.room.message (an m.room.message m.replace from the same sender, newest
// origin_server_ts; 1.67 looks at no other type) replaces the content it shows (keeping the
// original's m.relates_to) and is named by event_id, origin_server_ts and sender; threads give
// latest_event, count and current_user_participated, reactions a chunk of {type, key, count},
// references a chunk of event IDs. /_dev/events shows events as they were sent.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "homeserver.h"

namespace devhs {

// The map holds the index in events of the latest event for each type and state key, so a newer
// event takes over by replacing the index. The key is often the empty string, which is a key like
// another.
const Event* Room::StateEvent(const std::string& type, const std::string& key) const {
  auto it = state.find({type, key});
  return it == state.end() ? nullptr : &events[it->second];
}

// Parses the stored text afresh at each call and returns a value of its own, which callers may
// change. Text that does not parse gives an empty object, so members can be looked up without a
// check.
Value Event::Body() const {
  auto doc = pelorin::json::Parse(content);
  return doc ? std::move(*doc) : Obj();
}

// The events come in the order they were stored, because Store appends to the list. Aggregations
// takes the last thread event as the latest on that ground, and Relations reverses the list to get
// the newest first.
std::vector<const Event*> Room::RelatedTo(const std::string& event_id) const {
  std::vector<const Event*> out;
  if (auto it = relations.find(event_id); it != relations.end())
    for (size_t at : it->second) out.push_back(&events[at]);
  return out;
}

bool Room::Joined(const std::string& user) const {
  auto it = members.find(user);
  return it != members.end() && it->second == "join";
}

// Prints an event for whoever watches the server's output. The block is built as one string,
// written in one call and flushed, so that it appears at once even when stdout goes to a pipe.
void ShowEvent(const State& s, const std::string& room, const Event& e) {
  if (s.opt.quiet) return;
  Value doc = e.Body();
  std::string out = "[" + room + "] " + e.type + " " + e.event_id + " from " + e.sender + "\n";
  if (e.type == "m.reaction") {
    if (const Value* rel = Member(doc, "m.relates_to"))
      out += "    reacts " + Text(*rel, "key") + " to " + Text(*rel, "event_id") + "\n";
  } else if (e.rel_type == "m.replace") {
    out += "    edits " + e.rel_to + "\n";
    if (const Value* nc = Member(doc, "m.new_content")) {
      out += "    text: " + Text(*nc, "body") + "\n";
      if (std::string html = Text(*nc, "formatted_body"); !html.empty())
        out += "    html: " + html + "\n";
    }
  } else if (doc.is_object()) {
    out += "    text: " + Text(doc, "body") + "\n";
    if (std::string html = Text(doc, "formatted_body"); !html.empty())
      out += "    html: " + html + "\n";
    if (const Value* rel = Member(doc, "m.relates_to"))
      out += "    in reply to " + Text(*rel, "event_id") + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

namespace {

// A position token, "s" and the number, appended piece by piece: g++ 12 takes "x" + std::string
// for an overlapping copy (-Wrestrict) in the release build.
template <typename N>
std::string PositionToken(N n) {
  std::string t = "s";
  t += std::to_string(n);
  return t;
}

std::string NotInRoom(const std::string& user, const std::string& room) {
  return "User " + user + " not in room " + room;
}

// The string members of an object as a JSON object (what the /_dev listing shows of an edit).
std::string StringMembers(const Value& v) {
  // {"body": "a", "n": 1} becomes {"body":"a"}. A length above 1 means that a member already
  // follows the opening brace, so a comma is due; counting loop turns would go wrong after a
  // skipped member.
  std::string out = "{";
  for (const auto& [name, value] : v.members()) {
    if (!value.is_string()) continue;
    if (out.size() > 1) out += ',';
    pelorin::json::AppendString(out, name);
    out += ':';
    pelorin::json::AppendString(out, value.text());
  }
  return out + "}";
}

// The size of the event as the homeserver would store it: the content in its envelope.
size_t EventSize(const Event& e, const std::string& room) {
  // The timestamp is a fixed number of 13 digits, so the size does not depend on the clock. The
  // strings are escaped before they are counted, and the content counts with its text as it was
  // sent, spaces included.
  std::string envelope = "{\"type\":";
  pelorin::json::AppendString(envelope, e.type);
  envelope += ",\"room_id\":";
  pelorin::json::AppendString(envelope, room);
  envelope += ",\"sender\":";
  pelorin::json::AppendString(envelope, e.sender);
  envelope += ",\"event_id\":";
  pelorin::json::AppendString(envelope, e.event_id);
  envelope += ",\"origin_server_ts\":1700000000000,\"unsigned\":{\"transaction_id\":";
  pelorin::json::AppendString(envelope, e.txn);
  envelope += "},\"content\":}";
  return envelope.size() + e.content.size();
}

// Makes the room when it is absent. Send relies on this to take posts to a room ID nobody has
// created.
Room& RoomOf(State& s, const std::string& id) {
  Room& room = s.rooms[id];
  room.id = id;
  return room;
}

// Stores an event that passed every check, and keeps the room's state and members with it.
// `body` is e.content parsed.
Event& Store(State& s, Room& room, Event e, const Value& body) {
  // The position comes from the counter that also numbers to-device messages and account data, so
  // a single sync token covers them all. Events are appended as they are numbered, which keeps a
  // room's list in rising order; Timeline and DeviceLists stop early because of that.
  e.pos = ++s.pos;
  e.ts = NowMs();
  // The relation is copied from the content into fields, so that finding reactions, edits and
  // thread replies later needs no parsing.
  if (const Value* rel = Member(body, "m.relates_to")) {
    e.rel_type = Text(*rel, "rel_type");
    e.rel_to = Text(*rel, "event_id");
    e.rel_key = Text(*rel, "key");
  }
  if (e.type == "m.room.member") e.membership = Text(body, "membership");
  // Taken before the append, this is the index the event will have: in a room of three events the
  // new one is number 3. The three maps below all store it.
  size_t at = room.events.size();
  room.by_id[e.event_id] = at;
  if (!e.rel_to.empty()) room.relations[e.rel_to].push_back(at);
  // An event is a state event when the key is set at all, even to "". The index replaces that of
  // the earlier event with this type and key, which itself stays in the timeline.
  if (e.state_key) {
    room.state[{e.type, *e.state_key}] = at;
    if (e.type == "m.room.member") {
      // The members map and member_pos must change together: Sync finds the user in the first and
      // then reads the second with at, which throws when the entry is missing.
      room.members[*e.state_key] = e.membership;
      room.member_pos[*e.state_key] = e.pos;
    }
  }
  // The event is moved from here on, so the steps that read e have to come before this, and the
  // last two lines go through the stored copy.
  room.events.push_back(std::move(e));
  ShowEvent(s, room.id, room.events.back());
  return room.events.back();
}

// Builds and stores a state event without asking whether the sender may; ChangeMembership and the
// request handlers decide that first. The IDs come from the same counter as those of Send, as in
// "$ev7_dev".
Event& StoreState(State& s, Room& room, const std::string& sender, const std::string& type,
                  const std::string& key, Value content) {
  Event e;
  e.event_id = "$ev" + std::to_string(++s.next_event) + "_dev";
  e.type = type;
  e.sender = sender;
  e.content = Dump(content);
  e.state_key = key;
  return Store(s, room, std::move(e), content);
}

// With no rule event, a room made by CreateRoom counts as invite-only and one that came about by
// posting counts as public. A rule event without a join_rule text gives "", which ChangeMembership
// treats as not public.
std::string JoinRule(const Room& room) {
  const Event* rule = room.StateEvent("m.room.join_rules", "");
  return rule == nullptr ? (room.managed ? "invite" : "public") : Text(rule->Body(), "join_rule");
}

Value MemberContent(const std::string& user, const std::string& membership) {
  return Obj({{"membership", Str(membership)}, {"displayname", Str(LocalPart(user))}});
}

// A membership change by `sender` for `target`: join, leave (also a kick), invite.
std::optional<Answer> ChangeMembership(State& s, Room& room, const std::string& sender,
                                       const std::string& target, const std::string& membership) {
  // An empty string stands for a user the room has not seen. The count is needed because
  // operator[] alone would add that user to the members.
  std::string now = room.members.count(target) ? room.members[target] : "";
  if (membership == "join") {
    // Joining again succeeds without a new event, so repeated join requests leave no trace in the
    // timeline.
    if (now == "join") return std::nullopt;
    if (now == "ban") return MatrixError(403, "M_FORBIDDEN", "You are banned from this room");
    if (now != "invite" && JoinRule(room) != "public")
      return MatrixError(403, "M_FORBIDDEN", "You are not invited to this room.");
  } else if (membership == "invite") {
    if (!room.Joined(sender)) return MatrixError(403, "M_FORBIDDEN", NotInRoom(sender, room.id));
    if (now == "join") return MatrixError(403, "M_FORBIDDEN", target + " is already in the room.");
    if (now == "ban") return MatrixError(403, "M_FORBIDDEN", target + " is banned from the room");
  } else if (membership == "leave") {
    // Leaving by oneself needs no joined sender, which is how an invited user declines; removing
    // somebody else needs the sender to be in the room. The next check wants the target joined or
    // invited, so leaving twice is refused.
    if (sender != target && !room.Joined(sender))
      return MatrixError(403, "M_FORBIDDEN", NotInRoom(sender, room.id));
    if (now != "join" && now != "invite")
      return MatrixError(403, "M_FORBIDDEN", NotInRoom(target, room.id));
  }
  // The sender is the one who acted, and the state key is the one whose membership changes; for a
  // kick the two differ.
  StoreState(s, room, sender, "m.room.member", target, MemberContent(target, membership));
  return std::nullopt;
}

// --- serving events

struct Viewer {
  // Both members are references, so a Viewer must not outlive the strings it was made from. It is
  // meant to be built for one request and passed down.
  const std::string& user;
  const std::string& device;
};

// Declared ahead because ClientEvent and Aggregations call each other. Passing false for bundle
// ends that recursion.
Value ClientEvent(const Room& room, const Event& e, const Viewer& v, bool with_room_id,
                  bool bundle = true);

// Collects what other events say about e in one pass over those related to it. Besides returning
// the relations it changes content in place when an edit applies, so the caller must fill content
// beforehand and use it afterwards.
Value Aggregations(const Room& room, const Event& e, const Viewer& v, Value& content) {
  Value relations = Obj();
  const Event* edit = nullptr;
  const Event* latest_in_thread = nullptr;
  long thread_count = 0;
  // Writing the thread's first event counts as taking part, so this starts out true for its sender
  // even with no reply of theirs.
  bool participated = e.sender == v.user;
  std::vector<std::pair<std::pair<std::string, std::string>, long>> annotations;
  Value references = Arr();
  for (const Event* related : room.RelatedTo(e.event_id)) {
    const Event& r = *related;
    if (r.rel_type == "m.replace" && r.sender == e.sender && r.type == e.type &&
        e.type == "m.room.message") {
      // The newest timestamp wins. At equal timestamps the greater event ID, compared as text,
      // decides, so the choice does not depend on the order of the loop.
      if (edit == nullptr || std::tie(r.ts, r.event_id) > std::tie(edit->ts, edit->event_id))
        edit = &r;
    } else if (r.rel_type == "m.thread") {
      ++thread_count;
      participated = participated || r.sender == v.user;
      latest_in_thread = &r;
    } else if (r.rel_type == "m.annotation") {
      std::pair<std::string, std::string> key{r.type, r.rel_key};
      // Reactions are counted by event type and key together. A plain search through a list,
      // rather than a sorted map, keeps the order in which the keys first came.
      auto it = std::find_if(annotations.begin(), annotations.end(),
                             [&](auto& a) { return a.first == key; });
      if (it == annotations.end())
        annotations.push_back({key, 1});
      else
        ++it->second;
    } else if (r.rel_type == "m.reference") {
      references.items().push_back(Obj({{"event_id", Str(r.event_id)}}));
    }
  }
  if (!annotations.empty()) {
    // The most frequent come first, and the stable sort leaves equal counts in order of first
    // appearance: a once, b twice and c once give b, a, c.
    std::stable_sort(annotations.begin(), annotations.end(),
                     [](auto& a, auto& b) { return a.second > b.second; });
    Value chunk = Arr();
    for (const auto& [key, count] : annotations)
      chunk.items().push_back(
          Obj({{"type", Str(key.first)}, {"key", Str(key.second)}, {"count", Int(count)}}));
    Set(relations, "m.annotation", Obj({{"chunk", chunk}}));
  }
  if (!references.items().empty()) Set(relations, "m.reference", Obj({{"chunk", references}}));
  if (edit != nullptr) {
    Value edit_body = edit->Body();
    if (const Value* nc = Member(edit_body, "m.new_content"); nc != nullptr && nc->is_object()) {
      Value shown = *nc;
      // rel points into content, so the relation must be copied into the new content before
      // content is overwritten on the next line.
      if (const Value* rel = Member(content, "m.relates_to")) Set(shown, "m.relates_to", *rel);
      content = std::move(shown);
    }
    Set(relations, "m.replace",
        Obj({{"event_id", Str(edit->event_id)},
             {"origin_server_ts", Int(edit->ts)},
             {"sender", Str(edit->sender)}}));
  }
  // The latest thread event is rendered without its own relations, which keeps the answer one
  // level deep.
  if (latest_in_thread != nullptr)
    Set(relations, "m.thread",
        Obj({{"latest_event", ClientEvent(room, *latest_in_thread, v, true, false)},
             {"count", Int(thread_count)},
             {"current_user_participated", Bool(participated)}}));
  return relations;
}

Value ClientEvent(const Room& room, const Event& e, const Viewer& v, bool with_room_id,
                  bool bundle) {
  Value content = e.Body();
  // The age is held at 0 when the clock has been set back since the event was stored.
  Value unsigned_ = Obj({{"age", Int(std::max(0L, NowMs() - e.ts))}});
  if (bundle) {
    Value relations = Aggregations(room, e, v, content);
    if (!relations.members().empty()) Set(unsigned_, "m.relations", std::move(relations));
  }
  // The transaction ID goes back to the device that sent the event, which can match it to its own
  // pending message. The sender's other devices and other users do not see it.
  if (!e.txn.empty() && e.sender == v.user && e.device == v.device)
    Set(unsigned_, "transaction_id", Str(e.txn));
  Value out = Obj({{"type", Str(e.type)},
                   {"sender", Str(e.sender)},
                   {"content", std::move(content)},
                   {"event_id", Str(e.event_id)},
                   {"origin_server_ts", Int(e.ts)}});
  if (with_room_id) Set(out, "room_id", Str(room.id));
  // This tests whether a key was set, not whether it holds text, so a state event with the key ""
  // still shows one.
  if (e.state_key) Set(out, "state_key", Str(*e.state_key));
  Set(out, "unsigned", std::move(unsigned_));
  return out;
}

// The short form of a state event used for invitations: no event ID, no timestamp and no
// relations.
Value Stripped(const Event& e) {
  return Obj({{"type", Str(e.type)},
              {"state_key", Str(e.state_key.value_or(""))},
              {"content", e.Body()},
              {"sender", Str(e.sender)}});
}

// --- filters

struct Filter {
  long limit = 10;
  // Unset means that all types pass, while an empty list lets none through. The same holds for
  // rooms, which is why both are optional and the two exclusion lists are not.
  std::optional<std::vector<std::string>> types;
  std::vector<std::string> not_types;
  std::optional<std::vector<std::string>> rooms;
  std::vector<std::string> not_rooms;
  bool include_leave = false;

  static bool Matches(const std::vector<std::string>& patterns, const std::string& s) {
    // A pattern ending in * matches by prefix, so "m.room.*" fits "m.room.name" and a lone "*"
    // fits everything; others must be equal. The test for empty comes first because back() may not
    // be called on an empty string.
    for (const std::string& p : patterns) {
      if (!p.empty() && p.back() == '*' ? s.rfind(p.substr(0, p.size() - 1), 0) == 0 : p == s)
        return true;
    }
    return false;
  }
  bool Wants(const Event& e) const {
    // An event must be wanted and not excluded, so a type named in both lists is left out.
    return (!types || Matches(*types, e.type)) && !Matches(not_types, e.type);
  }
  bool WantsRoom(const std::string& id) const {
    return (!rooms || Matches(*rooms, id)) && !Matches(not_rooms, id);
  }
};

std::vector<std::string> Strings(const Value* list) {
  std::vector<std::string> out;
  if (list != nullptr)
    for (const Value& v : list->items())
      if (v.is_string()) out.push_back(v.text());
  return out;
}

// Members that are absent or of the wrong type keep the Filter's defaults where this reads a limit
// or include_leave. A limit below 1 is raised to 1.
Filter ReadFilter(const Value& doc) {
  Filter f;
  if (const Value* limit = Path(doc, {"room", "timeline", "limit"});
      limit && limit->type() == Value::Type::kNumber)
    f.limit = std::max(1L, std::atol(limit->text().c_str()));
  // The lists are set only if the filter has the member, which keeps "not mentioned" apart from
  // "empty".
  if (const Value* types = Path(doc, {"room", "timeline", "types"})) f.types = Strings(types);
  f.not_types = Strings(Path(doc, {"room", "timeline", "not_types"}));
  if (const Value* rooms = Path(doc, {"room", "rooms"})) f.rooms = Strings(rooms);
  f.not_rooms = Strings(Path(doc, {"room", "not_rooms"}));
  if (const Value* leave = Path(doc, {"room", "include_leave"});
      leave && leave->type() == Value::Type::kBool)
    f.include_leave = leave->boolean();
  return f;
}

// The filter a request names inline or by ID, or the error answer.
std::variant<Filter, Answer> FilterOf(State& s, const Caller& c, const std::string& given) {
  // No filter gives the defaults: the last 10 events of any type from rooms of any ID.
  if (given.empty()) return Filter{};
  std::string text = given;
  // An opening brace marks inline JSON. Anything else is taken for the number of a filter the
  // caller saved earlier, counted from 0 in that user's own list.
  if (given[0] != '{') {
    const std::vector<std::string>& saved = s.users[c.user].filters;
    char* end = nullptr;
    unsigned long id = std::strtoul(given.c_str(), &end, 10);
    // Text left over after the digits, as in "3x", is refused instead of being read as 3.
    if (*end != '\0' || id >= saved.size())
      return MatrixError(404, "M_NOT_FOUND", "No such filter");
    text = saved[id];
  }
  auto doc = pelorin::json::Parse(text);
  if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Invalid filter JSON");
  return ReadFilter(*doc);
}

// --- sync

struct SyncRequest {
  // Everything is held by value, since StartSync keeps a copy for polling after the request has
  // been handled.
  Caller caller;
  std::optional<long> since;
  Filter filter;
  bool full_state = false;
};

// The room's timeline events after `from` that the filter wants: the last `limit` of them, and
// whether earlier ones were left out.
std::vector<const Event*> Timeline(const Room& room, long from, long upto, const Filter& f,
                                   bool& limited) {
  // Walks back from the newest event and stops at the first one not after `from`; the result is
  // then turned to oldest first. With events at 3, 5, 8 and 9, from 3 and a limit of 2, it takes 9
  // and 8, meets 5, sets limited and returns 8, 9.
  std::vector<const Event*> out;
  limited = false;
  for (auto it = room.events.rbegin(); it != room.events.rend() && it->pos > from; ++it) {
    if (it->pos > upto || !f.Wants(*it)) continue;
    // Checked when a further wanted event turns up, so exactly `limit` events do not count as
    // limited.
    if (static_cast<long>(out.size()) == f.limit) {
      limited = true;
      break;
    }
    out.push_back(&*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Value Events(std::vector<Value> items) { return Obj({{"events", Arr(std::move(items))}}); }

// `whole` is for a room the client must receive from the start: the timeline then ignores the
// since token and the state is sent too. `any` tells Sync whether there is something to report; a
// full state counts even with an empty timeline.
Value JoinedRoom(const Room& room, const SyncRequest& q, const Viewer& v, bool whole, bool& any) {
  bool limited = false;
  long from = whole ? 0 : q.since.value_or(0);
  std::vector<const Event*> timeline =
      Timeline(room, from, room.events.empty() ? 0 : room.events.back().pos, q.filter, limited);
  any = whole || !timeline.empty();
  std::set<const Event*> in_timeline(timeline.begin(), timeline.end());
  // The position the timeline starts at (after the last event when it is empty).
  long start = timeline.empty() ? (room.events.empty() ? 0 : room.events.back().pos) + 1
                                : timeline.front()->pos;
  std::vector<Value> state;
  if (whole || limited) {
    // The state at the timeline's start: the latest state events before it (all of them, or
    // those since the last sync), keeping what the timeline itself carries out; and later ones
    // that the filter kept out of the timeline.
    std::map<std::pair<std::string, std::string>, const Event*> at_start;
    // The events run from oldest to newest and each replaces the earlier entry of the same type
    // and key, which leaves the latest one.
    for (const Event& e : room.events) {
      if (!e.state_key || (!whole && e.pos <= q.since.value_or(0))) continue;
      if (e.pos < start || !q.filter.Wants(e)) at_start[{e.type, *e.state_key}] = &e;
    }
    for (const auto& [key, e] : at_start)
      if (!in_timeline.count(e)) state.push_back(ClientEvent(room, *e, v, false));
  }
  std::vector<Value> events;
  for (const Event* e : timeline) events.push_back(ClientEvent(room, *e, v, false));
  // prev_batch is one below the first timeline event. Messages reads backwards from a token
  // including that position, so with a first event at 8 the token "s7" continues without a gap or
  // a repeat.
  return Obj(
      {{"timeline", Obj({{"events", Arr(std::move(events))},
                         {"prev_batch", Str(PositionToken(start - 1))},
                         {"limited", Bool(limited)}})},
       {"state", Events(std::move(state))},
       {"account_data", Events({})},
       {"ephemeral", Events({})},
       {"unread_notifications", Obj({{"notification_count", Int(0)}, {"highlight_count", Int(0)}})},
       {"summary", Obj()}});
}

Value InvitedRoom(const Room& room, const std::string& user, const Viewer& v) {
  std::vector<Value> state;
  // The invitee gets a few kinds of state in short form, then the inviter's membership and, in
  // full, the invitation itself. No timeline is sent, and kinds the room lacks are skipped.
  const Event* invite = room.StateEvent("m.room.member", user);
  for (const char* type : {"m.room.create", "m.room.join_rules", "m.room.canonical_alias",
                           "m.room.avatar", "m.room.encryption", "m.room.name", "m.room.topic"})
    if (const Event* e = room.StateEvent(type, "")) state.push_back(Stripped(*e));
  if (invite != nullptr) {
    if (const Event* inviter = room.StateEvent("m.room.member", invite->sender))
      state.push_back(Stripped(*inviter));
    state.push_back(ClientEvent(room, *invite, v, false));
  }
  return Obj({{"invite_state", Events(std::move(state))}});
}

// left_at is the position of the user's own membership change. It caps the timeline, so what was
// said after the user left is not shown, while the leave event itself still is if the filter wants
// it.
Value LeftRoom(const Room& room, const SyncRequest& q, const Viewer& v, long left_at) {
  bool limited = false;
  std::vector<const Event*> timeline =
      Timeline(room, q.since.value_or(0), left_at, q.filter, limited);
  std::vector<Value> events;
  for (const Event* e : timeline) events.push_back(ClientEvent(room, *e, v, false));
  long start = timeline.empty() ? left_at : timeline.front()->pos;
  return Obj({{"timeline", Obj({{"events", Arr(std::move(events))},
                                {"prev_batch", Str(PositionToken(start - 1))},
                                {"limited", Bool(limited)}})},
              {"state", Events({})},
              {"account_data", Events({})}});
}

// The users who share a joined room with `user` (the user included).
std::set<std::string> Sharing(const State& s, const std::string& user) {
  // The set begins with the user, so users see changes to their own devices even when they are in
  // no room.
  std::set<std::string> out{user};
  for (const auto& [id, room] : s.rooms) {
    if (!room.Joined(user)) continue;
    for (const auto& [member, m] : room.members)
      if (m == "join") out.insert(member);
  }
  return out;
}

// Works out whose device lists a client must fetch again and whose it can forget since a position.
// Three sources feed it: noted key changes, others' membership events, and the user's own joining
// or leaving.
void DeviceLists(const State& s, const std::string& user, long since,
                 std::set<std::string>& changed, std::set<std::string>& left) {
  std::set<std::string> sharing = Sharing(s, user);
  // The changes are read from the newest back to the token and count for users who share a room
  // with this one now.
  for (auto it = s.device_changes.rbegin(); it != s.device_changes.rend() && it->first > since;
       ++it)
    if (sharing.count(it->second)) changed.insert(it->second);
  for (const auto& [id, room] : s.rooms) {
    auto mine = room.member_pos.find(user);
    bool i_changed = mine != room.member_pos.end() && mine->second > since;
    for (auto e = room.events.rbegin(); e != room.events.rend() && e->pos > since; ++e) {
      if (e->type != "m.room.member" || !e->state_key) continue;
      const std::string& membership = e->membership;
      const std::string& who = *e->state_key;
      if (membership == "join" && room.Joined(user)) changed.insert(who);
      // Somebody who left this room is still followed if another room is shared, so that user goes
      // on the list only when no shared room remains.
      if ((membership == "leave" || membership == "ban") && !sharing.count(who)) left.insert(who);
    }
    if (i_changed) {  // the user joined or left: every member's devices matter anew
      for (const auto& [member, m] : room.members) {
        if (m != "join") continue;
        // After joining, the devices of the members present have to be learnt; after leaving, the
        // members met nowhere else can be dropped.
        if (room.Joined(user))
          changed.insert(member);
        else if (!sharing.count(member))
          left.insert(member);
      }
    }
  }
  // A user who ended up on both lists is reported as left only, and the user is not told to forget
  // their own devices.
  for (const std::string& l : left) changed.erase(l);
  left.erase(user);
}

// The sync answer, or nothing when it would hold no news and may wait.
std::optional<Answer> Sync(State& s, const SyncRequest& q, bool final) {
  // Goes over the rooms, account data, to-device messages and device lists and keeps what is newer
  // than the token. Nothing returned means keep waiting; with `final` set an answer is given even
  // if it is empty.
  const std::string& user = q.caller.user;
  Viewer v{user, q.caller.device};
  Value join = Obj(), invite = Obj(), leave = Obj();
  for (const auto& [id, room] : s.rooms) {
    auto m = room.members.find(user);
    if (m == room.members.end() || !q.filter.WantsRoom(id)) continue;
    long changed_at = room.member_pos.at(user);
    // A first sync, or a membership that changed after the token, makes the room new to the
    // client, so it is sent whole. With since 10 and a join at 12, the timeline reaches back
    // before 10 as far as the limit allows.
    bool fresh = !q.since || changed_at > *q.since;
    if (m->second == "join") {
      bool any = false;
      Value r = JoinedRoom(room, q, v, fresh || q.full_state, any);
      if (any) Set(join, id, std::move(r));
    } else if (m->second == "invite") {
      // An invitation is sent once after it was made and not again on later syncs, unless the full
      // state is asked for.
      if (fresh || q.full_state) Set(invite, id, InvitedRoom(room, user, v));
    } else if ((q.since && changed_at > *q.since) || (!q.since && q.filter.include_leave)) {
      // Leaving, being kicked or being banned is reported in the sync that follows it. A first
      // sync mentions such rooms only when the filter has include_leave.
      Set(leave, id, LeftRoom(room, q, v, changed_at));
    }
  }
  Value account_data = Arr();
  // Account data is kept with the position of its last change, so a later sync carries just the
  // entries written since the token.
  if (auto u = s.users.find(user); u != s.users.end())
    for (const auto& [type, data] : u->second.account_data)
      if (!q.since || q.full_state || data.first > *q.since)
        account_data.items().push_back(Obj({{"type", Str(type)}, {"content", data.second}}));
  // This also drops the messages the token covers, so a sync changes the inbox even when it ends
  // up returning nothing.
  Value to_device = ToDeviceEvents(s, q.caller, q.since);
  std::set<std::string> changed, left;
  if (q.since) DeviceLists(s, user, *q.since, changed, left);
  // The key counts are not part of this: they go into each answer but are no reason to end a wait.
  bool news = !join.members().empty() || !invite.members().empty() || !leave.members().empty() ||
              !to_device.items().empty() || !changed.empty() || !left.empty() ||
              !account_data.items().empty();
  if (!news && !final) return std::nullopt;

  // The token is the state's current position. What is stored afterwards gets a higher number and
  // so counts as new next time.
  Value out = Obj({{"next_batch", Str(PositionToken(s.pos))}});
  if (!account_data.items().empty())
    Set(out, "account_data", Obj({{"events", std::move(account_data)}}));
  if (!to_device.items().empty()) Set(out, "to_device", Obj({{"events", std::move(to_device)}}));
  if (!changed.empty() || !left.empty()) {
    Value lists = Obj();
    auto list = [](const std::set<std::string>& ids) {
      Value a = Arr();
      for (const std::string& id : ids) a.items().push_back(Str(id));
      return a;
    };
    if (!changed.empty()) Set(lists, "changed", list(changed));
    if (!left.empty()) Set(lists, "left", list(left));
    Set(out, "device_lists", std::move(lists));
  }
  AddKeyCounts(s, q.caller, out);
  Value rooms = Obj();
  if (!join.members().empty()) Set(rooms, "join", std::move(join));
  if (!invite.members().empty()) Set(rooms, "invite", std::move(invite));
  if (!leave.members().empty()) Set(rooms, "leave", std::move(leave));
  if (!rooms.members().empty()) Set(out, "rooms", std::move(rooms));
  return Json(out);
}

// "s12" gives 12. "s", "12", "s12x" and "s-1" give nothing; the check on the end pointer catches
// trailing text.
std::optional<long> ParseToken(const std::string& token) {
  if (token.size() < 2 || token[0] != 's') return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(token.c_str() + 1, &end, 10);
  if (*end != '\0' || n < 0) return std::nullopt;
  return n;
}

Answer StartSync(State& s, const Request& req, const Caller& c) {
  SyncRequest q{c, std::nullopt, {}, Query(req, "full_state") == "true"};
  // Keeps a request without a token, which is a first sync, apart from one whose token cannot be
  // read, which is an error.
  bool has_since = false;
  std::string since = Query(req, "since", &has_since);
  if (has_since) {
    q.since = ParseToken(since);
    if (!q.since) return MatrixError(400, "M_INVALID_PARAM", "Invalid stream token");
  }
  std::variant<Filter, Answer> f = FilterOf(s, c, Query(req, "filter"));
  if (auto* refused = std::get_if<Answer>(&f)) return *refused;
  q.filter = std::get<Filter>(f);
  // A missing or unreadable timeout becomes 0, which asks for an answer at once; long waits are
  // cut to 300000 ms, five minutes.
  long timeout = std::clamp(std::atol(Query(req, "timeout").c_str()), 0L, 300000L);
  if (std::optional<Answer> now = Sync(s, q, timeout == 0)) return *now;
  Answer wait;
  wait.deadline = Clock::now() + std::chrono::milliseconds(timeout);
  // The request is copied into the function because it runs after this call has returned. The
  // state is held by reference and must outlive the waiting answer.
  wait.poll = [&s, q](bool final) { return Sync(s, q, final); };
  return wait;
}

// --- the room handlers

Answer Send(State& s, const Request& req, const Route& r, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body());
  if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
  // The delay is the fixed part plus a random one from 0 up to its limit. It is not waited for
  // here but handed on in the answer.
  long delay = s.opt.post_delay_ms;
  if (s.opt.random_delay_ms > 0)
    delay += std::uniform_int_distribution<long>(0, s.opt.random_delay_ms)(s.random);
  // A draw from 1 to 100 fails when it is not above the percentage, so 25 fails about one request
  // in four and 100 fails them all. This comes before anything is stored, so the client can send
  // the same transaction again.
  if (s.opt.fail_percent > 0 &&
      std::uniform_int_distribution<int>(1, 100)(s.random) <= s.opt.fail_percent) {
    Answer failed = MatrixError(500, "M_UNKNOWN", "injected failure");
    failed.delay_ms = delay;
    return failed;
  }
  const std::string& room_id = r.p[1];
  const std::string& txn = r.p[4];
  const std::string txn_key = c.user + "\n" + c.device + "\n" + txn;
  // A repeated transaction gets the ID of the event it made the first time. Being ahead of the
  // membership, size and rate checks, it is not refused by them and takes no token.
  if (auto known = s.txns.find(txn_key); known != s.txns.end())
    return {200, "{\"event_id\":\"" + known->second + "\"}", "application/json", delay};
  auto existing = s.rooms.find(room_id);
  if (existing != s.rooms.end() && existing->second.managed && !existing->second.Joined(c.user))
    return MatrixError(403, "M_FORBIDDEN", NotInRoom(c.user, room_id));
  Event e;
  // The next number is used but not yet counted, so a refused event leaves the numbering as it
  // was: with next_event at 6 the event is "$ev7_dev" and the counter moves to 7 further down. The
  // ID is needed this early because EventSize counts it.
  e.event_id = "$ev" + std::to_string(s.next_event + 1) + "_dev";
  e.type = r.p[3];
  // The body is kept exactly as it was sent, not written anew from the parsed form.
  e.content = req.body();
  e.sender = c.user;
  e.txn = txn;
  e.device = c.device;
  // A limit of 0 turns the size check off.
  if (s.opt.max_event_bytes > 0 && EventSize(e, room_id) > s.opt.max_event_bytes)
    return MatrixError(413, "M_TOO_LARGE", "event too large");
  if (std::optional<Answer> limited =
          TakeToken(s.buckets, c.user, s.opt.rate_per_second, s.opt.burst)) {
    ++s.rate_limited;
    return *limited;
  }
  Room& room = RoomOf(s, room_id);
  if (const Value* rel = doc->find("m.relates_to"); rel != nullptr && rel->is_object()) {
    std::string rel_type = Text(*rel, "rel_type"), target = Text(*rel, "event_id");
    // The target is looked up in this room only, so an event of another room counts as unknown.
    auto found = room.by_id.find(target);
    Event* related = found == room.by_id.end() ? nullptr : &room.events[found->second];
    if (rel_type == "m.replace") {
      const auto* nc = doc->find("m.new_content");
      if (related == nullptr)
        return MatrixError(400, "M_UNKNOWN", "Can't find the event being edited");
      if (related->sender != c.user)
        return MatrixError(400, "M_FORBIDDEN", "Can't edit another user's event");
      bool encrypted = e.type == "m.room.encrypted";  // its m.new_content is in the ciphertext
      if (!encrypted && (nc == nullptr || !nc->is_object()))
        return MatrixError(400, "M_BAD_JSON", "An edit needs m.new_content");
      // The original keeps the IDs of its edits and its current text next to its own content,
      // which stays unchanged. Aggregations does not use these; it works from the relations.
      related->edits.push_back(e.event_id);
      related->current = encrypted ? "{}" : StringMembers(*nc);
    } else if (rel_type == "m.thread" && related != nullptr && !related->rel_type.empty()) {
      // A thread may not begin at an event that is itself an edit, a reaction or a thread reply.
      // An unknown first event is let through.
      return MatrixError(400, "M_UNKNOWN", "Cannot start threads from an event with a relation");
    } else if (rel_type == "m.annotation") {
      std::string key = Text(*rel, "key");
      // The same user may react to an event once per key and event type; a different key is a
      // reaction of its own.
      for (const Event* earlier : room.RelatedTo(target))
        if (earlier->rel_type == "m.annotation" && earlier->sender == c.user &&
            earlier->type == e.type && earlier->rel_key == key)
          return MatrixError(400, "M_DUPLICATE_ANNOTATION", "Can't send same reaction twice");
    }
  }
  // From here on nothing is refused, so the number, the transaction and the membership are
  // recorded together with the event.
  ++s.next_event;
  s.txns[txn_key] = e.event_id;
  // The membership is set directly, without an m.room.member event. It gets a position of its own
  // below that of the message, which is what makes the room new in the poster's next sync.
  if (!room.members.count(c.user) || room.members[c.user] != "join") {  // any poster joins
    room.members[c.user] = "join";
    room.member_pos[c.user] = ++s.pos;
  }
  Event& stored = Store(s, room, std::move(e), *doc);
  return {200, "{\"event_id\":\"" + stored.event_id + "\"}", "application/json", delay};
}

// Makes the room as a series of state events whose order matters: the creator must be joined
// before inviting, and later events replace earlier ones of the same type and key.
Answer CreateRoom(State& s, const Request& req, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body().empty() ? "{}" : req.body());
  if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
  std::string preset = Text(*doc, "preset");
  // Without a preset the visibility decides: "public" gives public_chat, and anything else or
  // nothing gives private_chat.
  if (preset.empty())
    preset = Text(*doc, "visibility") == "public" ? "public_chat" : "private_chat";
  std::string alias_name = Text(*doc, "room_alias_name");
  std::string alias = "#" + alias_name + ":localhost";
  // Checked before the room is made, so a taken alias leaves no room and uses up no number.
  if (!alias_name.empty() && s.aliases.count(alias))
    return MatrixError(400, "M_ROOM_IN_USE", "Room alias already taken");
  std::string id = "!room" + std::to_string(++s.next_room) + "dev:localhost";
  Room& room = RoomOf(s, id);
  // From now on the room goes by its members: Send and MayRead turn away those who have not
  // joined.
  room.managed = true;
  std::vector<std::string> invites = Strings(doc->find("invite"));
  StoreState(s, room, c.user, "m.room.create", "",
             Obj({{"creator", Str(c.user)}, {"room_version", Str("9")}}));
  // Stored directly rather than through ChangeMembership, which would refuse it: a managed room
  // with no join rule yet counts as invite-only, and nobody has invited the creator.
  StoreState(s, room, c.user, "m.room.member", c.user, MemberContent(c.user, "join"));
  Value users = Obj({{c.user, Int(100)}});
  // In this preset the invited users get the creator's power level of 100.
  if (preset == "trusted_private_chat")
    for (const std::string& i : invites) Set(users, i, Int(100));
  StoreState(s, room, c.user, "m.room.power_levels", "",
             Obj({{"users", users},
                  {"users_default", Int(0)},
                  {"events", Obj()},
                  {"events_default", Int(0)},
                  {"state_default", Int(50)},
                  {"ban", Int(50)},
                  {"kick", Int(50)},
                  {"redact", Int(50)},
                  {"invite", Int(0)},
                  {"historical", Int(100)}}));
  if (!alias_name.empty()) {
    s.aliases[alias] = id;
    StoreState(s, room, c.user, "m.room.canonical_alias", "", Obj({{"alias", Str(alias)}}));
  }
  StoreState(s, room, c.user, "m.room.join_rules", "",
             Obj({{"join_rule", Str(preset == "public_chat" ? "public" : "invite")}}));
  StoreState(s, room, c.user, "m.room.history_visibility", "",
             Obj({{"history_visibility", Str("shared")}}));
  if (preset != "public_chat")
    StoreState(s, room, c.user, "m.room.guest_access", "",
               Obj({{"guest_access", Str("can_join")}}));
  // Coming after the preset's events, an entry here replaces the preset's value of the same type
  // and key, for example the history visibility. The name and topic below come later still and win
  // over both. Entries without content are skipped.
  if (const Value* initial = doc->find("initial_state"))
    for (const Value& e : initial->items())
      if (const Value* content = Member(e, "content"))
        StoreState(s, room, c.user, Text(e, "type"), Text(e, "state_key"), *content);
  if (std::string name = Text(*doc, "name"); !name.empty())
    StoreState(s, room, c.user, "m.room.name", "", Obj({{"name", Str(name)}}));
  if (std::string topic = Text(*doc, "topic"); !topic.empty())
    StoreState(s, room, c.user, "m.room.topic", "", Obj({{"topic", Str(topic)}}));
  // The invitations come last, so that the invited users already see the room's name, topic and
  // join rule. A refusal, as for the creator who is already in the room, does not undo the room.
  for (const std::string& i : invites) (void)ChangeMembership(s, room, c.user, i, "invite");
  return Json(Obj({{"room_id", Str(id)}}));
}

// The room an ID or alias names, or the 404 answer.
std::variant<Room*, Answer> Resolve(State& s, const std::string& id_or_alias) {
  // A leading # marks an alias, which is turned into its room ID first; other text is taken as the
  // ID. The pointer leads into the state, so handlers change the room through it.
  std::string id = id_or_alias;
  if (!id.empty() && id[0] == '#') {
    auto alias = s.aliases.find(id);
    if (alias == s.aliases.end())
      return MatrixError(404, "M_NOT_FOUND", "Room alias " + id + " not found");
    id = alias->second;
  }
  auto room = s.rooms.find(id);
  if (room == s.rooms.end()) return MatrixError(404, "M_NOT_FOUND", "No known servers");
  return &room->second;
}

// Who may read a room's events: its members, or anyone in a room of posts.
bool MayRead(const Room& room, const std::string& user) {
  return !room.managed || room.Joined(user);
}

Answer Messages(const Request& req, const Room& room, const Viewer& v) {
  std::string dir = Query(req, "dir");
  bool has_from = false;
  std::optional<long> from = ParseToken(Query(req, "from", &has_from));
  if (has_from && !from) return MatrixError(400, "M_INVALID_PARAM", "Invalid from token");
  // A missing, unreadable or zero limit becomes 10 below, and larger ones stop at 1000.
  long limit = std::clamp(std::atol(Query(req, "limit").c_str()), 0L, 1000L);
  if (limit == 0) limit = 10;
  Filter f;
  if (std::string given = Query(req, "filter"); !given.empty()) {
    auto doc = pelorin::json::Parse(given);
    if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Invalid filter JSON");
    // This filter has its lists at the top level and not under room and timeline, so ReadFilter
    // does not fit it.
    if (const Value* types = doc->find("types")) f.types = Strings(types);
    f.not_types = Strings(doc->find("not_types"));
  }
  std::vector<Value> chunk;
  // Without a token, reading forwards starts at the beginning and reading backwards at the last
  // event. A direction other than "f" reads backwards.
  long end = from.value_or(dir == "f" ? 0 : (room.events.empty() ? 0 : room.events.back().pos));
  long start = end;
  if (dir == "f") {
    for (const Event& e : room.events) {
      if (e.pos <= start || !f.Wants(e)) continue;
      if (static_cast<long>(chunk.size()) == limit) break;
      chunk.push_back(ClientEvent(room, e, v, true));
      // Forwards, a token means "after this position": having given the event at 5, the page ends
      // at "s5" and the next one begins with what follows.
      end = e.pos;
    }
  } else {
    for (auto it = room.events.rbegin(); it != room.events.rend(); ++it) {
      if (it->pos > start || !f.Wants(*it)) continue;
      if (static_cast<long>(chunk.size()) == limit) break;
      chunk.push_back(ClientEvent(room, *it, v, true));
      // Backwards, a token includes its own position, so the end is one lower: after the event at
      // 5 it is "s4", and the next page does not repeat the event.
      end = it->pos - 1;
    }
  }
  Value out = Obj({{"chunk", Arr(chunk)}, {"start", Str(PositionToken(start))}});
  // An empty page carries no end token, which tells the client that there is nothing further in
  // this direction.
  if (!chunk.empty()) Set(out, "end", Str(PositionToken(end)));
  return Json(out);
}

Answer Relations(const Request& req, const Room& room, const Route& r, const Viewer& v) {
  const std::string& parent = r.p[3];
  if (!room.by_id.count(parent)) return MatrixError(404, "M_NOT_FOUND", "Event not found.");
  // The relation type and the event type are optional parts of the path; left out, they are empty
  // and do not narrow the result.
  std::string rel_type = r.p.size() > 4 ? r.p[4] : "", type = r.p.size() > 5 ? r.p[5] : "";
  long limit = std::clamp(std::atol(Query(req, "limit").c_str()), 0L, 1000L);
  if (limit == 0) limit = 5;
  bool forward = Query(req, "dir") == "f";
  std::optional<long> from = ParseToken(Query(req, "from"));
  std::vector<const Event*> matching;
  for (const Event* e : room.RelatedTo(parent))
    if (!e->rel_type.empty() && (rel_type.empty() || e->rel_type == rel_type) &&
        (type.empty() || e->type == type))
      matching.push_back(e);
  if (!forward) std::reverse(matching.begin(), matching.end());
  Value chunk = Arr();
  std::optional<long> next;
  for (const Event* e : matching) {
    // Forwards the token's own position has been given already and is skipped; backwards it is
    // still to come.
    if (from && (forward ? e->pos <= *from : e->pos > *from)) continue;
    if (static_cast<long>(chunk.items().size()) == limit) {
      // Here e is the first event that did not fit, and the token must make the next page start
      // with it. For e at 9 that is "s8" forwards and "s9" backwards. The limit is at least 1, so
      // the chunk is not empty at this point.
      next = forward ? chunk.items().empty() ? 0 : e->pos - 1 : e->pos;
      break;
    }
    chunk.items().push_back(ClientEvent(room, *e, v, true, false));
  }
  Value out = Obj({{"chunk", chunk}});
  if (next) Set(out, "next_batch", Str(PositionToken(*next)));
  return Json(out);
}

}  // namespace

// Handles the paths without a room first, then finds the room for the others. Nothing returned
// means that the request belongs elsewhere.
std::optional<Answer> Rooms(State& s, const Request& req, const Route& r, const Caller& c) {
  Viewer v{c.user, c.device};
  if (r.Release() && r.Is("PUT", {"rooms", "*", "send", "*", "*"})) return Send(s, req, r, c);
  if (r.Release() && r.Is("GET", {"sync"})) return StartSync(s, req, c);
  if (r.Release() && r.Is("POST", {"createRoom"})) return CreateRoom(s, req, c);
  if (r.Release() && r.Is("POST", {"user", "*", "filter"})) {
    if (r.p[1] != c.user)
      return MatrixError(403, "M_FORBIDDEN", "Cannot create filters for other users");
    auto doc = pelorin::json::Parse(req.body());
    if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
    std::vector<std::string>& saved = s.users[c.user].filters;
    // A filter's ID is its index in this list, so entries must stay where they are. The first one
    // saved gets "0".
    saved.push_back(Dump(*doc));
    return Json(Obj({{"filter_id", Str(std::to_string(saved.size() - 1))}}));
  }
  if (r.Release() && r.Is("GET", {"user", "*", "filter", "*"})) {
    if (r.p[1] != c.user)
      return MatrixError(403, "M_FORBIDDEN", "Cannot get filters for other users");
    const std::vector<std::string>& saved = s.users[c.user].filters;
    char* end = nullptr;
    unsigned long id = std::strtoul(r.p[3].c_str(), &end, 10);
    if (*end != '\0' || id >= saved.size())
      return MatrixError(404, "M_NOT_FOUND", "No such filter");
    return Answer{200, saved[id]};
  }
  if (r.Release() && (r.Is("PUT", {"user", "*", "account_data", "*"}) ||
                      r.Is("GET", {"user", "*", "account_data", "*"}))) {
    if (r.p[1] != c.user)
      return MatrixError(403, "M_FORBIDDEN", "Cannot access account data for other users");
    auto& data = s.users[c.user].account_data;
    if (r.method == "GET") {
      auto it = data.find(r.p[3]);
      if (it == data.end()) return MatrixError(404, "M_NOT_FOUND", "Account data not found");
      return Json(it->second.second);
    }
    auto doc = pelorin::json::Parse(req.body());
    if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
    // The new position makes the entry count as changed in syncs whose token is older.
    data[r.p[3]] = {++s.pos, std::move(*doc)};
    return Answer{200, "{}"};
  }
  if (r.Release() && r.Is("GET", {"directory", "room", "*"})) {
    auto alias = s.aliases.find(r.p[2]);
    if (alias == s.aliases.end())
      return MatrixError(404, "M_NOT_FOUND", "Room alias " + r.p[2] + " not found");
    return Json(Obj({{"room_id", Str(alias->second)}, {"servers", Arr({Str("localhost")})}}));
  }
  if (r.Release() && r.Is("GET", {"keys", "changes"})) {
    std::optional<long> from = ParseToken(Query(req, "from"));
    if (!from) return MatrixError(400, "M_INVALID_PARAM", "Invalid from token");
    std::set<std::string> changed, left;
    DeviceLists(s, c.user, *from, changed, left);
    Value a = Arr(), b = Arr();
    for (const std::string& id : changed) a.items().push_back(Str(id));
    for (const std::string& id : left) b.items().push_back(Str(id));
    return Json(Obj({{"changed", a}, {"left", b}}));
  }
  if (r.Release() && r.Is("GET", {"joined_rooms"})) {
    Value ids = Arr();
    for (const auto& [id, room] : s.rooms)
      if (room.Joined(c.user)) ids.items().push_back(Str(id));
    return Json(Obj({{"joined_rooms", ids}}));
  }
  // In both forms the room is the second part of the path, so one lookup below serves them and the
  // other room paths.
  bool join_path = r.Is("POST", {"join", "*"}) || r.Is("POST", {"rooms", "*", "join"});
  if (!r.Release() &&
      !(r.version == "v1" && r.p.size() >= 4 && r.p[0] == "rooms" && r.p[2] == "relations"))
    return std::nullopt;
  if (!join_path && (r.p.size() < 3 || r.p[0] != "rooms")) return std::nullopt;

  std::variant<Room*, Answer> found = Resolve(s, r.p[1]);
  if (auto* refused = std::get_if<Answer>(&found)) return *refused;
  Room& room = *std::get<Room*>(found);
  // Joining, leaving and inviting come ahead of the MayRead check, because users who are not yet
  // in the room must be able to join it or decline an invitation. ChangeMembership makes its own
  // checks.
  if (join_path) {
    if (std::optional<Answer> refused = ChangeMembership(s, room, c.user, c.user, "join"))
      return *refused;
    return Json(Obj({{"room_id", Str(room.id)}}));
  }
  if (r.Is("POST", {"rooms", "*", "leave"})) {
    if (std::optional<Answer> refused = ChangeMembership(s, room, c.user, c.user, "leave"))
      return *refused;
    return Answer{200, "{}"};
  }
  if (r.Is("POST", {"rooms", "*", "invite"}) || r.Is("POST", {"rooms", "*", "kick"})) {
    auto doc = pelorin::json::Parse(req.body());
    // A body that does not parse and one without user_id both leave this empty and get the same
    // answer.
    std::string target = doc ? Text(*doc, "user_id") : "";
    if (target.empty()) return MatrixError(400, "M_MISSING_PARAM", "Missing user_id");
    // A kick is stored as a leave whose sender is not the target.
    std::string membership = r.p[2] == "invite" ? "invite" : "leave";
    if (std::optional<Answer> refused = ChangeMembership(s, room, c.user, target, membership))
      return *refused;
    return Answer{200, "{}"};
  }
  // All that follows, reading as well as setting state, is open to those who pass this.
  if (!MayRead(room, c.user)) return MatrixError(403, "M_FORBIDDEN", NotInRoom(c.user, room.id));
  if (r.Is("PUT", {"rooms", "*", "state", "*"}) || r.Is("PUT", {"rooms", "*", "state", "*", "*"})) {
    auto doc = pelorin::json::Parse(req.body());
    if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
    // A path without a state key means the key "", as for the room's name or topic.
    Event& e = StoreState(s, room, c.user, r.p[3], r.p.size() > 4 ? r.p[4] : "", std::move(*doc));
    return Json(Obj({{"event_id", Str(e.event_id)}}));
  }
  if (r.Is("GET", {"rooms", "*", "state"})) {
    Value all = Arr();
    for (const auto& [key, at] : room.state)
      all.items().push_back(ClientEvent(room, room.events[at], v, true));
    return Json(all);
  }
  if (r.Is("GET", {"rooms", "*", "state", "*"}) || r.Is("GET", {"rooms", "*", "state", "*", "*"})) {
    const Event* e = room.StateEvent(r.p[3], r.p.size() > 4 ? r.p[4] : "");
    if (e == nullptr) return MatrixError(404, "M_NOT_FOUND", "Event not found.");
    // Answers with the bare content as stored, not with the event around it.
    return Answer{200, e->content};
  }
  if (r.Is("GET", {"rooms", "*", "members"})) {
    Value chunk = Arr();
    // This reads member events, while joined_members reads the members map. A user who joined a
    // room just by posting has no such event and so appears in the second alone.
    for (const auto& [key, at] : room.state)
      if (key.first == "m.room.member")
        chunk.items().push_back(ClientEvent(room, room.events[at], v, true));
    return Json(Obj({{"chunk", chunk}}));
  }
  if (r.Is("GET", {"rooms", "*", "joined_members"})) {
    Value joined = Obj();
    for (const auto& [member, m] : room.members)
      if (m == "join") Set(joined, member, Obj({{"display_name", Str(LocalPart(member))}}));
    return Json(Obj({{"joined", joined}}));
  }
  // Receipts, read markers and typing notices are taken and not kept.
  if (r.Is("POST", {"rooms", "*", "receipt", "*", "*"}) ||
      r.Is("POST", {"rooms", "*", "read_markers"}) || r.Is("PUT", {"rooms", "*", "typing", "*"}))
    return Answer{200, "{}"};
  if (r.Is("GET", {"rooms", "*", "messages"})) return Messages(req, room, v);
  if (r.Is("GET", {"rooms", "*", "event", "*"})) {
    auto at = room.by_id.find(r.p[3]);
    if (at == room.by_id.end()) return MatrixError(404, "M_NOT_FOUND", "Event not found.");
    return Json(ClientEvent(room, room.events[at->second], v, true));
  }
  // Four to six parts: the event, then optionally a relation type, then optionally an event type.
  // Paths under v1 other than these were turned away above.
  if (r.version == "v1" && r.method == "GET" && r.p.size() >= 4 && r.p.size() <= 6 &&
      r.p[2] == "relations")
    return Relations(req, room, r, v);
  return std::nullopt;
}

}  // namespace devhs
