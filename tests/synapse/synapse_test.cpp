// pelorin against a real Synapse 1.67, which scripts/check-synapse.sh starts (the tests skip
// without it): the password login and the logout at SIGINT, legacy and group alerts as alice
// reads them, every resolve mode on the alert's own message, alerts too large for an event cut
// to fit, a burst under Synapse's default message rate limit, rooms the bot has not joined and an
// alias, access tokens that expire every few seconds, refreshed and kept across a restart, and a
// group's posts whose answers were lost, sent again under the same transaction IDs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "support/fixture.h"
#include "support/synapse.h"
#include "support/testdevice.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const std::string kBrokenHeart = "\xF0\x9F\x92\x94";
const std::string kGreenHeart = "\xF0\x9F\x92\x9A";
const std::string kCheckMark = "\xE2\x9C\x85";

std::string Alert(const std::string& state, int rule) {
  return json({{"state", state}, {"ruleName", "burst " + std::to_string(rule)}, {"orgId", 1}, {"ruleId", rule}})
      .dump();
}

// The Alertmanager fixture, resolved when asked.
std::string AlertmanagerGroup(bool resolved) {
  json g = json::parse(Fixture("alertmanager-group-firing.json"));
  if (resolved) {
    g["status"] = "resolved";
    for (json& a : g["alerts"]) a["status"] = "resolved";
  }
  return g.dump();
}

// A legacy alert whose rendering would be far over an event's 65,536 bytes: a long message and
// 3,000 metrics.
std::string HugeLegacy(const std::string& state) {
  std::string message;
  for (int i = 0; i < 30000; ++i) message += "\u20ac<";
  json matches = json::array();
  for (int i = 0; i < 3000; ++i) matches.push_back({{"value", i}, {"metric", "host-" + std::to_string(i)}});
  return json({{"state", state}, {"ruleName", "Disk"}, {"orgId", 1}, {"ruleId", 9},
               {"ruleUrl", "https://grafana.example.org/d/x"}, {"message", message}, {"evalMatches", matches}})
      .dump();
}

// An Alertmanager group of 500 alerts, each with a summary and a runbook link.
std::string HugeGroup(bool resolved) {
  json g = json::parse(AlertmanagerGroup(resolved));
  g["groupKey"] = "{}:{alertname=\"NodeDown\"}";
  json alerts = json::array();
  for (int i = 0; i < 500; ++i) {
    std::string n = std::to_string(i);
    alerts.push_back({{"status", g["status"]},
                      {"labels", {{"alertname", "NodeDown"}, {"instance", "node-" + n + ".example.org:9100"}}},
                      {"annotations", {{"summary", "node-" + n + " has been <unreachable> for 5 minutes & more"},
                                       {"runbook_url", "https://wiki.example.org/runbooks/node-down?n=" + n}}},
                      {"startsAt", "2024-05-06T07:10:00Z"},
                      {"fingerprint", "f" + n}});
  }
  g["alerts"] = alerts;
  return g.dump();
}

int Status(const std::optional<RawResponse>& r) { return r ? r->status : -1; }

TEST_F(SynapseTest, PasswordLoginMakesADeviceThatTheInterruptLogsOut) {
  auto ids = [&] {
    std::set<std::string> out;
    for (const json& d : client().Devices(alice(), bot_id())) out.insert(d["device_id"].get<std::string>());
    return out;
  };
  const std::set<std::string> before = ids();
  auto pelorin = StartPelorin();
  ASSERT_TRUE(pelorin);
  std::set<std::string> during = ids();
  EXPECT_EQ(during.size(), before.size() + 1);
  for (const std::string& id : before) during.erase(id);
  ASSERT_EQ(during.size(), 1u);  // pelorin's own device

  auto exit = pelorin->Interrupt();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  EXPECT_TRUE(pelorin->Log().ends_with("shutting down ...\ndone\n")) << pelorin->Log();
  const std::set<std::string> after = ids();
  EXPECT_EQ(after, before);  // the logout deleted that device
}

TEST_F(SynapseTest, WrongPasswordStopsTheStart) {
  Pelorin pelorin(env().url, {{"VOK_MATRIX_USER", env().bot_user}, {"VOK_MATRIX_PASSWORD", "wrong"}});
  auto exit = pelorin.process().Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_EQ(pelorin.Log(), "starting matrix client ...\n"
                           "failed to POST /_matrix/client/r0/login: M_FORBIDDEN (HTTP 403): Invalid username "
                           "or password\n");
}

// Each kind of notification into the room the kit made and the bot joined, read back by alice.
TEST_F(SynapseTest, AlertsArriveInTheJoinedRoom) {
  struct Case {
    std::string name, body;
    json content;  // what alice reads
  } cases[] = {
      {"legacy", Fixture("grafana-legacy-alerting.json"),
       {{"msgtype", "m.text"},
        {"body", kBrokenHeart + " ALERT Rule: CPU load | Load &gt; 90% on web-1 &amp; web-2 web-1: 93.457web-2: 91.200"},
        {"format", "org.matrix.custom.html"},
        {"formatted_body", kBrokenHeart +
                               " <b>ALERT</b><p>Rule: <a href=\"https://grafana.example.org/d/x1/servers?tab=alert&amp;"
                               "editPanel=3&amp;orgId=1\">CPU load</a> | Load &gt; 90% on web-1 &amp; web-2</p><ul><li>"
                               "<b>web-1</b>: 93.457</li><li><b>web-2</b>: 91.200</li></ul>"}}},
      {"alertmanager group", Fixture("alertmanager-group-firing.json"),
       {{"msgtype", "m.text"},
        // The header's time since the group fires grows with the clock: it is checked up to it.
        {"body", kBrokenHeart + " FIRING: 1 — since 2024-05-06 07:10 UTC (…)\nGroup: alertname=EndpointDown\n"
                                "- EndpointDown: instance=https://shop.example.org/health, job=blackbox, "
                                "severity=page, team=web | https://shop.example.org/health has not answered for "
                                "5 minutes"},
        {"format", "org.matrix.custom.html"},
        {"m.mentions", json::object()}}},
  };
  auto pelorin = StartPelorin();
  ASSERT_TRUE(pelorin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string since = client().Position(alice(), env().joined_room);
    auto r = pelorin->Forward(env().joined_room, c.body);
    ASSERT_EQ(Status(r), 200) << pelorin->Log();
    EXPECT_EQ(r->body, "OK");
    json events = client().MessagesSince(alice(), env().joined_room, since);
    ASSERT_EQ(events.size(), 1u) << events.dump(1);
    EXPECT_EQ(events[0]["type"], "m.room.message");
    EXPECT_EQ(events[0]["sender"], bot_id());
    json content = events[0]["content"];
    if (!c.content.contains("formatted_body")) {
      const std::string header = kBrokenHeart + " <b>FIRING</b>: 1 — since 2024-05-06 07:10 UTC (";
      EXPECT_TRUE(content["formatted_body"].get<std::string>().starts_with(header)) << content.dump();
      content.erase("formatted_body");
      // "(971 d 8 h)" today: the elapsed time in the body's first line becomes "(…)".
      std::string body = content["body"];
      const size_t open = body.find(" UTC ("), close = body.find(')', open);
      if (open != std::string::npos && close != std::string::npos) {
        body.replace(open + 6, close - open - 6, "…");
      }
      content["body"] = body;
    }
    EXPECT_EQ(content, c.content);
  }
  EXPECT_EQ(pelorin->Interrupt()->status, 0);
}

// The kit's rooms the bot has not joined, and its alias: the room it is invited to is joined by
// the sync loop before any alert, and the alert arrives; one by the alias arrives in the room the
// alias names; the room it is not invited to gets nothing, and the forward a clear error.
TEST_F(SynapseTest, RoomsNotJoinedAndAnAlias) {
  auto membership = [&](const std::string& room) {
    Reply r = client().Call("GET", "/_matrix/client/v3/rooms/%21" + room.substr(1) + "/state/m.room.member/" + bot_id(),
                            alice().access_token);
    return r.status == 200 ? r.body.value("membership", "") : std::string();
  };
  const bool invited = membership(env().invited_room) == "invite";
  auto pelorin = StartPelorin();
  ASSERT_TRUE(pelorin);
  // The sync loop joins the rooms alice (of the bot's own server) invites it to, before any alert:
  // the kit's, which an earlier test's pelorin may have joined already, and one invited now.
  const std::string fresh = client().CreateRoom(alice(), RoomOptions().Invite(bot_id()));
  for (const std::string& room : {env().invited_room, fresh}) {
    bool joined = false;
    for (int i = 0; i < 100 && !joined; ++i) {
      joined = membership(room) == "join";
      if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(joined) << room << "\n" << pelorin->Log();
    if (invited || room == fresh) {
      EXPECT_NE(pelorin->Log().find("room " + room + ": joined at the invitation of " +
                                    alice().user_id + "\n"),
                std::string::npos)
          << pelorin->Log();
    }
  }
  ASSERT_EQ(Status(pelorin->Forward(fresh, Alert("alerting", 30))), 200) << pelorin->Log();

  std::string since = client().Position(alice(), env().invited_room);
  ASSERT_EQ(Status(pelorin->Forward(env().invited_room, Alert("alerting", 31))), 200) << pelorin->Log();
  json events = client().MessagesSince(alice(), env().invited_room, since);
  ASSERT_EQ(events.size(), 1u) << events.dump(1);
  EXPECT_EQ(events[0]["sender"], bot_id());
  // Joined already: the post needed no join of its own.
  EXPECT_EQ(pelorin->Log().find("room " + env().invited_room + ": reading its state was refused"),
            std::string::npos)
      << pelorin->Log();

  since = client().Position(alice(), env().joined_room);
  ASSERT_EQ(Status(pelorin->Forward(env().alerts_alias, Alert("alerting", 32))), 200) << pelorin->Log();
  events = client().MessagesSince(alice(), env().joined_room, since);
  ASSERT_EQ(events.size(), 1u) << events.dump(1);
  EXPECT_EQ(events[0]["sender"], bot_id());
  EXPECT_NE(pelorin->Log().find("forwarding to room: " + env().joined_room + "\n"), std::string::npos);

  struct Case {
    std::string name, body;
    int want_status;
  } cases[] = {
      {"legacy", Alert("alerting", 33), 500},
      {"group", AlertmanagerGroup(false), 502},
  };
  since = client().Position(alice(), env().other_room);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pelorin->Forward(env().other_room, c.body);
    ASSERT_EQ(Status(r), c.want_status) << pelorin->Log();
    if (c.want_status == 502) {
      EXPECT_NE(r->body.find("M_FORBIDDEN (HTTP 403)"), std::string::npos) << r->body;
    }
  }
  EXPECT_EQ(client().MessagesSince(alice(), env().other_room, since).size(), 0u);
  EXPECT_NE(pelorin->Log().find("room " + env().other_room + ": reading its state was refused (M_FORBIDDEN) and "
                                "joining it failed: failed to POST /_matrix/client/v3/join/"),
            std::string::npos)
      << pelorin->Log();
  EXPECT_EQ(pelorin->Interrupt()->status, 0);
}

// Every resolve mode answers the alert's own message, for a legacy alert and for a group; each
// pair in a room of its own.
TEST_F(SynapseTest, ResolveModesAnswerTheAlertsMessage) {
  struct Mode {
    std::string mode, type;                   // the answer's event type
    json (*relates_to)(const std::string& id);  // its m.relates_to, null for none
  } modes[] = {
      {"message", "m.room.message", [](const std::string&) { return json(); }},
      {"reply", "m.room.message",
       [](const std::string& id) {
         return json({{"rel_type", "m.reference"}, {"event_id", id}, {"m.in_reply_to", {{"event_id", id}}}});
       }},
      {"reaction", "m.reaction",
       [](const std::string& id) { return json({{"rel_type", "m.annotation"}, {"event_id", id}, {"key", kCheckMark}}); }},
      {"edit", "m.room.message",
       [](const std::string& id) { return json({{"rel_type", "m.replace"}, {"event_id", id}}); }},
  };
  struct Payload {
    std::string name, firing, resolved;
  } payloads[] = {
      {"legacy", Fixture("grafana-legacy-alerting.json"), Fixture("grafana-legacy-ok.json")},
      {"group", AlertmanagerGroup(false), AlertmanagerGroup(true)},
  };
  for (const Mode& m : modes) {
    auto pelorin = StartPelorin({{"VOK_RESOLVE_MODE", m.mode}});
    ASSERT_TRUE(pelorin);
    for (const Payload& p : payloads) {
      SCOPED_TRACE(m.mode + ", " + p.name);
      const std::string room = RoomWithBot();
      const std::string since = client().Position(alice(), room);
      ASSERT_EQ(Status(pelorin->Forward(room, p.firing)), 200) << pelorin->Log();
      ASSERT_EQ(Status(pelorin->Forward(room, p.resolved)), 200) << pelorin->Log();
      json events = client().MessagesSince(alice(), room, since);
      ASSERT_EQ(events.size(), 2u) << events.dump(1);
      const json &alert = events[0], &answer = events[1];
      EXPECT_EQ(alert["sender"], bot_id());
      EXPECT_EQ(answer["sender"], bot_id());
      EXPECT_EQ(answer["type"], m.type);
      const json want = m.relates_to(alert["event_id"]);
      if (want.is_null()) {
        EXPECT_FALSE(answer["content"].contains("m.relates_to")) << answer.dump();
      } else {
        EXPECT_EQ(answer["content"]["m.relates_to"], want);
      }
      const json& bundled = alert["unsigned"]["m.relations"];
      if (m.mode == "reaction") {
        EXPECT_EQ(bundled["m.annotation"]["chunk"],
                  json::array({{{"type", "m.reaction"}, {"key", kCheckMark}, {"count", 1}}}));
      } else if (m.mode == "edit") {
        // Synapse shows the original with the edit's content, and the edit bundled.
        EXPECT_EQ(bundled["m.replace"]["event_id"], answer["event_id"]);
        EXPECT_TRUE(alert["content"]["body"].get<std::string>().starts_with(kGreenHeart)) << alert.dump();
        EXPECT_NE(alert["content"]["body"].get<std::string>().find("RESOLVED"), std::string::npos);
      } else {
        EXPECT_NE(answer["content"]["body"].get<std::string>().find("RESOLVED"), std::string::npos);
      }
    }
    EXPECT_EQ(pelorin->Interrupt()->status, 0);
  }
}

// A loopback proxy in front of the homeserver that, when told to, lets the next event post
// through and cuts its answer short (closing that connection), as a network that fails after
// the homeserver stored the event does. Records the targets of the event posts it forwards.
class AnswerDroppingProxy {
 public:
  explicit AnswerDroppingProxy(const std::string& url) {
    upstream_ = std::stoi(url.substr(url.rfind(':') + 1));
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    threads_.emplace_back([this] { Accept(); });
  }
  ~AnswerDroppingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void DropNextSendAnswer() { drop_ = true; }
  std::vector<std::string> SendTargets() {
    std::lock_guard lock(mu_);
    return sends_;
  }

 private:
  struct Link {
    int client, server;
    std::atomic<bool> sending{false};  // the latest request on it is an event post
  };

  void Accept() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      auto link = std::make_shared<Link>();
      link->client = client;
      link->server = server;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(client);
        ::close(server);
        return;
      }
      fds_.push_back(client);
      fds_.push_back(server);
      threads_.emplace_back([this, link] { Pump(*link, true); });
      threads_.emplace_back([this, link] { Pump(*link, false); });
    }
  }

  // One direction of a link until either end closes; then both are shut.
  void Pump(Link& link, bool toServer) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(toServer ? link.client : link.server, buf, sizeof buf);
      if (n <= 0) break;
      std::string_view bytes(buf, static_cast<size_t>(n));
      if (toServer && bytes.size() > 4 && bytes.find(" HTTP/1.1\r\n") != std::string_view::npos &&
          bytes.find(' ') < 8) {  // a request's head begins here
        std::string_view target = bytes.substr(bytes.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        link.sending = bytes.starts_with("PUT ") && target.find("/send/") != std::string_view::npos;
        if (link.sending) {
          std::lock_guard lock(mu_);
          sends_.emplace_back(target);
        }
      }
      if (!toServer && link.sending && drop_.exchange(false)) {
        // The answer's first bytes only: a connection closed before any byte of an answer
        // would have libcurl send the request once more by itself.
        (void)::write(link.client, buf, std::min<size_t>(static_cast<size_t>(n), 12));
        break;
      }
      if (::write(toServer ? link.server : link.client, buf, static_cast<size_t>(n)) != n) break;
    }
    ::shutdown(link.client, SHUT_RDWR);
    ::shutdown(link.server, SHUT_RDWR);
  }

  int upstream_ = 0, listener_ = -1, port_ = 0;
  std::atomic<bool> drop_{false};
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::string> sends_;
  std::vector<std::thread> threads_;
};

// A group's root and then its resolve's reply are stored by Synapse while their answers are
// lost on the way back: pelorin answers the sender an error, and the sender's retry posts under
// the same transaction ID, which Synapse answers with the stored event. The room holds one root
// and one reply.
TEST_F(SynapseTest, ARetryAfterALostAnswerPostsNothingTwice) {
  AnswerDroppingProxy proxy(env().url);
  auto pelorin = StartPelorin({{"VOK_RESOLVE_MODE", "reply"}}, proxy.url());
  ASSERT_TRUE(pelorin);
  const std::string room = RoomWithBot();
  const std::string since = client().Position(alice(), room);
  for (bool resolved : {false, true}) {
    SCOPED_TRACE(resolved);
    const std::string body = AlertmanagerGroup(resolved);
    proxy.DropNextSendAnswer();
    EXPECT_GE(Status(pelorin->Forward(room, body)), 500) << pelorin->Log();
    ASSERT_EQ(Status(pelorin->Forward(room, body)), 200) << pelorin->Log();
  }
  json events = client().MessagesSince(alice(), room, since);
  ASSERT_EQ(events.size(), 2u) << events.dump(1);
  EXPECT_FALSE(events[0]["content"].contains("m.relates_to"));
  EXPECT_EQ(events[1]["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], events[0]["event_id"]);
  // Each post went twice, under one transaction ID.
  const std::vector<std::string> sends = proxy.SendTargets();
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[0], sends[1]);
  EXPECT_EQ(sends[2], sends[3]);
  EXPECT_NE(sends[0], sends[2]);
  EXPECT_EQ(pelorin->Interrupt()->status, 0);
}

// Alerts whose rendering would pass Synapse's 65,536 bytes per event (which it refuses with 413
// M_TOO_LARGE) are cut to fit, also for the resolves that repeat the whole message.
TEST_F(SynapseTest, OversizeAlertsAreCutToFit) {
  struct Case {
    std::string name, mode, firing, resolved;
  } cases[] = {
      {"legacy", "message", HugeLegacy("alerting"), HugeLegacy("ok")},
      {"legacy", "edit", HugeLegacy("alerting"), HugeLegacy("ok")},
      {"group", "reply", HugeGroup(false), HugeGroup(true)},
      {"group", "edit", HugeGroup(false), HugeGroup(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", " + c.mode);
    ASSERT_GT(c.firing.size(), 100000u);
    auto pelorin = StartPelorin({{"VOK_RESOLVE_MODE", c.mode}});
    ASSERT_TRUE(pelorin);
    const std::string room = RoomWithBot();
    const std::string since = client().Position(alice(), room);
    EXPECT_EQ(Status(pelorin->Forward(room, c.firing)), 200);
    EXPECT_EQ(Status(pelorin->Forward(room, c.resolved)), 200);
    EXPECT_EQ(pelorin->Interrupt()->status, 0);
    EXPECT_EQ(pelorin->Log().find("M_TOO_LARGE"), std::string::npos) << pelorin->Log();
    EXPECT_EQ(pelorin->Log().find("HTTP 413"), std::string::npos);
    json events = client().MessagesSince(alice(), room, since);
    ASSERT_EQ(events.size(), 2u);
    const json &alert = events[0]["content"], &answer = events[1]["content"];
    EXPECT_NE(alert["body"].get<std::string>().find(" more"), std::string::npos);
    EXPECT_TRUE(alert["formatted_body"].get<std::string>().ends_with(" more</p>"));
    if (c.mode == "message") {
      EXPECT_TRUE(answer["body"].get<std::string>().starts_with(kGreenHeart));
      EXPECT_NE(answer["body"].get<std::string>().find(" more"), std::string::npos);
    } else if (c.mode == "edit") {
      EXPECT_EQ(answer["m.relates_to"]["event_id"], events[0]["event_id"]);
      EXPECT_TRUE(answer["m.new_content"]["body"].get<std::string>().starts_with(kGreenHeart));
      EXPECT_NE(answer["m.new_content"]["body"].get<std::string>().find(" more"), std::string::npos);
    } else {
      EXPECT_EQ(answer["m.relates_to"]["m.in_reply_to"]["event_id"], events[0]["event_id"]);
      EXPECT_TRUE(answer["body"].get<std::string>().starts_with(kGreenHeart + " RESOLVED")) << answer.dump();
    }
  }
}

// Synapse's default message rate limit (a burst of 10, then one every 5 s): 15 alerts at once
// are all answered 200 and each arrives once, the refused posts sent again under their first
// transaction ID.
TEST_F(SynapseTest, BurstUnderTheDefaultRateLimitArrivesOnceEach) {
  MatrixClient limited(env().ratelimited_url);
  MatrixUser admin = limited.Login(env().admin_user, env().admin_password);
  const std::string room = env().ratelimited_room;
  const std::string since = limited.Position(admin, room);
  auto pelorin = StartPelorin({{"VOK_MATRIX_RETRY_SECONDS", "120"}}, env().ratelimited_url);
  ASSERT_TRUE(pelorin);
  constexpr int kAlerts = 15;
  std::vector<std::future<int>> answers;
  for (int rule = 1; rule <= kAlerts; ++rule)
    answers.push_back(std::async(std::launch::async,
                                 [&, rule] { return Status(pelorin->Forward(room, Alert("alerting", rule), 150000)); }));
  std::vector<int> statuses;
  for (auto& a : answers) statuses.push_back(a.get());
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kAlerts) << pelorin->Log();
  EXPECT_EQ(pelorin->Interrupt()->status, 0);
  EXPECT_GT(Count(pelorin->Log(), "resending to room " + room + " in "), 0u) << pelorin->Log();

  json events = limited.MessagesSince(admin, room, since);
  limited.Logout(admin);
  std::multiset<std::string> rules;
  for (const json& e : events) {
    EXPECT_EQ(e["sender"], bot_id());
    const std::string body = e["content"]["body"];
    size_t at = body.find("burst ");
    ASSERT_NE(at, std::string::npos) << body;
    rules.insert(body.substr(at, body.find_first_not_of("0123456789", at + 6) - at));
  }
  std::multiset<std::string> want;
  for (int rule = 1; rule <= kAlerts; ++rule) want.insert("burst " + std::to_string(rule));
  EXPECT_EQ(rules, want);  // every alert, none twice
}

// Access tokens that expire every few seconds (refreshable_access_token_lifetime): a stream of
// alerts across several expiries has no failed forward. With a SQLite store the session is kept:
// the restart, its tokens expired by then, refreshes them and continues the same device, and
// neither stop deletes it.
TEST_F(SynapseTest, ExpiringAccessTokensAreRefreshedAndKeptAcrossARestart) {
  MatrixClient hs(env().refresh_url);
  MatrixUser admin = hs.Login(env().admin_user, env().admin_password);
  const auto lifetime = std::chrono::seconds(std::stoi(env().refresh_lifetime));
  // The instance does expire them: a login that asks for a refresh token is told when.
  Reply probe = hs.Call("POST", "/_matrix/client/v3/login", "",
                        {{"type", "m.login.password"},
                         {"identifier", {{"type", "m.id.user"}, {"user", env().bot_user}}},
                         {"password", env().bot_password},
                         {"refresh_token", true}});
  ASSERT_EQ(probe.status, 200) << probe.body.dump();
  const long expires_in_ms = probe.body.value("expires_in_ms", 0L);  // what is left of it
  EXPECT_GT(expires_in_ms, 0);
  EXPECT_LE(expires_in_ms, std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count());
  hs.Call("POST", "/_matrix/client/v3/logout", probe.body["access_token"], json::object());

  auto ids = [&] {
    std::set<std::string> out;
    for (const json& d : hs.Devices(admin, bot_id())) out.insert(d["device_id"].get<std::string>());
    return out;
  };
  const std::set<std::string> before = ids();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pelorin-synapse-keep-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::map<std::string, std::string> kept = {
      {"VOK_STATE_URL", (dir / "state.db").string()}, {"VOK_STATE_SECRET", "synapse-test-secret"}};
  const std::string room = env().refresh_room;
  const std::string since = hs.Position(admin, room);

  auto pelorin = StartPelorin(kept, env().refresh_url);
  ASSERT_TRUE(pelorin);
  std::set<std::string> device = ids();
  for (const std::string& id : before) device.erase(id);
  ASSERT_EQ(device.size(), 1u);
  int posted = 0, failed = 0;
  const auto until = std::chrono::steady_clock::now() + 4 * lifetime;
  while (std::chrono::steady_clock::now() < until) {
    ++posted;
    if (Status(pelorin->Forward(room, Alert("alerting", 400 + posted))) != 200) ++failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(failed, 0) << pelorin->Log();
  EXPECT_EQ(pelorin->Interrupt()->status, 0);
  EXPECT_EQ(pelorin->Log().find("refreshing the matrix access token failed"), std::string::npos)
      << pelorin->Log();
  EXPECT_EQ(ids().count(*device.begin()), 1u) << "a kept session is not logged out";

  std::this_thread::sleep_for(lifetime);  // the kept access token expires meanwhile
  auto again = StartPelorin(kept, env().refresh_url);
  ASSERT_TRUE(again);
  EXPECT_NE(again->Log().find("continuing the kept matrix session of " + bot_id() + " on device " +
                              *device.begin() + "\n"),
            std::string::npos)
      << again->Log();
  ++posted;
  EXPECT_EQ(Status(again->Forward(room, Alert("alerting", 400 + posted))), 200) << again->Log();
  EXPECT_EQ(again->Interrupt()->status, 0);
  std::set<std::string> after = ids();
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.count(*device.begin()), 1u);

  int arrived = 0;
  for (const json& e : hs.MessagesSince(admin, room, since)) arrived += e["sender"] == bot_id();
  EXPECT_EQ(arrived, posted);
  // The device kept for the test goes with it.
  EXPECT_EQ(hs.Call("DELETE", "/_synapse/admin/v2/users/" + bot_id() + "/devices/" + *device.begin(),
                    admin.access_token)
                .status,
            200);
  hs.Logout(admin);
  std::filesystem::remove_all(dir);
}


// The kit's encrypted room (the bot invited): with a SQLite store and the secret, pelorin's
// device is made, cross-signed through Synapse's user-interactive auth, and sends the room key
// to alice's libolm test device, which decrypts the alert; Synapse holds it only encrypted.
TEST_F(SynapseTest, AlertsIntoTheEncryptedRoomAreEncryptedForTheMembersDevices) {
  TestDevice device(alice().user_id, alice().device_id);
  ASSERT_EQ(client()
                .Call("POST", "/_matrix/client/v3/keys/upload", alice().access_token,
                      {{"device_keys", device.DeviceKeys()},
                       {"one_time_keys", device.SignedOneTimeKeys(5)}})
                .status,
            200);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pelorin-synapse-e2ee-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string room = env().encrypted_room;
  auto pelorin = StartPelorin(
      {{"VOK_STATE_URL", (dir / "state.db").string()}, {"VOK_STATE_SECRET", "synapse-e2ee-secret"}});
  ASSERT_TRUE(pelorin);
  EXPECT_NE(pelorin->Log().find("e2ee: device "), std::string::npos) << pelorin->Log();  // signed
  ASSERT_EQ(Status(pelorin->Forward(room, Alert("alerting", 700))), 200) << pelorin->Log();

  // The bot's device as alice sees it: signed by the bot's self-signing key, which its master
  // key signed.
  Reply keys = client().Call("POST", "/_matrix/client/v3/keys/query", alice().access_token,
                             {{"device_keys", {{bot_id(), json::array()}}}});
  ASSERT_EQ(keys.status, 200);
  const json& ssk = keys.body["self_signing_keys"][bot_id()];
  ASSERT_TRUE(ssk.is_object()) << keys.body.dump();
  const std::string ssk_public = ssk["keys"].begin()->get<std::string>();
  std::map<std::string, std::string> signing;  // curve25519 -> ed25519 of the bot's devices
  bool signed_device = false;
  for (const auto& [id, d] : keys.body["device_keys"][bot_id()].items()) {
    signing[d["keys"].value("curve25519:" + id, "")] = d["keys"].value("ed25519:" + id, "");
    signed_device = signed_device ||
                    TestDevice::VerifySignature(d, bot_id(), "ed25519:" + ssk_public, ssk_public) == "";
  }
  EXPECT_TRUE(signed_device) << keys.body.dump();

  Reply sync = client().Call("GET", "/_matrix/client/v3/sync?timeout=0", alice().access_token);
  ASSERT_EQ(sync.status, 200);
  size_t keys_received = 0;
  for (const json& e : sync.body["to_device"]["events"]) {
    if (e["sender"] != bot_id()) continue;
    Received r = device.ReceiveToDevice(bot_id(), signing[e["content"]["sender_key"]], e["content"].dump());
    EXPECT_TRUE(r) << r.error;
    ++keys_received;
  }
  EXPECT_EQ(keys_received, 1u);
  size_t read = 0;
  for (const json& e : sync.body["rooms"]["join"][room]["timeline"]["events"]) {
    if (e["sender"] != bot_id() || e["type"] == "m.room.member") continue;
    ASSERT_EQ(e["type"], "m.room.encrypted") << e.dump();
    Received r = device.DecryptRoomEvent(room, e["content"].dump());
    ASSERT_TRUE(r) << r.error;
    EXPECT_NE(r.payload["content"]["body"].get<std::string>().find("ALERT"), std::string::npos);
    ++read;
  }
  EXPECT_EQ(read, 1u) << sync.body["rooms"]["join"][room].dump();
  EXPECT_EQ(pelorin->Interrupt()->status, 0);
  // The device kept for the test goes with it.
  const std::string log = pelorin->Log();
  const size_t at = log.find("e2ee: on (");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t from = log.find("device ", at) + 7;
  const std::string id = log.substr(from, log.find(',', from) - from);
  EXPECT_EQ(client()
                .Call("DELETE", "/_synapse/admin/v2/users/" + bot_id() + "/devices/" + id,
                      alice().access_token)
                .status,
            200);
  std::filesystem::remove_all(dir);
}

// An independent client, Debian's matrix-nio on libolm, as alice on Synapse: it makes an encrypted
// room and invites the bot, pelorin is sent an alert and its resolve, and alice's client decrypts
// both from the room key pelorin's device sent hers; Synapse holds the bot's messages encrypted.
TEST_F(SynapseTest, AnIndependentClientReadsTheAlerts) {
  if (std::system("/usr/bin/python3 -c 'import nio, olm' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-matrix-nio or python3-olm not installed";
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pelorin-synapse-nio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "nio");
  auto pelorin = StartPelorin(
      {{"VOK_STATE_URL", (dir / "state.db").string()}, {"VOK_STATE_SECRET", "synapse-nio-secret"}});
  ASSERT_TRUE(pelorin);
  Process nio({"/usr/bin/python3", PELORIN_SOURCE_DIR "/tests/e2e/nio_member.py", env().url,
                  "http://127.0.0.1:" + std::to_string(pelorin->port()), (dir / "nio").string(),
                  alice().user_id, env().admin_password, bot_id()});
  auto exit = nio.Wait(std::chrono::seconds(90));
  ASSERT_TRUE(exit) << "the client did not finish: " << nio.Out() << nio.Err();
  EXPECT_EQ(exit->status, 0) << nio.Out() << nio.Err() << pelorin->Log();
  const std::string out = nio.Out();
  ASSERT_EQ(out.rfind("room ", 0), 0u) << out;
  const std::string room = out.substr(5, out.find('\n') - 5);
  Reply messages = client().Call("GET", "/_matrix/client/v3/rooms/" + room + "/messages?dir=b&limit=100",
                                 alice().access_token);
  ASSERT_EQ(messages.status, 200);
  size_t from_bot = 0;
  for (const json& e : messages.body["chunk"]) {
    if (e["sender"] != bot_id() || e["type"] == "m.room.member") continue;
    EXPECT_EQ(e["type"], "m.room.encrypted") << e.dump();
    ++from_bot;
  }
  EXPECT_EQ(from_bot, 2u) << messages.body.dump();
  EXPECT_EQ(pelorin->Interrupt()->status, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelorin::testing
