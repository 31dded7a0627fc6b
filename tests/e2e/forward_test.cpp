// Alerts end to end: Grafana-shaped requests to the real binary, messages at the homeserver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/fixture.h"
#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const std::string kExample = R"({"state":"alerting","ruleName":"CPU load",)"
                             R"("ruleUrl":"/d/x1/servers?orgId=1&panelId=2",)"
                             R"("message":"Load > 90% on web-1 & web-2","orgId":1,"ruleId":7,)"
                             R"("evalMatches":[{"value":93.45678,"metric":"web-1"},)"
                             R"({"value":91.2,"metric":"web-2"}]})";

std::string Alert(const std::string& state, int rule = 7) {
  return R"({"state":")" + state + R"(","ruleName":"r","orgId":1,"ruleId":)" + std::to_string(rule) + "}";
}

TEST(Forward, WorkedExampleArrivesAsTheExactMessage) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  auto r = s.Request("POST", "/api/v0/forward?roomId=%21room%3Aexample.org", kExample);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "OK");
  EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
  json events = s.Events("!room:example.org");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "m.room.message");
  const std::string html =
      "\xF0\x9F\x92\x94 <b>ALERT</b><p>Rule: <a href=\"/d/x1/servers?orgId=1&amp;panelId=2\">CPU load</a>"
      " | Load &gt; 90% on web-1 &amp; web-2</p><ul><li><b>web-1</b>: 93.457</li><li><b>web-2</b>: "
      "91.200</li></ul>";
  const std::string text = "\xF0\x9F\x92\x94 ALERT Rule: CPU load | Load &gt; 90% on web-1 &amp; web-2 "
                           "web-1: 93.457web-2: 91.200";
  EXPECT_EQ(events[0]["content"], json({{"msgtype", "m.text"}, {"body", text},
                                        {"format", "org.matrix.custom.html"}, {"formatted_body", html}}));
  EXPECT_EQ(s.Interrupt()->status, 0);
  EXPECT_NE(s.Log().find("alert received (1.0.0.7) - forwarding to room: !room:example.org\n"),
            std::string::npos);
}

TEST(Forward, ResolveModes) {
  struct Case {
    std::string mode;
    std::vector<std::string> states;
    std::vector<std::string> want_types;  // event types posted, in order
  } cases[] = {
      {"message", {"alerting", "ok"}, {"m.room.message", "m.room.message"}},
      {"reaction", {"alerting", "ok", "ok"}, {"m.room.message", "m.reaction", "m.room.message"}},
      {"reply", {"alerting", "alerting", "ok"}, {"m.room.message", "m.room.message", "m.room.message"}},
      {"reaction", {"alerting", "OK"}, {"m.room.message", "m.room.message"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + ::testing::PrintToString(c.states));
    Service s(Env{{"VOK_RESOLVE_MODE", c.mode}});
    ASSERT_TRUE(s.WaitReady());
    for (const auto& state : c.states) {
      auto r = s.Request("POST", "/api/v0/forward?roomId=!r", Alert(state));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    json events = s.Events("!r");
    ASSERT_EQ(events.size(), c.want_types.size());
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["type"], c.want_types[i]) << i;
    if (c.mode == "reaction" && c.states[1] == "ok") {
      EXPECT_EQ(events[1]["content"]["m.relates_to"]["event_id"], events[0]["event_id"]);
      EXPECT_EQ(events[1]["content"]["m.relates_to"]["key"], "\xE2\x9C\x85");
    }
    if (c.mode == "reply") {
      const json& reply = events[2]["content"];
      EXPECT_EQ(reply["m.relates_to"]["m.in_reply_to"]["event_id"], events[1]["event_id"]);
      EXPECT_EQ(reply["body"], "\xF0\x9F\x92\x9A \xEF\xB8\x8FRESOLVED");
      EXPECT_EQ(reply["formatted_body"], "<mx-reply><blockquote>" +
                                             events[1]["content"]["formatted_body"].get<std::string>() +
                                             "</blockquote></mx-reply>\xF0\x9F\x92\x9A \xEF\xB8\x8F<b>RESOLVED</b>");
    }
    if (c.states.back() == "OK") {
      EXPECT_NE(events[1]["content"]["body"].get<std::string>().find("UNKNOWN"), std::string::npos);
    }
    s.Interrupt();
  }
}

TEST(Forward, FailedPostsAndTheTable) {
  Service s(Env{{"VOK_RESOLVE_MODE", "reaction"}});
  ASSERT_TRUE(s.WaitReady());
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", Alert("alerting"))->status, 200);
  // A failed send: 500, logged, the earlier entry stays, so "ok" reacts to the first message.
  s.homeserver().Script({{"method", "PUT"}, {"path", "/_matrix/client/r0/rooms/"}, {"status", 502},
                         {"content_type", "text/html"}, {"body", "<html>down</html>"}, {"times", 1}});
  auto failed = s.Request("POST", "/api/v0/forward?roomId=!r", Alert("alerting"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  EXPECT_FALSE(failed->Has("content-type"));
  EXPECT_TRUE(s.process().WaitForErr(": 502 502 Bad Gateway\n<html>down</html>\n")) << s.Log();
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", Alert("ok"))->status, 200);
  json events = s.Events("!r");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["content"]["m.relates_to"]["event_id"], events[0]["event_id"]);
  // A failed reaction still consumes the entry: the next "ok" is a new RESOLVED message.
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", Alert("alerting"))->status, 200);
  s.homeserver().Script({{"method", "PUT"}, {"path", "/_matrix/client/r0/rooms/%21r/send/m.reaction/"},
                         {"status", 500}, {"body", R"({"errcode":"M_UNKNOWN","error":"no"})"}, {"times", 1}});
  EXPECT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", Alert("ok"))->status, 500);
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", Alert("ok"))->status, 200);
  events = s.Events("!r");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["type"], "m.room.message");
  EXPECT_NE(events[3]["content"]["body"].get<std::string>().find("RESOLVED"), std::string::npos);
  EXPECT_EQ(s.Metric("vok_forwards{result=\"error\"}"), "2");
  EXPECT_EQ(s.Metric("vok_forwards{result=\"total\"}"), "6");
  s.Interrupt();
}

TEST(Forward, RoomIdsAndRequestFailures) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  struct Case {
    std::string method, query, body;
    int status;
    std::string room_or_log;  // the room that got the message, or the log line on failure
  } cases[] = {
      {"POST", "?roomId=%21enc%3Aserver", Alert("alerting"), 200, "!enc:server"},
      {"POST", "?roomId=a+b", Alert("alerting"), 200, "a b"},
      {"POST", "?roomId=first&roomId=second", Alert("alerting"), 200, "first"},
      {"POST", "?x=1;roomId=semi", Alert("alerting"), 200, "semi"},
      {"GET", "?roomId=viaget", Alert("alerting"), 200, "viaget"},
      {"PUT", "?roomId=viaput", Alert("alerting"), 200, "viaput"},
      {"POST", "?roomId=&roomId=second", Alert("alerting"), 500, "url param 'roomId' is missing\n"},
      {"POST", "?roomid=x", Alert("alerting"), 500, "url param 'roomId' is missing\n"},
      {"POST", "", Alert("alerting"), 500, "url param 'roomId' is missing\n"},
      {"POST", "?roomId=r", "", 500, "json: unexpected end of input\n"},
      {"POST", "?roomId=r", "state=ok", 500, "json: invalid character 's' at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query + " " + c.body);
    auto r = s.Request(c.method, "/api/v0/forward" + c.query, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(s.Events(c.room_or_log).size(), 1u);
    } else {
      EXPECT_TRUE(s.process().WaitForErr(c.room_or_log)) << s.Log();
    }
  }

  // 6 forwarded (all "alerting"), 5 failed before any state was counted.
  EXPECT_EQ(s.Metric("vok_forwards{result=\"total\"}"), "11");
  EXPECT_EQ(s.Metric("vok_forwards{result=\"success\"}"), "6");
  EXPECT_EQ(s.Metric("vok_forwards{result=\"error\"}"), "5");
  EXPECT_EQ(s.Metric("vok_alerts{state=\"alerting\"}"), "6");
  EXPECT_EQ(s.Metric("vok_alerts{state=\"other\"}"), "0");
  // An empty object is forwarded as rule 0.0.0.0, counted as another state.
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=r", "{}")->status, 200);
  EXPECT_TRUE(s.process().WaitForErr("alert received (0.0.0.0) - forwarding to room: r\n"));
  EXPECT_EQ(s.Metric("vok_alerts{state=\"other\"}"), "1");
  s.Interrupt();
}

TEST(Forward, LogForgingIsEscaped) {
  Service s(Env{{"VOK_LOG_PAYLOAD", "1"}});
  ASSERT_TRUE(s.WaitReady());
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=a%0Aforged%20line", Alert("x\\ny"))->status, 200);
  s.Interrupt();
  std::string log = s.Log();
  EXPECT_NE(log.find("forwarding to room: a\\nforged line\n"), std::string::npos) << log;
  EXPECT_NE(log.find("alert received with unknown state: x\\ny\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
}

TEST(Forward, PayloadDump) {
  Service s({}, {"-logPayload"});
  ASSERT_TRUE(s.WaitReady());
  const std::string body = Fixture("grafana-legacy-ok.json");
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r&x=%41", body)->status, 200);
  ASSERT_EQ(s.Request("POST", "/api/v0/forward", "raw\tbody")->status, 500);  // no room: dumped too
  s.Interrupt();
  EXPECT_EQ(s.process().Out(), body + "\n" + "raw\tbody\n");
  std::string log = s.Log();
  EXPECT_NE(log.find("POST request received at URL: /api/v0/forward?roomId=!r&x=%41\n"), std::string::npos);
  EXPECT_NE(log.find("POST request received at URL: /api/v0/forward\nurl param 'roomId' is missing\n"),
            std::string::npos)
      << log;
}

TEST(Forward, MultiMegabyteBody) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  std::string big = R"({"state":"alerting","orgId":3,"tags":{"pad":")" + std::string(5 << 20, 'x') + R"("}})";
  auto r = s.Request("POST", "/api/v0/forward?roomId=!big", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(s.Events("!big").size(), 1u);
  s.Interrupt();
}

// A legacy alert whose bodies would pass the homeserver's event limit (which refuses it with
// 413) is cut as a group message is: long texts cut at a character, the metrics that fit, and
// "and N more"; an edit, which carries the content twice, within half the budget.
TEST(Forward, OversizeAlertIsCutUnderTheEventLimit) {
  for (std::string mode : {"message", "edit"}) {
    SCOPED_TRACE(mode);
    Service s(Env{{"VOK_RESOLVE_MODE", mode}});
    ASSERT_TRUE(s.WaitReady());
    std::string message;
    for (int i = 0; i < 30000; ++i) message += "\u20ac<";  // 4 bytes each, "<" escaped twice over
    json matches = json::array();
    for (int i = 0; i < 3000; ++i) matches.push_back({{"value", i}, {"metric", "host-" + std::to_string(i)}});
    auto body = [&](const std::string& state) {
      return json({{"state", state}, {"ruleName", "Disk"}, {"orgId", 1}, {"ruleId", 9},
                   {"ruleUrl", "https://grafana.example.org/d/x"}, {"message", message},
                   {"evalMatches", matches}}).dump();
    };
    auto r = s.Request("POST", "/api/v0/forward?roomId=!big", body("alerting"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = s.Request("POST", "/api/v0/forward?roomId=!big", body("ok"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::vector<json> sent;
    for (const json& q : s.homeserver().Requests()) {
      if (q["method"] == "PUT") sent.push_back(json::parse(q["body"].get<std::string>()));
    }
    ASSERT_EQ(sent.size(), 2u);
    for (const json& content : sent) EXPECT_LT(content.dump().size(), 60000u);
    const json& first = sent[0];
    const std::string text = first["body"], html = first["formatted_body"];
    EXPECT_TRUE(text.starts_with("\xF0\x9F\x92\x94 ALERT Rule: Disk | \xE2\x82\xAC&lt;"));
    EXPECT_NE(text.find("\xE2\x80\xA6 host-0: 0.000host-1: 1.000"), std::string::npos) << text;
    size_t shown = 0;
    for (size_t at = html.find("<li>"); at != std::string::npos; at = html.find("<li>", at + 1)) ++shown;
    EXPECT_GT(shown, 100u);
    EXPECT_LT(shown, 3000u);
    const std::string more = "and " + std::to_string(3000 - shown) + " more";
    EXPECT_TRUE(html.ends_with("</ul><p>" + more + "</p>")) << html.substr(html.size() - 80);
    EXPECT_TRUE(text.ends_with(" " + more + " "));
    if (mode == "edit") {
      EXPECT_EQ(sent[1]["m.relates_to"]["rel_type"], "m.replace");
      const std::string edited = sent[1]["m.new_content"]["body"];
      EXPECT_TRUE(edited.starts_with("\xF0\x9F\x92\x9A RESOLVED Rule: Disk | "));
      EXPECT_NE(edited.find(" more "), std::string::npos);
    }
    // Both arrived: the homeserver refuses events over 65,536 bytes.
    EXPECT_EQ(s.Events("!big").size(), 2u);
    s.Interrupt();
  }
}

TEST(Forward, MetricsPage) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  auto zero = s.Request("GET", "/metrics");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->body.size(), 368u);
  EXPECT_EQ(zero->headers["content-type"], "text/plain; charset=utf-8");
  // The mix: 5 succeed (3 alerting, 1 ok, 1 no_data), 1 "ok" fails at the homeserver, 1 has no room.
  for (const char* state : {"alerting", "alerting", "alerting", "ok", "no_data"})
    ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!m", Alert(state, 1))->status, 200);
  s.homeserver().Script({{"method", "PUT"}, {"path", "/_matrix/client/r0/rooms/"}, {"status", 503}, {"times", 1}});
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!m", Alert("ok", 2))->status, 500);
  ASSERT_EQ(s.Request("POST", "/api/v0/forward", Alert("alerting"))->status, 500);
  for (std::string target : {"/metrics", "/metrics?from=test"}) {
    for (std::string method : {"GET", "POST"}) {
      auto page = s.Request(method, target);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->body,
                "# HELP vok_up\n# TYPE vok_up gauge\nvok_up 1\n"
                "# HELP vok_forwards\n# TYPE vok_forwards gauge\n"
                "vok_forwards{result=\"error\"} 2\nvok_forwards{result=\"success\"} 5\n"
                "vok_forwards{result=\"total\"} 7\n"
                "# HELP vok_alerts\n# TYPE vok_alerts gauge\n"
                "vok_alerts{state=\"alerting\"} 3\nvok_alerts{state=\"no_data\"} 1\n"
                "vok_alerts{state=\"ok\"} 2\nvok_alerts{state=\"other\"} 0\n"
                "vok_alerts{state=\"total\"} 7\n");
    }
  }
  EXPECT_EQ(s.Request("GET", "/metrics/")->status, 404);
  s.Interrupt();
}

TEST(Forward, WebhookSecret) {
  const std::string secret = "s3cr3t-webhook";
  Service s(Env{{"VOK_WEBHOOK_SECRET", secret}, {"VOK_LOG_PAYLOAD", "1"}});
  ASSERT_TRUE(s.WaitReady());
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"Authorization: Basic Z3JhZmFuYTpzM2NyM3Qtd2ViaG9vaw==\r\n", 200},  // grafana:s3cr3t-webhook
      {"Authorization: Basic OnMzY3IzdC13ZWJob29r\r\n", 200},              // empty user name
      {"Authorization: Bearer s3cr3t-webhook\r\n", 200},
      {"Authorization: Basic Z3JhZmFuYTp3cm9uZw==\r\n", 401},              // grafana:wrong
      {"Authorization: Bearer s3cr3t-webhoo\r\n", 401},
      {"Authorization: Bearer s3cr3t-webhookX\r\n", 401},
      {"Authorization: Basic !!!\r\n", 401},
      {"", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = s.Request("POST", "/api/v0/forward?roomId=!s", Alert("alerting"), c.header);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r->headers["www-authenticate"], "Basic realm=\"pelorin\"");
      EXPECT_EQ(r->body, "");
    }
  }
  EXPECT_EQ(s.Metric("vok_forwards{result=\"total\"}"), "8");
  EXPECT_EQ(s.Metric("vok_forwards{result=\"error\"}"), "5");
  s.Interrupt();
  std::string log = s.Log();
  size_t unauthorized = 0;
  for (size_t at = log.find("unauthorized request\n"); at != std::string::npos;
       at = log.find("unauthorized request\n", at + 1))
    ++unauthorized;
  EXPECT_EQ(unauthorized, 5u);
  // Refused requests are neither read nor dumped; the secret appears nowhere.
  EXPECT_EQ(s.process().Out().find(secret), std::string::npos);
  EXPECT_EQ(s.process().Err().find(secret), std::string::npos);
  size_t dumps = 0;
  for (size_t at = log.find("request received at URL"); at != std::string::npos;
       at = log.find("request received at URL", at + 1))
    ++dumps;
  EXPECT_EQ(dumps, 3u);
}

}  // namespace
}  // namespace pelorin::testing

namespace pelorin::testing {
namespace {

// The exposition-format checker of the Prometheus tools parses the page. Its only complaints
// are the missing help texts, which the page's fixed form leaves out ("# HELP vok_up" alone).
TEST(Forward, PromtoolParsesTheMetricsPage) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  Service s;
  ASSERT_TRUE(s.WaitReady());
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!p", R"({"state":"ok"})")->status, 200);
  auto page = s.Request("GET", "/metrics");
  ASSERT_TRUE(page);
  s.Interrupt();
  std::string file = "/tmp/pelorin-metrics-" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream(file) << page->body;
  }
  RunResult r = RunProgram({"/bin/sh", "-c", "promtool check metrics < " + file});
  std::remove(file.c_str());
  EXPECT_EQ(r.exit.status, 3) << r.out << r.err;  // 3: lint findings only, no parse error
  EXPECT_EQ(r.out + r.err, "vok_alerts no help text\nvok_forwards no help text\nvok_up no help text\n");
}

}  // namespace
}  // namespace pelorin::testing
