#include "matrix/sync/response.h"

#include <charconv>

#include "base/json/json.h"

namespace pelorin::matrix::sync {
namespace {

using json::Value;

const Value* Member(const Value* v, std::string_view name) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(name);
}

const Value* Path(const Value& root, std::initializer_list<std::string_view> names) {
  const Value* at = &root;
  for (std::string_view n : names) at = Member(at, n);
  return at;
}

std::string Text(const Value* v, std::string_view name) {
  const Value* m = Member(v, name);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

// The items of an array, or none when `v` is anything else.
const std::vector<Value>& Items(const Value* v) {
  static const std::vector<Value> kNone;
  return v != nullptr && v->type() == Value::Type::kArray ? v->items() : kNone;
}

// The members of an object, or none when `v` is anything else.
const std::vector<std::pair<std::string, Value>>& Members(const Value* v) {
  static const std::vector<std::pair<std::string, Value>> kNone;
  return v != nullptr && v->is_object() ? v->members() : kNone;
}

// A whole non-negative number written as digits only (no sign, fraction or exponent), that fits.
std::optional<int64_t> WholeNumber(const Value* v) {
  if (v == nullptr || v->type() != Value::Type::kNumber) return std::nullopt;
  const std::string& t = v->text();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n < 0) return std::nullopt;
  return n;
}

std::vector<std::string> Strings(const Value* v) {
  std::vector<std::string> out;
  for (const Value& item : Items(v)) {
    if (item.is_string()) out.push_back(item.text());
  }
  return out;
}

// The m.room.member and m.room.encryption state events among `events`, in their order.
void ReadStateEvents(const Value* events, std::vector<StateEvent>& out) {
  for (const Value& e : Items(events)) {
    std::string type = Text(&e, "type");
    const Value* key = Member(&e, "state_key");
    if ((type != kMemberEvent && type != kEncryptionEvent) || key == nullptr || !key->is_string()) {
      continue;  // not one of ours, or a message event of that type
    }
    const Value* content = Member(&e, "content");
    StateEvent s;
    s.type = std::move(type);
    s.sender = Text(&e, "sender");
    s.stateKey = key->text();
    if (s.type == kMemberEvent) {
      s.membership = Text(content, "membership");
    } else {
      s.algorithm = Text(content, "algorithm");
      s.rotationPeriodMs = WholeNumber(Member(content, "rotation_period_ms"));
      s.rotationPeriodMsgs = WholeNumber(Member(content, "rotation_period_msgs"));
    }
    out.push_back(std::move(s));
  }
}

// The sender of the invite event for `userID` in an invited room's stripped state.
std::string Inviter(const Value& room, std::string_view userID) {
  for (const Value& e : Items(Path(room, {"invite_state", "events"}))) {
    if (Text(&e, "type") == kMemberEvent && Text(&e, "state_key") == userID &&
        Text(Member(&e, "content"), "membership") == "invite") {
      return Text(&e, "sender");
    }
  }
  return {};
}

}  // namespace

Result<SyncResponse> ParseSyncResponse(std::string_view body, std::string_view userID) {
  Result<Value> parsed = json::Parse(body);
  if (!parsed) return Error::Wrap("failed to read the sync answer", parsed.error().text());
  const Value& root = *parsed;
  if (!root.is_object()) {
    return Error(std::string("failed to read the sync answer: a JSON ") + json::TypeName(root.type()) +
                 ", not an object");
  }
  SyncResponse r;
  r.nextBatch = Text(&root, "next_batch");
  if (r.nextBatch.empty()) return Error("failed to read the sync answer: it names no next_batch");

  const Value* rooms = Member(&root, "rooms");
  for (const auto& [id, room] : Members(Member(rooms, "join"))) {
    JoinedRoom j;
    j.roomID = id;
    ReadStateEvents(Path(room, {"state", "events"}), j.state);
    ReadStateEvents(Path(room, {"timeline", "events"}), j.timeline);
    r.joined.push_back(std::move(j));
  }
  for (const auto& [id, room] : Members(Member(rooms, "invite"))) {
    r.invites.push_back({id, Inviter(room, userID)});
  }
  for (const auto& [id, room] : Members(Member(rooms, "leave"))) r.left.push_back(id);

  for (const Value& e : Items(Path(root, {"to_device", "events"}))) {
    const Value* content = Member(&e, "content");
    if (content == nullptr || !content->is_object()) continue;
    ToDeviceEvent t{Text(&e, "type"), Text(&e, "sender"), {}};
    json::AppendValue(t.content, *content);
    r.toDevice.push_back(std::move(t));
  }
  r.deviceListsChanged = Strings(Path(root, {"device_lists", "changed"}));
  r.deviceListsLeft = Strings(Path(root, {"device_lists", "left"}));
  for (const auto& [algorithm, count] : Members(Member(&root, "device_one_time_keys_count"))) {
    if (std::optional<int64_t> n = WholeNumber(&count)) r.oneTimeKeyCounts[algorithm] = *n;
  }
  if (const Value* fallback = Member(&root, "device_unused_fallback_key_types");
      fallback != nullptr && fallback->type() == Value::Type::kArray) {
    r.unusedFallbackKeyTypes = Strings(fallback);
  }
  return r;
}

}  // namespace pelorin::matrix::sync
