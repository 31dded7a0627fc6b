/*
 * Checks how a legacy Grafana alert becomes a relay notification and what each resolve mode then
 * writes to the room. An AlertForwarder is built around a relay::Poster with a fake writer, which
 * records the calls, and a fake store. A test forwards an alerting payload and then an ok payload
 * with the same rule key, and inspects the second recorded call, which must point back at the
 * first event.
 */
#include "formats/grafana/forwarder.h"

#include <gtest/gtest.h>

#include "formats/grafana/render.h"
#include "support/fakes.h"

namespace pelorin::grafana {
namespace {

using testing::FakeStore;
using testing::FakeWriter;

AlertPayload Payload(const std::string& state) {
  AlertPayload p;
  p.State = state;
  p.OrgID = 1;
  p.RuleID = 7;
  p.RuleName = "CPU";
  return p;
}

class ForwarderTest : public ::testing::Test {
 protected:
  AlertForwarder Make(relay::ResolveMode mode) {
    // Forwarders made in one test share the writer and the table, so a later one can see what an
    // earlier one left there.
    return AlertForwarder{relay::Poster{mode, writer, table}, 3};
  }

  Result<void> Forward(AlertForwarder& f, const std::string& state, const std::string& room = "!r") {
    AlertPayload p = Payload(state);
    ::testing::internal::CaptureStderr();
    Result<void> out = testing::Await(f.ForwardAlert(room, p));
    ::testing::internal::GetCapturedStderr();
    return out;
  }

  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<FakeStore> table = std::make_shared<FakeStore>();
  // The parts are organisation, dashboard, panel and rule ID. Payload leaves dashboard and panel
  // at 0.
  const std::string key = "1.0.0.7";
};

TEST_F(ForwarderTest, KeyStateAndResolve) {
  const struct {
    const char* state;
    bool resolved;
  } cases[] = {{"alerting", false}, {"ok", true}, {"OK", false}, {"no_data", false}, {"", false}};
  // Just the exact lower-case "ok" resolves; "OK" does not. The newline in the room is kept in the
  // notification but written as \n in the log line, so the entry stays on one line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ::testing::internal::CaptureStderr();
    relay::Notification n = AlertNotification("!room\n", Payload(c.state), 3);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(n.key, key);
    EXPECT_EQ(n.room, "!room\n");
    EXPECT_FALSE(n.roomInKey);
    EXPECT_EQ(n.resolved, c.resolved);
    EXPECT_EQ(n.countedState, c.state);
    EXPECT_EQ(n.logLine, "alert received (1.0.0.7) - forwarding to room: !room\\n");
  }
}

TEST_F(ForwarderTest, TheFormatReadsEveryBodyItParses) {
  std::unique_ptr<relay::Format> f = NewFormat(1);
  // Recognition accepts any body that passes the JSON check, even "[]", which DecodeAlertPayload
  // refuses. Such a body is turned down later, in Decode, with the decoder's own error text.
  for (const char* body : {R"({"state":"ok","ruleId":7,"orgId":1})", "null", "[]"}) {
    SCOPED_TRACE(body);
    Result<json::Outline> doc = json::Check(body, f->RecognitionKey());
    ASSERT_TRUE(doc);
    EXPECT_TRUE(f->Recognises(*doc));
  }
  Result<relay::Notification> n =
      f->Decode("!r", R"({"state":"ok","ruleId":7,"orgId":1,"ruleName":"x"})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->key, key);
  EXPECT_TRUE(n->resolved);
  n = f->Decode("!r", R"({"ruleId":"7"})");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), DecodeAlertPayload(R"({"ruleId":"7"})").error().text());
}

TEST_F(ForwarderTest, ReactionAndReplyContents) {
  AlertForwarder react = Make(relay::ResolveMode::kReaction);
  ASSERT_TRUE(Forward(react, "alerting", "!a"));
  ASSERT_TRUE(Forward(react, "ok", "!b"));  // posted into the resolving request's room
  ASSERT_EQ(writer->calls.size(), 2u);
  EXPECT_EQ(writer->calls[1].room, "!b");
  EXPECT_EQ(writer->calls[1].target, "$1");
  EXPECT_EQ(writer->calls[1].body, "\xE2\x9C\x85");

  writer->calls.clear();
  AlertForwarder reply = Make(relay::ResolveMode::kReply);
  ASSERT_TRUE(Forward(reply, "alerting"));
  std::string first_html = writer->calls[0].formatted;
  EXPECT_EQ(writer->calls[0].body, stripHtmlTagsFromString(first_html));
  ASSERT_TRUE(Forward(reply, "ok"));
  const auto& r = writer->calls[1];
  EXPECT_EQ(r.target, "$1");
  EXPECT_EQ(r.body, "\xF0\x9F\x92\x9A \xEF\xB8\x8FRESOLVED");
  // The reply quotes the first message's HTML unchanged, so it is compared with the recorded first
  // call rather than with a literal.
  EXPECT_EQ(r.formatted, "<mx-reply><blockquote>" + first_html +
                             "</blockquote></mx-reply>\xF0\x9F\x92\x9A \xEF\xB8\x8F<b>RESOLVED</b>");
}

TEST_F(ForwarderTest, EditCarriesTheResolvedRendering) {
  AlertForwarder message = Make(relay::ResolveMode::kMessage);
  ASSERT_TRUE(Forward(message, "ok", "!m"));  // what a resolve posts as a new message
  // Taken as a copy, because the recorded calls are cleared before the comparison.
  FakeWriter::Call resolved = writer->calls.back();

  writer->calls.clear();
  table->entries.clear();
  AlertForwarder edit = Make(relay::ResolveMode::kEdit);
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
}

}  // namespace
}  // namespace pelorin::grafana
