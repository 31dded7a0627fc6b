// The event contents, byte for byte, and the Writer they make over a sender that another one
// wraps (as an encrypting sender will).
#include "matrix/content/content.h"

#include <gtest/gtest.h>

#include "support/await.h"

namespace pelorin::matrix {
namespace {

namespace asio = boost::asio;
using testing::Await;

TEST(Content, Builders) {
  // The quote inside the second user ID makes the user list test escaping too: it must appear as
  // \" in the JSON.
  const Mentions ops{{"@ops:example.org", "@b\"ob:x"}, false};
  const Mentions room{{}, true};
  // The got strings are built while the array is initialised, so every builder has run before the
  // first comparison.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"message without mentions", MessageContent("a <b>", "<b>a</b>"),
       R"({"msgtype":"m.text","body":"a \u003cb\u003e","format":"org.matrix.custom.html",)"
       R"("formatted_body":"\u003cb\u003ea\u003c/b\u003e"})"},
      {"message with users", MessageContent("a", "", ops),
       R"({"msgtype":"m.text","body":"a","format":"org.matrix.custom.html",)"
       R"("m.mentions":{"user_ids":["@ops:example.org","@b\"ob:x"]}})"},
      {"message with the room", MessageContent("a", "", room),
       R"({"msgtype":"m.text","body":"a","format":"org.matrix.custom.html","m.mentions":{"room":true}})"},
      {"message mentioning nobody", MessageContent("a", "", Mentions{}),
       R"({"msgtype":"m.text","body":"a","format":"org.matrix.custom.html","m.mentions":{}})"},
      {"the benchmarks' name", buildFormattedMessagePayload("a", "h"),
       MessageContent("a", "h")},
      {"reply with mentions", ReplyContent("$e", "r", "", Mentions{{"@u:x"}, true}),
       R"({"msgtype":"m.text","body":"r","format":"org.matrix.custom.html",)"
       R"("m.mentions":{"user_ids":["@u:x"],"room":true},)"
       R"("m.relates_to":{"m.in_reply_to":{"event_id":"$e"},"rel_type":"m.reference","event_id":"$e"}})"},
      {"reaction", ReactionContent("$e", "\xE2\x9C\x85"),
       "{\"m.relates_to\":{\"rel_type\":\"m.annotation\",\"event_id\":\"$e\",\"key\":\"\xE2\x9C\x85\"}}"},
      {"edit with mentions", EditContent("$e", "n", "", Mentions{{"@u:x"}, false}),
       R"({"msgtype":"m.text","body":"* n","format":"org.matrix.custom.html",)"
       R"("m.mentions":{"user_ids":["@u:x"]},"m.new_content":)"
       R"({"msgtype":"m.text","body":"n","format":"org.matrix.custom.html",)"
       R"("m.mentions":{"user_ids":["@u:x"]}},"m.relates_to":{"rel_type":"m.replace","event_id":"$e"}})"},
      {"thread reply", ThreadReplyContent("$root", "$last", "t", "<i>t</i>"),
       R"({"msgtype":"m.text","body":"t","format":"org.matrix.custom.html",)"
       R"("formatted_body":"\u003ci\u003et\u003c/i\u003e","m.relates_to":{"rel_type":"m.thread",)"
       R"("event_id":"$root","is_falling_back":true,"m.in_reply_to":{"event_id":"$last"}}})"},
      {"thread reply with the room", ThreadReplyContent("$r\"", "$l", "t", "", room),
       R"({"msgtype":"m.text","body":"t","format":"org.matrix.custom.html","m.mentions":{"room":true},)"
       R"("m.relates_to":{"rel_type":"m.thread","event_id":"$r\"","is_falling_back":true,)"
       R"("m.in_reply_to":{"event_id":"$l"}}})"},
  };
  // A failed EXPECT lets the loop go on, so one run reports every case that differs, each by its
  // name.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// One event as it arrived at the recorder. The strings are copies, so they stay valid after the
// call that brought them has ended.
struct Sent {
  std::string room, type, content;
  std::string txn;  // the caller's transaction ID, "" for none
};

// Records what reaches it; fails every post into the room "!fail".
class RecordingSender : public EventSender {
 public:
  // Both outcomes are settled here without waiting on anything: a refusal, or a stored copy and an
  // event ID made from the number of events so far.
  asio::awaitable<Result<SendResult>> SendEvent(std::string room, std::string_view type,
                                                std::string content,
                                                std::string txn = {}) override {
    // The refusal comes before the event is stored, so a refused post leaves no trace in the list
    // and uses up no event ID.
    if (room == "!fail") co_return Error("refused");
    sent.push_back({room, std::string(type), content, txn});
    // The size is taken after the push, so the first event gets $1 and the second $2. The tests
    // use these IDs as the targets of later events.
    co_return SendResult{"$" + std::to_string(sent.size())};
  }
  // In order of arrival. Tests read it directly once Await has returned.
  std::vector<Sent> sent;
};

// Wraps another sender as an encrypting one would: every event goes out under one type, with
// the original type and content inside.
class WrappingSender : public EventSender {
 public:
  // The inner sender is shared, so a test can keep its own pointer to the recorder and look at
  // what came through.
  explicit WrappingSender(std::shared_ptr<EventSender> inner) : inner_(std::move(inner)) {}
  // The type is only a view, so its text must live until the coroutine has started. It is copied
  // into the wrapped event before the inner send is awaited and is not read after that.
  asio::awaitable<Result<SendResult>> SendEvent(std::string room, std::string_view type,
                                                std::string content,
                                                std::string txn = {}) override {
    // The content goes in unquoted, as a nested JSON object, so it must already be valid JSON. The
    // type is put between quotes without escaping, which suits plain names such as m.reaction.
    std::string wrapped = "{\"type\":\"" + std::string(type) + "\",\"content\":" + content + "}";
    // The inner result is returned unchanged, so event IDs and refusals reach the caller as the
    // recorder made them. The transaction ID goes along beside the wrapped content and not inside
    // it.
    co_return co_await inner_->SendEvent(std::move(room), "m.room.encrypted", std::move(wrapped),
                                         std::move(txn));
  }

 private:
  std::shared_ptr<EventSender> inner_;
};

// The writer only knows the EventSender interface, so its posts must work the same when another
// sender stands between it and the transport.
TEST(ContentWriter, PostsEachKindThroughAWrappedSender) {
  auto recorder = std::make_shared<RecordingSender>();
  ContentWriter w(std::make_shared<WrappingSender>(recorder));
  auto sent = Await(w.Send("!r", "a", ""));
  ASSERT_TRUE(sent);
  // The recorder made this ID, so it has passed back through both the wrapper and the writer. The
  // reply, reaction and edit below all point at it.
  EXPECT_EQ(sent->EventID, "$1");
  ASSERT_TRUE(Await(w.Reply("!r", "$1", "r", "")));
  ASSERT_TRUE(Await(w.React("!r", "$1", "k")));
  ASSERT_TRUE(Await(w.Edit("!r", "$1", "n", "")));
  auto refused = Await(w.Send("!fail", "a", ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refused");

  // The wanted events in the order they were posted. The post to !fail has no entry, since the
  // recorder refuses it before storing anything.
  const std::string wants[] = {
      "{\"type\":\"m.room.message\",\"content\":" + MessageContent("a", "") + "}",
      "{\"type\":\"m.room.message\",\"content\":" + ReplyContent("$1", "r", "") + "}",
      "{\"type\":\"m.reaction\",\"content\":" + ReactionContent("$1", "k") + "}",
      "{\"type\":\"m.room.message\",\"content\":" + EditContent("$1", "n", "") + "}",
  };
  // This has to stop the test on a mismatch, because the loop below indexes the recorded events by
  // the size of the wanted list.
  ASSERT_EQ(recorder->sent.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    EXPECT_EQ(recorder->sent[i].room, "!r");
    EXPECT_EQ(recorder->sent[i].type, "m.room.encrypted");
    EXPECT_EQ(recorder->sent[i].content, wants[i]);
    EXPECT_EQ(recorder->sent[i].txn, "");  // the transport makes one
  }
}

// A caller's transaction ID reaches the transport, through a wrapping sender too.
TEST(ContentWriter, PassesTheCallersTransactionID) {
  auto recorder = std::make_shared<RecordingSender>();
  ContentWriter w(std::make_shared<WrappingSender>(recorder));
  // React takes the caller's transaction ID as its last argument, while SendMessage reads it from
  // the event, so both ways in are tried.
  ASSERT_TRUE(Await(w.React("!r", "$1", "k", "pelorin_l1")));
  MessageEvent e{MessageEvent::Relation::kThread, "$1", "$2", "b", "", Mentions{}};
  e.transactionID = "pelorin_l2";
  ASSERT_TRUE(Await(w.SendMessage("!r", e)));
  ASSERT_EQ(recorder->sent.size(), 2u);
  EXPECT_EQ(recorder->sent[0].txn, "pelorin_l1");
  EXPECT_EQ(recorder->sent[1].txn, "pelorin_l2");
}

// SendMessage builds the content its relation names, with the mentions it is given.
TEST(ContentWriter, SendMessageByRelation) {
  // No wrapper here, so the recorder sees the type and content just as the writer made them.
  auto recorder = std::make_shared<RecordingSender>();
  ContentWriter w(recorder);
  const Mentions who{{"@a:x.org"}, true};
  using R = MessageEvent::Relation;
  // The two IDs after the relation are the event related to and, for a thread, the last event in
  // it: $1 becomes the thread root and $2 the fallback reply target. Mentions left as nullopt give
  // content without m.mentions, unlike an empty Mentions.
  const struct {
    MessageEvent event;
    std::string want;
  } cases[] = {
      {{R::kNone, "", "", "b", "<b>b</b>", who}, MessageContent("b", "<b>b</b>", who)},
      {{R::kReply, "$1", "", "b", "", Mentions{}}, ReplyContent("$1", "b", "", Mentions{})},
      {{R::kReplace, "$1", "", "b", "h", Mentions{}}, EditContent("$1", "b", "h", Mentions{})},
      {{R::kThread, "$1", "$2", "b", "h", who}, ThreadReplyContent("$1", "$2", "b", "h", who)},
      {{R::kNone, "", "", "b", "", std::nullopt}, MessageContent("b", "")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Await(w.SendMessage("!r", c.event)));
    // Each pass posts one event, so the last recorded one belongs to this case. Replies, edits and
    // thread replies are all m.room.message; the relation shows only in the content.
    EXPECT_EQ(recorder->sent.back().type, "m.room.message");
    EXPECT_EQ(recorder->sent.back().content, c.want);
  }
}

}  // namespace
}  // namespace pelorin::matrix
