#include "relay/relay.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "relay/txn.h"
#include "support/fakes.h"

namespace pelorin::relay {
namespace {

using testing::FakeStore;
using testing::FakeWriter;
using testing::Await;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer = std::make_shared<FakeWriter>();
    table = std::make_shared<FakeStore>();
    budgets.clear();
  }

  // A notification under `key` whose rendering says whether it resolves and records its budget.
  Notification Make(bool resolved, const std::string& room = "!r", bool roomInKey = false) {
    Notification n;
    n.key = key;
    n.room = room;
    n.resolved = resolved;
    n.roomInKey = roomInKey;
    n.render = [this, resolved](const Budget& b) {
      budgets.push_back(b.bytes);
      std::string state = resolved ? "RESOLVED" : "FIRING";
      return Message{"<b>" + state + "</b> " + std::to_string(budgets.size()),
                     state + " " + std::to_string(budgets.size())};
    };
    return n;
  }

  Result<void> Forward(ResolveMode mode, Notification n) {
    Poster p{mode, writer, table};
    return Await(p.Forward(std::move(n)));
  }

  std::shared_ptr<FakeWriter> writer;
  std::shared_ptr<FakeStore> table;
  std::vector<size_t> budgets;  // what each rendering was handed
  const std::string key = "1.0.0.7";
};

TEST_F(RelayTest, DecisionTable) {
  const auto M = ResolveMode::kMessage, Re = ResolveMode::kReaction, Rp = ResolveMode::kReply,
             E = ResolveMode::kEdit;
  struct Case {
    ResolveMode mode;
    std::vector<bool> resolves;  // one notification each, in order
    std::string want_calls;
    std::optional<std::string> want_entry;  // event ID filed under the key afterwards
  } cases[] = {
      {M, {false}, "send", "$1"},
      {Re, {false}, "send", "$1"},
      {M, {false, true}, "send,send", "$2"},
      {Re, {false, true}, "send,react", std::nullopt},
      {Rp, {false, true}, "send,reply", std::nullopt},
      {Rp, {false, false, true}, "send,send,reply", std::nullopt},
      {Re, {true}, "send", "$1"},  // nothing known: a RESOLVED message
      {Re, {false, true, true}, "send,react,send", "$3"},
      {Re, {false, false}, "send,send", "$2"},
      {E, {false, true}, "send,edit", std::nullopt},
      {E, {true}, "send", "$1"},  // nothing known: a RESOLVED message
      {E, {false, true, true}, "send,edit,send", "$3"},
      {E, {false, false, true}, "send,send,edit", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " +
                 ::testing::PrintToString(c.resolves));
    SetUp();
    for (bool resolved : c.resolves) ASSERT_TRUE(Forward(c.mode, Make(resolved)));
    EXPECT_EQ(writer->Kinds(), c.want_calls);
    EXPECT_EQ(table->EventID(key), c.want_entry);
  }
}

TEST_F(RelayTest, AnswersCarryTheEntryAndTheResolvingRoom) {
  ASSERT_TRUE(Forward(ResolveMode::kReaction, Make(false, "!a")));
  ASSERT_TRUE(Forward(ResolveMode::kReaction, Make(true, "!b")));
  ASSERT_EQ(writer->calls.size(), 2u);
  EXPECT_EQ(writer->calls[1].room, "!b");  // posted into the resolving request's room
  EXPECT_EQ(writer->calls[1].target, "$1");
  EXPECT_EQ(writer->calls[1].body, kResolvedReaction);

  SetUp();
  ASSERT_TRUE(Forward(ResolveMode::kReply, Make(false)));
  const std::string first_html = writer->calls[0].formatted;
  ASSERT_TRUE(Forward(ResolveMode::kReply, Make(true)));
  EXPECT_EQ(writer->calls[1].target, "$1");
  EXPECT_EQ(writer->calls[1].body, kResolvedReplyBody);
  EXPECT_EQ(writer->calls[1].formatted, RenderResolveReply(first_html));
  EXPECT_EQ(RenderResolveReply("<b>x</b>"),
            "<mx-reply><blockquote><b>x</b></blockquote></mx-reply>"
            "\xF0\x9F\x92\x9A \xEF\xB8\x8F<b>RESOLVED</b>");

  SetUp();
  ASSERT_TRUE(Forward(ResolveMode::kEdit, Make(false, "!a")));
  ASSERT_TRUE(Forward(ResolveMode::kEdit, Make(true, "!b")));
  const FakeWriter::Call& e = writer->calls[1];
  EXPECT_EQ(e.kind, "edit");
  EXPECT_EQ(e.room, "!b");
  EXPECT_EQ(e.target, "$1");
  EXPECT_EQ(e.body, "RESOLVED 2");
  EXPECT_EQ(e.formatted, "<b>RESOLVED</b> 2");
}

TEST_F(RelayTest, EachRenderingGetsItsBudgetAndIsMadeOnce) {
  struct Case {
    ResolveMode mode;
    std::vector<bool> resolves;
    std::vector<size_t> want_budgets;  // one per rendering made
  } cases[] = {
      {ResolveMode::kMessage, {false, true}, {matrix::kEventBudget, matrix::kEventBudget}},
      {ResolveMode::kReply, {false, true}, {matrix::kEventBudget}},  // the reply renders nothing
      {ResolveMode::kReaction, {false, true}, {matrix::kEventBudget}},
      // An edit carries its content twice: half the budget, whether it edits or posts anew.
      {ResolveMode::kEdit, {false, true}, {matrix::kEventBudget, matrix::kEventBudget / 2}},
      {ResolveMode::kEdit, {true}, {matrix::kEventBudget / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)));
    SetUp();
    for (bool resolved : c.resolves) ASSERT_TRUE(Forward(c.mode, Make(resolved)));
    EXPECT_EQ(budgets, c.want_budgets);
  }
}

TEST_F(RelayTest, FailuresAndTheTable) {
  ASSERT_TRUE(Forward(ResolveMode::kReaction, Make(false)));
  // A failed new message leaves the earlier entry in place.
  writer->fail_kinds = {"send"};
  Result<void> failed = Forward(ResolveMode::kReaction, Make(false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "homeserver refused send");
  EXPECT_EQ(table->EventID(key), "$1");
  // A failed reaction still consumes the entry; the next resolve posts a RESOLVED message.
  writer->fail_kinds = {"react"};
  ASSERT_FALSE(Forward(ResolveMode::kReaction, Make(true)));
  EXPECT_FALSE(table->EventID(key));
  writer->fail_kinds.clear();
  ASSERT_TRUE(Forward(ResolveMode::kReaction, Make(true)));
  EXPECT_EQ(writer->Kinds(), "send,send,react,send");
  EXPECT_EQ(writer->calls.back().body, "RESOLVED 3");  // the reaction rendered nothing
  // A failed edit consumes the entry, as a failed reaction does.
  SetUp();
  ASSERT_TRUE(Forward(ResolveMode::kEdit, Make(false)));
  writer->fail_kinds = {"edit"};
  ASSERT_FALSE(Forward(ResolveMode::kEdit, Make(true)));
  EXPECT_FALSE(table->EventID(key));
}

TEST_F(RelayTest, TableErrorsPassUpAndPostNothingMore) {
  // A take that fails: nothing is posted.
  ASSERT_TRUE(Forward(ResolveMode::kReply, Make(false)));
  table->fail_kinds = {"take"};
  Result<void> r = Forward(ResolveMode::kReply, Make(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "table refused take");
  EXPECT_EQ(writer->Kinds(), "send");
  // A put that fails after the post: the post stands, the error is the table's.
  table->fail_kinds = {"put"};
  r = Forward(ResolveMode::kReply, Make(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "table refused put");
  EXPECT_EQ(writer->Kinds(), "send,send");
  EXPECT_EQ(table->EventID(key), "$1");
  // In mode message a resolve never asks the table for its entry.
  SetUp();
  ASSERT_TRUE(Forward(ResolveMode::kMessage, Make(true)));
  EXPECT_EQ(table->calls, std::vector<std::string>{"put " + key});
}

TEST_F(RelayTest, TheRoomIsFiledOnlyWhenTheKeyNamesIt) {
  ASSERT_TRUE(Forward(ResolveMode::kReply, Make(false, "!plain")));
  EXPECT_EQ(table->entries.at(key).room, "");
  ASSERT_TRUE(Forward(ResolveMode::kReply, Make(false, "!named", true)));
  EXPECT_EQ(table->entries.at(key).room, "!named");
  EXPECT_EQ(writer->calls.back().room, "!named");
}

}  // namespace
}  // namespace pelorin::relay

namespace pelorin::relay {
namespace {

// A live notification whose renderings and updates are scripted: `shown` is what the root now
// shows, `replies` the thread replies its update asks for.
Notification LiveOne(bool resolved, const std::string& shown, std::vector<std::string> replies,
                     std::vector<std::string>* filedSeen) {
  Notification n;
  n.key = "k";
  n.room = "!g";
  n.roomInKey = true;
  n.resolved = resolved;
  n.render = [shown](const Budget&) { return Message{"<b>" + shown + "</b>", shown, {}}; };
  Live live;
  live.firstPost = [shown](const Budget&) {
    return Message{"<b>" + shown + "</b> @a", shown + " @a", Mentions{{"@a:x"}, false}};
  };
  live.firstState = [] { return std::string("state 1"); };
  live.update = [replies, filedSeen](std::string_view filed) {
    filedSeen->emplace_back(filed);
    Update u;
    u.state = "state " + std::to_string(filedSeen->size() + 1);
    for (const std::string& r : replies) u.thread.push_back(Message{r, r, Mentions{}});
    return u;
  };
  live.resolveReply = [](std::string_view filed) {
    return Message{"<b>resolved</b>", "resolved after " + std::string(filed), {}};
  };
  live.identity = [resolved, shown, replies] {
    std::string id = (resolved ? "resolved " : "firing ") + shown;
    for (const std::string& r : replies) id += "|" + r;
    return id;
  };
  n.live = std::move(live);
  return n;
}

// The format's state filed under `key` (after the core's record).
std::string FiledState(const FakeStore& table, const std::string& key) {
  return std::string(ReadLive(table.entries.at(key).event.lifecycle).state);
}

// Whether the entry under `key` is one a resolve consumed.
bool Consumed(const FakeStore& table, const std::string& key) {
  return ReadLive(table.entries.at(key).event.lifecycle).record.consumed();
}

TEST_F(RelayTest, LiveKeysKeepOneRoot) {
  for (ResolveMode mode : {ResolveMode::kMessage, ResolveMode::kReply, ResolveMode::kReaction,
                           ResolveMode::kEdit}) {
    SCOPED_TRACE(static_cast<int>(mode));
    SetUp();
    std::vector<std::string> filedSeen;
    ASSERT_TRUE(Forward(mode, LiveOne(false, "two", {}, &filedSeen)));
    ASSERT_TRUE(Forward(mode, LiveOne(false, "three", {"1 new"}, &filedSeen)));
    ASSERT_TRUE(Forward(mode, LiveOne(false, "three", {}, &filedSeen)));  // unchanged: nothing
    ASSERT_TRUE(Forward(mode, LiveOne(true, "resolved", {}, &filedSeen)));
    // Another resolve: the entry is consumed, so a message.
    ASSERT_TRUE(Forward(mode, LiveOne(true, "resolved again", {}, &filedSeen)));
    const std::string answer = mode == ResolveMode::kMessage    ? "send"
                               : mode == ResolveMode::kReply    ? "reply"
                               : mode == ResolveMode::kReaction ? "react"
                                                                : "edit";
    EXPECT_EQ(writer->Kinds(), "send,edit,thread," + answer + ",send");
    EXPECT_EQ(filedSeen, (std::vector<std::string>{"state 1", "state 2"}));
    const auto& c = writer->calls;
    // The root: its first rendering with its mentions; the edit: the new one, nobody mentioned.
    EXPECT_EQ(c[0].body, "two @a");
    EXPECT_EQ(c[0].mentions->userIDs, std::vector<std::string>{"@a:x"});
    EXPECT_EQ(c[1].target, "$1");
    EXPECT_EQ(c[1].body, "three");
    EXPECT_TRUE(c[1].mentions && c[1].mentions->userIDs.empty());
    EXPECT_EQ(c[2].target, "$1");
    EXPECT_EQ(c[2].latest, "$1");
    EXPECT_EQ(c[2].body, "1 new");
    if (mode != ResolveMode::kMessage) {
      EXPECT_EQ(c[3].target, "$1");
    }
    if (mode == ResolveMode::kReply) {
      EXPECT_EQ(c[3].body, "resolved after state 3");
    }
    if (mode == ResolveMode::kEdit) {
      EXPECT_EQ(c[3].body, "resolved");
    }
    EXPECT_TRUE(Consumed(*table, "k"));  // the resolve consumed it; the last one filed nothing
    EXPECT_EQ(table->EventID("k"), std::optional<std::string>("$1"));
    EXPECT_EQ(table->entries.at("k").event.sentFormattedBody, "");  // a marker keeps no body
    EXPECT_EQ(FiledState(*table, "k"), "");                         // nor state
  }
}

// A resolve whose answer to the root fails leaves the entry as it was, so that the sender's
// retry answers the same root; in every mode that answers the root. A newer entry filed
// meanwhile (the group fired again, through another replica) stays.
TEST_F(RelayTest, LiveResolveThatFailsKeepsItsRoot) {
  for (auto [mode, kind] : {std::pair{ResolveMode::kReply, "reply"},
                            std::pair{ResolveMode::kReaction, "react"},
                            std::pair{ResolveMode::kEdit, "edit"}}) {
    SCOPED_TRACE(kind);
    SetUp();
    std::vector<std::string> filedSeen;
    ASSERT_TRUE(Forward(mode, LiveOne(false, "one", {}, &filedSeen)));
    writer->fail_kinds = {kind};
    EXPECT_FALSE(Forward(mode, LiveOne(true, "resolved", {}, &filedSeen)));
    ASSERT_EQ(table->EventID("k"), std::optional<std::string>("$1"));
    EXPECT_EQ(table->entries.at("k").room, "!g");
    EXPECT_EQ(FiledState(*table, "k"), "state 1");
    EXPECT_FALSE(Consumed(*table, "k"));
    writer->fail_kinds.clear();
    ASSERT_TRUE(Forward(mode, LiveOne(true, "resolved", {}, &filedSeen)));
    EXPECT_EQ(writer->calls.back().target, "$1");  // the retry answers the root
    EXPECT_TRUE(Consumed(*table, "k"));
    EXPECT_EQ(writer->Kinds(), std::string("send,") + kind + "," + kind);
  }
  // Filed meanwhile: the failed resolve's entry does not replace the newer one.
  SetUp();
  table->entries["k"] = FakeStore::Entry{"!g", {"$old", "<b>old</b>", "state 1"}};
  writer->fail_kinds = {"react"};
  std::vector<std::string> filedSeen;
  // The newer entry arrives while the reaction is under way: the fake writer files it when the
  // reaction is refused.
  writer->on_fail = [this] { table->entries["k"] = FakeStore::Entry{"!g", {"$new", "", ""}}; };
  EXPECT_FALSE(Forward(ResolveMode::kReaction, LiveOne(true, "resolved", {}, &filedSeen)));
  EXPECT_EQ(table->EventID("k"), std::optional<std::string>("$new"));
}

TEST_F(RelayTest, LiveEditBudgetAndFailures) {
  std::vector<std::string> filedSeen;
  std::vector<size_t> seen;
  Notification first = LiveOne(false, "a", {}, &filedSeen);
  ASSERT_TRUE(Forward(ResolveMode::kEdit, std::move(first)));
  Notification later = LiveOne(false, "b", {"r"}, &filedSeen);
  later.render = [&seen](const Budget& b) {
    seen.push_back(b.bytes);
    return Message{"<b>b</b>", "b", {}};
  };
  // A failed thread reply leaves the filed state as it was, so a resend replies again.
  writer->fail_kinds = {"thread"};
  ASSERT_FALSE(Forward(ResolveMode::kEdit, std::move(later)));
  EXPECT_EQ(FiledState(*table, "k"), "state 1");
  EXPECT_EQ(seen, std::vector<size_t>{matrix::kEventBudget / 2});  // an edit's budget
  EXPECT_EQ(table->entries.at("k").room, "!g");
}

}  // namespace
}  // namespace pelorin::relay

namespace pelorin::relay {
namespace {

// A notification of the live group "k" with its alerts `firing`, or resolved, as the group format
// behaves: its state is the firing set, an update replies "new X" in the thread for each alert
// not filed as firing, and its identity is what it says (`variant` makes another notification
// of the same alerts).
Notification Group(const std::vector<std::string>& firing, bool resolved, const std::string& variant) {
  std::string set;
  for (const std::string& a : firing) set += a + ",";
  Notification n;
  n.key = "k";
  n.room = "!g";
  n.roomInKey = true;
  n.resolved = resolved;
  const std::string shown = (resolved ? "RESOLVED " : "FIRING ") + set;
  n.render = [shown](const Budget&) { return Message{"<b>" + shown + "</b>", shown, {}}; };
  Live live;
  live.firstPost = [shown](const Budget&) { return Message{"<b>" + shown + "</b>", shown, {}}; };
  live.firstState = [set] { return set; };
  live.update = [firing, set](std::string_view filed) {
    Update u;
    u.state = set;
    for (const std::string& a : firing) {
      if (filed.find(a + ",") == std::string_view::npos) u.thread.push_back({"new " + a, "new " + a, {}});
    }
    return u;
  };
  live.resolveReply = [](std::string_view) { return Message{"resolved", "resolved", {}}; };
  live.identity = [shown, variant] { return shown + "|" + variant; };
  n.live = std::move(live);
  return n;
}

// The sender's retries against failures after a post: the retry of a notification whose posts
// landed (the store failed, the post's answer or the store's came after the deadline) posts
// under the same transaction IDs, so the room holds each post once and the entry is filed
// then; another notification, or a re-fire after a resolve, posts anew. "A" in a want stands for
// the mode's answer.
TEST_F(RelayTest, RetriesAfterAPostPostNothingTwice) {
  struct Step {
    std::vector<std::string> firing;  // none: the group resolves
    std::set<std::string> writerFails = {}, writerLoses = {}, storeFails = {}, storeLoses = {};
    std::string variant = "";
    bool wantOk = true;
  };
  const std::vector<std::string> a{"a"}, ab{"a", "b"}, abc{"a", "b", "c"}, ac{"a", "c"}, none{};
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string wantStored;                 // what the room holds, in order
    std::optional<std::string> wantRoot;    // the live root filed at the end; nothing: none
  } cases[] = {
      {"root, the put fails",
       {{a, {}, {}, {"put"}, {}, "", false}, {a}}, "send", "$1"},
      {"root, its answer lost",
       {{a, {}, {"send"}, {}, {}, "", false}, {a}}, "send", "$1"},
      {"root, the put's outcome not known",
       {{a, {}, {}, {}, {"put"}, "", false}, {a}}, "send", "$1"},
      {"edit and reply, the put fails",
       {{a}, {ab, {}, {}, {"put"}, {}, "", false}, {ab}}, "send,edit,thread", "$1"},
      {"the first of two replies' answer lost",
       {{a}, {abc, {}, {"thread"}, {}, {}, "", false}, {abc}}, "send,edit,thread,thread", "$1"},
      {"the answer, the put fails",
       {{a}, {none, {}, {}, {"put"}, {}, "", false}, {none}}, "send,A", std::nullopt},
      {"the answer's answer lost",
       {{a}, {none, {}, {"A"}, {}, {}, "", false}, {none}}, "send,A", std::nullopt},
      {"the answer, the put's outcome not known",
       {{a}, {none, {}, {}, {}, {"put"}, "", false}, {none}}, "send,A", std::nullopt},
      {"the answer refused, then sent",
       {{a}, {none, {"A"}, {}, {}, {}, "", false}, {none}}, "send,A", std::nullopt},
      {"a RESOLVED message for want of a root, its answer lost",
       {{none, {}, {"send"}, {}, {}, "", false}, {none}}, "send", std::nullopt},
      {"another root after a failed put posts",
       {{a, {}, {}, {"put"}, {}, "", false}, {a, {}, {}, {}, {}, "v2"}}, "send,send", "$2"},
      {"another update after a failed put posts",
       {{a}, {ab, {}, {}, {"put"}, {}, "", false}, {ac}}, "send,edit,thread,edit,thread", "$1"},
      {"a re-fire after a resolve posts a root",
       {{a}, {none}, {a}}, "send,A,send", "$3"},
      {"a re-fire after a resolve, the put fails",
       {{a}, {none}, {a, {}, {}, {"put"}, {}, "", false}, {a}}, "send,A,send", "$3"},
      {"the same resolve again: answered already",
       {{a}, {none}, {none}}, "send,A", std::nullopt},
      {"another resolve after it: a RESOLVED message",
       {{a}, {none}, {none, {}, {}, {}, {}, "v2"}}, "send,A,send", std::nullopt},
      {"an update after a root whose put failed and was made again",
       {{a, {}, {}, {"put"}, {}, "", false}, {a}, {ab}}, "send,edit,thread", "$1"},
  };
  for (auto [mode, answer] : {std::pair{ResolveMode::kReply, "reply"},
                              std::pair{ResolveMode::kReaction, "react"},
                              std::pair{ResolveMode::kEdit, "edit"},
                              std::pair{ResolveMode::kMessage, "send"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(answer) + ": " + c.name);
      SetUp();
      auto placed = [answer](std::set<std::string> kinds) {
        if (kinds.erase("A")) kinds.insert(answer);
        return kinds;
      };
      for (const Step& step : c.steps) {
        writer->fail_kinds = placed(step.writerFails);
        writer->lose_answer_kinds = placed(step.writerLoses);
        table->fail_kinds = step.storeFails;
        table->lose_answer_kinds = step.storeLoses;
        Result<void> r = Forward(mode, Group(step.firing, step.firing.empty(), step.variant));
        EXPECT_EQ(static_cast<bool>(r), step.wantOk) << (r ? "" : r.error().text());
      }
      std::string want = c.wantStored;
      for (size_t at; (at = want.find('A')) != std::string::npos;) want.replace(at, 1, answer);
      EXPECT_EQ(writer->StoredKinds(), want) << writer->Kinds();
      if (c.wantRoot) {
        EXPECT_EQ(table->EventID("k"), c.wantRoot);
        EXPECT_FALSE(Consumed(*table, "k"));
      } else if (table->entries.count("k")) {
        EXPECT_TRUE(Consumed(*table, "k"));
      }
    }
  }
}

// The transaction IDs: each part makes another; the core's record survives the format's state.
TEST(LiveTransactionIDs, EachPartCounts) {
  const LiveRecord r{2, 5};
  const std::string d = IdentityDigest("notification");
  const std::string id = TransactionID("!r", "k", r, Step::kThread, 1, d);
  EXPECT_EQ(id.size(), 9u + 40u);
  EXPECT_TRUE(id.starts_with("pelorin_l"));
  EXPECT_EQ(id.find_first_not_of("pelorin_0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, TransactionID("!r", "k", r, Step::kThread, 1, d));
  const std::string others[] = {
      TransactionID("!s", "k", r, Step::kThread, 1, d),
      TransactionID("!r", "kk", r, Step::kThread, 1, d),
      TransactionID("!r", "k", {3, 5}, Step::kThread, 1, d),
      TransactionID("!r", "k", {2, 6}, Step::kThread, 1, d),
      TransactionID("!r", "k", r, Step::kEdit, 1, d),
      TransactionID("!r", "k", r, Step::kThread, 0, d),
      TransactionID("!r", "k", r, Step::kThread, 1, IdentityDigest("notification 2")),
      TransactionID("!rk", "", r, Step::kThread, 1, d),  // parts do not run into each other
      TransactionID("!r", "k", r, Step::kThread, 1, d, "$root"),
  };
  std::set<std::string> seen{id};
  for (const std::string& o : others) EXPECT_TRUE(seen.insert(o).second) << o;

  struct Case {
    std::string name, text;
    LiveRecord want;
    std::string wantState;
  } cases[] = {
      {"written", WriteLive({2, 5}, "{\"v\":1}"), {2, 5}, "{\"v\":1}"},
      {"consumed", WriteLive({1, 0, "ab12"}, "s\nt"), {1, 0, "ab12"}, "s\nt"},
      {"empty state", WriteLive({0, 0}, ""), {0, 0}, ""},
      {"filed before the record", "{\"v\":1,\"last\":3}", {0, 0}, "{\"v\":1,\"last\":3}"},
      {"empty", "", {0, 0}, ""},
      {"not a number", "roots=x updates=1\ns", {0, 0}, "roots=x updates=1\ns"},
      {"no line end", "roots=1 updates=1", {0, 0}, "roots=1 updates=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveEntry e = ReadLive(c.text);
    EXPECT_EQ(e.record.roots, c.want.roots);
    EXPECT_EQ(e.record.updates, c.want.updates);
    EXPECT_EQ(e.record.resolvedBy, c.want.resolvedBy);
    EXPECT_EQ(e.state, c.wantState);
  }

  // Written over the state's own buffer when it has room for the line, else as WriteLive.
  for (size_t room : {size_t{0}, kLiveLineRoom}) {
    SCOPED_TRACE(room);
    std::string state(1000, 's');
    state.reserve(state.size() + room);
    const char* buffer = state.data();
    const LiveRecord big{12345678901234567890u, 7};
    const std::string want = WriteLive(big, state);
    const std::string over = WriteLiveOver(big, std::move(state));
    EXPECT_EQ(over, want);
    EXPECT_EQ(over.data() == buffer, room > 0);
  }
}

}  // namespace
}  // namespace pelorin::relay
