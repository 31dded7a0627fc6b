// Delivery against homeserver limits, end to end: resends after 429 and 5xx answers, the resend
// budget, a stop during a wait, login by access token, and resolve mode "edit".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "support/fixture.h"
#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kRoom = "!room:example.org";
const std::string kTarget = "/api/v0/forward?roomId=" + kRoom;
const std::string kSendPath = "/_matrix/client/r0/rooms/";  // prefix of every event post

std::string Alert(const std::string& state, int rule) {
  return R"({"state":")" + state + R"(","ruleName":"rule )" + std::to_string(rule) +
         R"(","orgId":1,"ruleId":)" + std::to_string(rule) + "}";
}

// Sends `n` alerts with rules 1..n at once, each on its own connection; the answers' statuses.
std::vector<int> Burst(Service& s, int n, int timeout_ms) {
  std::vector<std::future<int>> answers;
  for (int rule = 1; rule <= n; ++rule) {
    answers.push_back(std::async(std::launch::async, [&s, rule, timeout_ms] {
      auto r = s.Request("POST", kTarget, Alert("alerting", rule), "", timeout_ms);
      return r ? r->status : -1;
    }));
  }
  std::vector<int> statuses;
  for (auto& a : answers) statuses.push_back(a.get());
  return statuses;
}

const std::vector<std::string> kRateLimited = {"--rate-per-second", "2", "--burst", "10"};

TEST(Delivery, BurstAgainstRateLimitArrivesOnceEachWithResends) {
  Service s({{"VOK_MATRIX_RETRY_SECONDS", "60"}}, {}, true, nullptr, kRateLimited);
  ASSERT_TRUE(s.WaitReady());
  std::vector<int> statuses = Burst(s, 30, 60000);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 30) << s.Log();

  json events = s.homeserver().Events()[kRoom];
  ASSERT_EQ(events.size(), 30u);
  std::set<std::string> bodies, event_txns;
  for (const json& e : events) {
    bodies.insert(e["content"]["body"].get<std::string>());
    event_txns.insert(e["txn"].get<std::string>());
  }
  EXPECT_EQ(bodies.size(), 30u);  // every alert once, none twice
  EXPECT_EQ(event_txns.size(), 30u);

  // A transaction ID comes back only as a resend of the same post: the same body each time,
  // and every request beyond the first of its ID is one the rate limit refused.
  json sends = s.homeserver().Sends();
  std::map<std::string, std::set<std::string>> bodies_by_txn;
  for (const json& r : sends) bodies_by_txn[r["txn"]].insert(r["body"].get<std::string>());
  EXPECT_EQ(bodies_by_txn.size(), 30u);
  for (const auto& [txn, b] : bodies_by_txn) EXPECT_EQ(b.size(), 1u) << txn;
  long refused = s.homeserver().Stats()["rate_limited"];
  EXPECT_GT(refused, 0);
  EXPECT_EQ(sends.size(), 30u + static_cast<size_t>(refused));
  EXPECT_EQ(LogCount(s, "resending to room !room:example.org in ", static_cast<size_t>(refused)),
            static_cast<size_t>(refused));
  EXPECT_EQ(LogCount(s, "ms (HTTP 429)\n", static_cast<size_t>(refused)),
            static_cast<size_t>(refused));
  EXPECT_EQ(s.Interrupt()->status, 0);
}

// A storm: 80 posts at once against 20 per second with a burst of 10. The refused ones come back
// at the pace the homeserver allows, one after another, not all at the same instant: every post
// arrives once, with at most two refused attempts per post (all at once, each would be refused
// some forty times), and the resend lines show waits that grow by the pace.
TEST(Delivery, StormResendsAtTheHomeserversPace) {
  constexpr int kPosts = 80;
  Service s({{"VOK_MATRIX_RETRY_SECONDS", "60"}}, {}, true, nullptr,
            {"--rate-per-second", "20", "--burst", "10"});
  ASSERT_TRUE(s.WaitReady());
  std::vector<int> statuses = Burst(s, kPosts, 60000);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kPosts) << s.Log();
  EXPECT_EQ(s.homeserver().Events()[kRoom].size(), static_cast<size_t>(kPosts));
  long refused = s.homeserver().Stats()["rate_limited"];
  EXPECT_GT(refused, 0);
  EXPECT_LE(refused, 2 * kPosts) << refused << " refused";
  // The waits shown grow with the place in the line: the longest is seconds, where each wait of
  // its own would be the some 50 ms a refusal asks.
  long longest = 0;
  const std::string log = s.Log(), head = "resending to room !room:example.org in ";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1))
    longest = std::max(longest, std::stol(log.substr(at + head.size())));
  EXPECT_GE(longest, 1000) << log;
  EXPECT_EQ(s.Interrupt()->status, 0);
}

TEST(Delivery, BurstAgainstRateLimitWithoutResendsFails) {
  Service s({}, {}, true, nullptr, kRateLimited);
  ASSERT_TRUE(s.WaitReady());
  std::vector<int> statuses = Burst(s, 30, 10000);
  auto ok = static_cast<size_t>(std::count(statuses.begin(), statuses.end(), 200));
  auto failed = static_cast<size_t>(std::count(statuses.begin(), statuses.end(), 500));
  EXPECT_EQ(ok + failed, 30u);
  EXPECT_GE(ok, 10u);
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(s.homeserver().Events()[kRoom].size(), ok);
  EXPECT_EQ(s.homeserver().Sends().size(), 30u);  // nothing sent twice
  EXPECT_EQ(LogCount(s, "M_LIMIT_EXCEEDED (HTTP 429): Too Many Requests\n", failed), failed);
  EXPECT_EQ(Count(s.Log(), "resending"), 0u);
  EXPECT_EQ(s.Interrupt()->status, 0);
}

TEST(Delivery, WhatIsSentAgain) {
  struct Case {
    std::string name;
    json rule;                    // answers the first post
    bool resent;
    std::string want_log;         // the resend line's end, when resent
    long min_ms = -1, max_ms = -1;  // the wait it shows, when the homeserver asked for one
  } cases[] = {
      {"503", {{"status", 503}}, true, " ms (HTTP 503)\n"},
      {"502", {{"status", 502}, {"content_type", "text/html"}, {"body", "<html>bad</html>"}}, true,
       " ms (HTTP 502)\n"},
      {"504", {{"status", 504}}, true, " ms (HTTP 504)\n"},
      // Dropped after the head, so that it is pelorin that sends again: a reset before any
      // answer byte on a kept connection is sent again by libcurl itself, unlogged.
      {"connection dropped mid-answer", {{"action", "truncate"}}, true, " ms ("},
      // The asked wait, and up to a quarter more (the resends' pace has jitter).
      {"429 with retry_after_ms", {{"status", 429}, {"body", R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":300})"}},
       true, " ms (HTTP 429)\n", 300, 375},
      {"429 with Retry-After only", {{"status", 429}, {"body", R"({"errcode":"M_LIMIT_EXCEEDED"})"},
                                     {"headers", {{"Retry-After", "1"}}}},
       true, " ms (HTTP 429)\n", 1000, 1250},
      {"400", {{"status", 400}, {"body", R"({"errcode":"M_BAD_JSON","error":"bad"})"}}, false, ""},
      {"403", {{"status", 403}, {"body", R"({"errcode":"M_FORBIDDEN","error":"not in room"})"}}, false, ""},
      {"500", {{"status", 500}, {"body", R"({"errcode":"M_UNKNOWN","error":"oops"})"}}, false, ""},
  };
  Service s(Env{{"VOK_MATRIX_RETRY_SECONDS", "10"}});
  ASSERT_TRUE(s.WaitReady());
  DevHomeserver& hs = s.homeserver();
  int rule = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.rule["method"] = "PUT";
    c.rule["path"] = kSendPath;
    c.rule["times"] = 1;
    hs.Reset();
    hs.Script(c.rule);
    size_t resends_before = Count(s.Log(), "resending to room ");
    auto r = s.Request("POST", kTarget, Alert("alerting", ++rule));
    ASSERT_TRUE(r);
    json sends = hs.Sends();
    if (c.resent) {
      EXPECT_EQ(r->status, 200);
      ASSERT_EQ(sends.size(), 2u);
      EXPECT_EQ(sends[0]["txn"], sends[1]["txn"]);
      EXPECT_EQ(sends[0]["body"], sends[1]["body"]);
      EXPECT_EQ(hs.Events()[kRoom].size(), 1u);
      EXPECT_EQ(LogCount(s, "resending to room ", resends_before + 1), resends_before + 1);
      std::string log = s.Log();
      size_t line = log.rfind("resending to room !room:example.org in ");
      ASSERT_NE(line, std::string::npos);
      EXPECT_NE(log.find(c.want_log, line), std::string::npos) << log.substr(line);
      if (c.min_ms >= 0) {
        long ms = std::stol(log.substr(line + std::string("resending to room !room:example.org in ").size()));
        EXPECT_GE(ms, c.min_ms) << log.substr(line);
        EXPECT_LE(ms, c.max_ms) << log.substr(line);
      }
    } else {
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(sends.size(), 1u);
      EXPECT_EQ(Count(s.Log(), "resending to room "), resends_before);
    }
  }
  EXPECT_EQ(s.Interrupt()->status, 0);
}

TEST(Delivery, BudgetShorterThanTheAskedWaitFailsAtOnce) {
  Service s({{"VOK_MATRIX_RETRY_SECONDS", "1"}}, {}, true, [](DevHomeserver& hs) {
    hs.Script({{"method", "PUT"}, {"path", kSendPath}, {"status", 429},
               {"body", R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":5000})"}});
  });
  ASSERT_TRUE(s.WaitReady());
  auto r = s.Request("POST", kTarget, Alert("alerting", 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(s.homeserver().Sends().size(), 1u);
  EXPECT_EQ(Count(s.Log(), "resending"), 0u);
  EXPECT_EQ(LogCount(s, ": M_LIMIT_EXCEEDED (HTTP 429): Too Many Requests\n", 1), 1u);
  EXPECT_EQ(s.Interrupt()->status, 0);
}

TEST(Delivery, InterruptDuringAWaitEndsInTime) {
  Service s({{"VOK_MATRIX_RETRY_SECONDS", "600"}}, {}, true, [](DevHomeserver& hs) {
    hs.Script({{"method", "PUT"}, {"path", kSendPath}, {"status", 429},
               {"body", R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":300000})"}});
  });
  ASSERT_TRUE(s.WaitReady());
  TcpClient waiting(s.port());
  std::string body = Alert("alerting", 1);
  waiting.Send("POST " + kTarget + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(s.process().WaitForErr("ms (HTTP 429)"));
  {
    const std::string log = s.Log();
    const std::string head = "resending to room !room:example.org in ";
    size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << log;
    long ms = std::stol(log.substr(at + head.size()));
    EXPECT_GE(ms, 300000);  // the asked wait, up to a quarter more
    EXPECT_LE(ms, 375000);
  }
  auto start = Clock::now();
  auto exit = s.Interrupt();
  auto took = Clock::now() - start;
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << s.Log();
  EXPECT_LT(took, std::chrono::seconds(8));  // the shutdown deadline is 5 s
  auto answer = waiting.Read(1000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);  // the last error: the 429
  EXPECT_EQ(s.homeserver().Sends().size(), 1u);
}

const std::string kToken = "syt_operator_token_3f9a";

TEST(Delivery, AccessTokenInsteadOfLogin) {
  Service s({{"VOK_MATRIX_ACCESS_TOKEN", kToken}, {"VOK_MATRIX_USER", ""}, {"VOK_MATRIX_PASSWORD", ""}},
            {}, true, nullptr, {"--access-token", kToken});
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  auto r = s.Request("POST", kTarget, Alert("alerting", 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto exit = s.Interrupt();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);

  json reqs = s.homeserver().Requests();
  // whoami, the room's encryption state before its first post, and the post: no login, no
  // logout.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["target"], "/_matrix/client/r0/account/whoami");
  EXPECT_EQ(reqs[1]["method"], "GET");
  EXPECT_NE(reqs[1]["target"].get<std::string>().find("/state/m.room.encryption"), std::string::npos);
  EXPECT_EQ(reqs[2]["method"], "PUT");
  for (const json& req : reqs) {
    bool bearer = false;
    for (const json& h : req["headers"]) bearer |= h[0] == "Authorization" && h[1] == "Bearer " + kToken;
    EXPECT_TRUE(bearer) << req.dump();
  }
  EXPECT_EQ(s.homeserver().Stats()["logins"], 0);
  EXPECT_EQ(s.homeserver().Stats()["logouts"], 0);
  EXPECT_EQ(s.homeserver().Events()[kRoom].size(), 1u);
  EXPECT_EQ(s.Log().find(kToken), std::string::npos);
  EXPECT_EQ(s.process().Out().find(kToken), std::string::npos);
}

TEST(Delivery, RefusedAccessTokenStopsTheStart) {
  Service s({{"VOK_MATRIX_ACCESS_TOKEN", kToken}}, {}, false);
  auto exit = s.process().Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_EQ(s.Log(), "starting matrix client ...\n"
                     "the matrix access token was refused: failed to GET "
                     "/_matrix/client/r0/account/whoami: M_UNKNOWN_TOKEN (HTTP 401): Invalid access "
                     "token passed.\n");
  EXPECT_EQ(s.homeserver().Stats()["logins"], 0);
}

TEST(Delivery, EditModeReplacesTheMessage) {
  struct Case {
    std::string name, firing, resolved;
  } cases[] = {
      {"legacy", Alert("alerting", 7), Alert("ok", 7)},
      {"group", Fixture("grafana-group-firing.json"), Fixture("grafana-group-resolved.json")},
  };
  Service s(Env{{"VOK_RESOLVE_MODE", "edit"}});
  ASSERT_TRUE(s.WaitReady());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.homeserver().Reset();
    auto firing = s.Request("POST", kTarget, c.firing);
    auto resolved = s.Request("POST", kTarget, c.resolved);
    ASSERT_TRUE(firing && resolved);
    EXPECT_EQ(firing->status, 200);
    EXPECT_EQ(resolved->status, 200);
    json events = s.homeserver().Events()[kRoom];
    ASSERT_EQ(events.size(), 2u);  // one message, one edit of it
    const json& message = events[0];
    const json& edit = events[1];
    EXPECT_FALSE(message["content"].contains("m.relates_to"));
    EXPECT_EQ(message["content"]["body"].get<std::string>().find("RESOLVED"), std::string::npos);
    EXPECT_EQ(edit["content"]["m.relates_to"],
              json({{"rel_type", "m.replace"}, {"event_id", message["event_id"]}}));
    const json& replaced = edit["content"]["m.new_content"];
    EXPECT_NE(replaced["body"].get<std::string>().find("RESOLVED"), std::string::npos);
    EXPECT_NE(replaced["formatted_body"].get<std::string>().find("RESOLVED"), std::string::npos);
    EXPECT_EQ(edit["content"]["body"], "* " + replaced["body"].get<std::string>());
    EXPECT_EQ(edit["content"]["formatted_body"], "* " + replaced["formatted_body"].get<std::string>());
    // What a client shows: the first message, with the edit's content.
    EXPECT_EQ(message["edits"], json::array({edit["event_id"]}));
    EXPECT_EQ(message["current"]["body"], replaced["body"]);
  }
  EXPECT_EQ(s.Interrupt()->status, 0);
}

// A room the bot has not joined refuses the read of its encryption state before the first post
// (403 M_FORBIDDEN); pelorin joins the room once and reads again, once, then posts: that works
// for a public room and one it is invited to, not for a private one, which gets nothing.
TEST(Delivery, PostIntoARoomNotJoinedJoinsOnceAndSendsAgain) {
  struct Case {
    const char* name;
    RoomOptions room;
    int status;       // of the forward
    size_t sends;     // the bot's event posts into the room
    std::string line;  // in the log
  } cases[] = {
      {"public room", RoomOptions().Public(), 200, 1,
       "reading its state was refused (M_FORBIDDEN); joined it and read again: HTTP 404"},
      {"invited", RoomOptions().Invite("@pelorin:localhost"), 200, 1,
       "reading its state was refused (M_FORBIDDEN); joined it and read again: HTTP 404"},
      {"private room", RoomOptions(), 500, 0,
       "reading its state was refused (M_FORBIDDEN) and joining it failed: failed to POST "
       "/_matrix/client/v3/join/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sync loop would join the invited room before the post: invites are left pending here.
    Service s(Env{{"VOK_MATRIX_INVITE_FROM", "off"}});
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    MatrixUser alice = s.homeserver().AddUser("alice");
    const std::string room = s.homeserver().CreateRoom(alice, c.room);
    auto r = s.Request("POST", "/api/v0/forward?roomId=" + room, Alert("alerting", 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << s.Log();
    EXPECT_EQ(LogCount(s, c.line, 1), 1u) << s.Log();
    size_t joins = 0, sends = 0;
    std::set<std::string> txns;
    for (const json& q : s.homeserver().Requests()) {
      const std::string target = q["target"];
      if (target.find("/join/") != std::string::npos) ++joins;
      if (q["method"] == "PUT" && target.find("/send/") != std::string::npos) {
        ++sends;
        txns.insert(target.substr(target.rfind('/') + 1));
      }
    }
    EXPECT_EQ(joins, 1u);
    EXPECT_EQ(sends, c.sends);
    EXPECT_EQ(txns.size(), c.sends);  // each event sent once
    size_t posted = 0;
    const json events = s.homeserver().Events();
    for (const json& e : events[room]) {
      if (e.value("sender", "") == "@pelorin:localhost" && e.contains("content") &&
          e["content"].value("msgtype", "") == "m.text") {
        ++posted;
      }
    }
    EXPECT_EQ(posted, c.status == 200 ? 1u : 0u) << events.dump();
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
}

// Access tokens that expire (every 5 s, and at once whenever the test says) are refreshed under
// a steady stream of alerts: no forward fails; each expiry costs one refresh (v3 answered
// M_UNRECOGNIZED, then v1, as Synapse 1.67 serves it), and the stop logs out.
TEST(Delivery, ExpiringAccessTokensAreRefreshedUnderAStreamOfAlerts) {
  Service s({}, {}, true, nullptr, {"--token-lifetime-ms", "5000"});
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  constexpr int kSenders = 4, kExpiries = 5;
  std::atomic<int> failed{0}, sent{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        auto r = s.Request("POST", kTarget, Alert("alerting", t * 10000 + i));
        ++sent;
        if (!r || r->status != 200) ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  for (int i = 0; i < kExpiries; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.homeserver().ExpireTokens();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0) << s.Log();
  EXPECT_EQ(s.homeserver().Events()[kRoom].size(), static_cast<size_t>(sent.load()));
  s.homeserver().ExpireTokens();
  EXPECT_EQ(s.Interrupt()->status, 0) << s.Log();
  EXPECT_EQ(s.homeserver().Stats()["logouts"], 1);
  size_t v1 = 0, v3 = 0;
  for (const json& q : s.homeserver().Requests()) {
    const std::string target = q["target"];
    if (target == "/_matrix/client/v1/refresh") ++v1;
    if (target == "/_matrix/client/v3/refresh") ++v3;
  }
  EXPECT_EQ(v1, v3);  // each refresh tried v3 first
  EXPECT_GE(v1, static_cast<size_t>(kExpiries));      // one per expiry
  EXPECT_LE(v1, static_cast<size_t>(kExpiries) + 2);  // not one per waiting post
  EXPECT_EQ(s.Log().find("refreshing the matrix access token failed"), std::string::npos) << s.Log();
}

}  // namespace
}  // namespace pelorin::testing
