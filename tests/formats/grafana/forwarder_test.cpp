#include "formats/grafana/forwarder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <set>

#include "formats/grafana/render.h"

namespace pelorin::grafana {
namespace {

namespace asio = boost::asio;

// Records every post and fails the ones it is told to.
class FakeWriter : public matrix::Writer {
 public:
  struct Call {
    std::string kind, room, target, body, formatted;
  };
  std::vector<Call> calls;
  std::set<std::string> fail_kinds;  // "send", "reply", "react", "edit"

  asio::awaitable<Result<matrix::SendResult>> React(std::string room, std::string event,
                                                    std::string reaction) override {
    co_return Record({"react", room, event, reaction, ""});
  }
  asio::awaitable<Result<matrix::SendResult>> Reply(std::string room, std::string event,
                                                    std::string body, std::string formatted) override {
    co_return Record({"reply", room, event, body, formatted});
  }
  asio::awaitable<Result<matrix::SendResult>> Send(std::string room, std::string body,
                                                   std::string formatted) override {
    co_return Record({"send", room, "", body, formatted});
  }
  asio::awaitable<Result<matrix::SendResult>> Edit(std::string room, std::string event,
                                                   std::string body, std::string formatted) override {
    co_return Record({"edit", room, event, body, formatted});
  }

 private:
  Result<matrix::SendResult> Record(Call c) {
    calls.push_back(c);
    if (fail_kinds.count(c.kind)) return Error("homeserver refused " + c.kind);
    return matrix::SendResult{"$" + std::to_string(calls.size())};
  }
};

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override { table = store::NewMemoryStore(); }

  AlertForwarder Make(const char* mode) {
    cfg::AppSettings s;
    cfg::setDefaults(s);
    ::testing::internal::CaptureStderr();
    s.setResolveMode(mode);
    ::testing::internal::GetCapturedStderr();
    return AlertForwarder{s, writer, table};
  }

  std::optional<sentMatrixEvent> LookupSentMatrixEvent(const std::string& k) {
    std::optional<sentMatrixEvent> out;
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = *co_await table->Lookup(k); },
                   asio::detached);
    io.run();
    return out;
  }

  Result<void> Forward(AlertForwarder& f, const std::string& state, const std::string& room = "!r") {
    AlertPayload p;
    p.State = state;
    p.OrgID = 1;
    p.RuleID = 7;
    p.RuleName = "CPU";
    std::optional<Result<void>> out;
    asio::io_context io;
    ::testing::internal::CaptureStderr();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await f.ForwardAlert(room, p)); },
                   asio::detached);
    io.run();
    ::testing::internal::GetCapturedStderr();
    return std::move(*out);
  }

  std::string Kinds() const {
    std::string k;
    for (const auto& c : writer->calls) k += (k.empty() ? "" : ",") + c.kind;
    return k;
  }

  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<store::Store> table;
  const std::string key = "1.0.0.7";
};

TEST_F(ForwarderTest, DecisionTable) {
  struct Case {
    const char* mode;
    std::vector<std::string> states;
    std::string want_calls;
    std::optional<std::string> want_entry;  // event ID stored under the key afterwards
  } cases[] = {
      {"message", {"alerting"}, "send", "$1"},
      {"reaction", {"alerting"}, "send", "$1"},
      {"message", {"alerting", "ok"}, "send,send", "$2"},
      {"reaction", {"alerting", "ok"}, "send,react", std::nullopt},
      {"reply", {"alerting", "ok"}, "send,reply", std::nullopt},
      {"reply", {"alerting", "alerting", "ok"}, "send,send,reply", std::nullopt},
      {"reaction", {"ok"}, "send", "$1"},                      // nothing known: a RESOLVED message
      {"reaction", {"alerting", "ok", "ok"}, "send,react,send", "$3"},
      {"reaction", {"alerting", "no_data"}, "send,send", "$2"},
      {"reply", {"alerting", "OK"}, "send,send", "$2"},        // not a resolution
      {"reply", {"alerting", "pending"}, "send,send", "$2"},
      {"edit", {"alerting", "ok"}, "send,edit", std::nullopt},
      {"edit", {"ok"}, "send", "$1"},                          // nothing known: a RESOLVED message
      {"edit", {"alerting", "ok", "ok"}, "send,edit,send", "$3"},
      {"edit", {"alerting", "alerting", "ok"}, "send,send,edit", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + ::testing::PrintToString(c.states));
    SetUp();
    writer->calls.clear();
    AlertForwarder f = Make(c.mode);
    for (const auto& state : c.states) ASSERT_TRUE(Forward(f, state));
    EXPECT_EQ(Kinds(), c.want_calls);
    auto entry = LookupSentMatrixEvent(key);
    EXPECT_EQ(entry ? std::optional<std::string>(entry->eventID) : std::nullopt, c.want_entry);
  }
}

TEST_F(ForwarderTest, ReactionAndReplyContents) {
  AlertForwarder react = Make("reaction");
  ASSERT_TRUE(Forward(react, "alerting", "!a"));
  ASSERT_TRUE(Forward(react, "ok", "!b"));  // posted into the resolving request's room
  ASSERT_EQ(writer->calls.size(), 2u);
  EXPECT_EQ(writer->calls[1].room, "!b");
  EXPECT_EQ(writer->calls[1].target, "$1");
  EXPECT_EQ(writer->calls[1].body, "\xE2\x9C\x85");

  writer->calls.clear();
  AlertForwarder reply = Make("reply");
  ASSERT_TRUE(Forward(reply, "alerting"));
  std::string first_html = writer->calls[0].formatted;
  EXPECT_EQ(writer->calls[0].body, stripHtmlTagsFromString(first_html));
  ASSERT_TRUE(Forward(reply, "ok"));
  const auto& r = writer->calls[1];
  EXPECT_EQ(r.target, "$1");
  EXPECT_EQ(r.body, "\xF0\x9F\x92\x9A \xEF\xB8\x8FRESOLVED");
  EXPECT_EQ(r.formatted, "<mx-reply><blockquote>" + first_html +
                             "</blockquote></mx-reply>\xF0\x9F\x92\x9A \xEF\xB8\x8F<b>RESOLVED</b>");
}

TEST_F(ForwarderTest, EditCarriesTheResolvedRendering) {
  AlertForwarder message = Make("message");
  ASSERT_TRUE(Forward(message, "ok", "!m"));  // what a resolve posts as a new message
  FakeWriter::Call resolved = writer->calls.back();

  writer->calls.clear();
  SetUp();
  AlertForwarder edit = Make("edit");
  ASSERT_TRUE(Forward(edit, "alerting", "!a"));
  ASSERT_TRUE(Forward(edit, "ok", "!b"));  // posted into the resolving request's room
  ASSERT_EQ(writer->calls.size(), 2u);
  const auto& e = writer->calls[1];
  EXPECT_EQ(e.kind, "edit");
  EXPECT_EQ(e.room, "!b");
  EXPECT_EQ(e.target, "$1");
  EXPECT_EQ(e.body, resolved.body);
  EXPECT_EQ(e.formatted, resolved.formatted);
  EXPECT_NE(e.formatted.find("RESOLVED"), std::string::npos);
  // A failed edit consumes the entry, as a failed reaction does.
  ASSERT_TRUE(Forward(edit, "alerting"));
  writer->fail_kinds = {"edit"};
  ASSERT_FALSE(Forward(edit, "ok"));
  EXPECT_FALSE(LookupSentMatrixEvent(key));
}

TEST_F(ForwarderTest, FailuresAndTheTable) {
  AlertForwarder f = Make("reaction");
  ASSERT_TRUE(Forward(f, "alerting"));
  // A failed new message leaves the earlier entry in place.
  writer->fail_kinds = {"send"};
  Result<void> failed = Forward(f, "alerting");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "homeserver refused send");
  EXPECT_EQ(LookupSentMatrixEvent(key)->eventID, "$1");
  // A failed reaction still consumes the entry; the next "ok" posts a RESOLVED message.
  writer->fail_kinds = {"react"};
  ASSERT_FALSE(Forward(f, "ok"));
  EXPECT_FALSE(LookupSentMatrixEvent(key));
  writer->fail_kinds.clear();
  ASSERT_TRUE(Forward(f, "ok"));
  EXPECT_EQ(Kinds(), "send,send,react,send");
  EXPECT_NE(writer->calls.back().formatted.find("<b>RESOLVED</b>"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::grafana
