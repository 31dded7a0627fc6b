// Sender retries never duplicate a message: senders that retry like Alertmanager (5xx and no
// answer again, after a back-off) post the notifications of several groups at once while the
// store goes away and comes back; whatever was posted before a failed filing is posted again
// under the same transaction ID, so the room holds each distinct notification's messages once;
// and across a restart, once the session (the device) is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "state/support.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

constexpr int kGroups = 16;
constexpr int kCycles = 3;  // each: a, then a and b, then a, b and c firing, then all resolved
constexpr int kSteps = 4;

// Group `g`'s notification at `step` of a cycle, as Alertmanager sends it. Every cycle sends the
// same bodies: a re-fire after a resolve must still post a new root.
std::string GroupBody(int g, int step, const std::string& startsAt) {
  const std::string name = "Dup" + std::to_string(g);
  const bool resolved = step == 3;
  const int alerts = resolved ? 3 : step + 1;
  json body = {{"version", "4"},
               {"groupKey", "{}:{alertname=\"" + name + "\"}"},
               {"status", resolved ? "resolved" : "firing"},
               {"receiver", "matrix"},
               {"groupLabels", {{"alertname", name}}},
               {"commonLabels", {{"alertname", name}}},
               {"commonAnnotations", json::object()},
               {"externalURL", "http://alertmanager.example.org:9093"},
               {"truncatedAlerts", 0},
               {"alerts", json::array()}};
  for (int i = 0; i < alerts; ++i) {
    const std::string instance(1, static_cast<char>('a' + i));
    body["alerts"].push_back({{"status", resolved ? "resolved" : "firing"},
                              {"labels", {{"alertname", name}, {"instance", instance}}},
                              {"annotations", {{"summary", instance + " is down"}}},
                              {"startsAt", startsAt},
                              {"endsAt", resolved ? "2020-01-01T00:00:00Z" : "0001-01-01T00:00:00Z"},
                              {"generatorURL", "http://prometheus.example.org/graph"},
                              {"fingerprint", name + "-" + instance}});
  }
  return body.dump();
}

// RFC 3339, two days ago: the root's "(2 d …)" does not change while the test runs, so a
// resend's rendering is the first one's.
std::string TwoDaysAgo() {
  std::time_t t = std::time(nullptr) - 2 * 86400;
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return out;
}

struct Outage {
  std::function<void()> begin, end;
};

// kGroups senders, one per group, each sending its notifications in order and each one until it
// is answered 200, retrying 5xx and no answer after 50 ms doubling up to 400 ms; the store goes
// away once a third of the notifications are done and comes back a second after the first
// refusals. Then: every notification was answered 200, some only after retries; each cycle of
// each group left one root, two thread replies ("new" b, "new" c) and one answer on it; and
// some retries carried a transaction ID the homeserver had already stored (a post that landed
// before its filing failed).
void RetriesAcrossAnOutage(Env env, const Outage& outage) {
  DevHomeserver hs({"--random-delay-ms", "40"});
  env["VOK_RESOLVE_MODE"] = "reply";
  env["VOK_GROUP_REMINDERS"] = "off";
  Service s(hs, env);
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  const std::string startsAt = TwoDaysAgo();
  const std::string room = "!dup";

  std::atomic<int> done{0}, refused{0}, gaveUp{0}, other{0};
  std::vector<std::thread> senders;
  for (int g = 0; g < kGroups; ++g) {
    senders.emplace_back([&, g] {
      Forwarder f(s.port());
      for (int n = 0; n < kCycles * kSteps; ++n) {
        const std::string body = GroupBody(g, n % kSteps, startsAt);
        auto wait = std::chrono::milliseconds(50);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (;;) {
          int status = f.Post(body, room);
          if (status == 200) break;
          if (status != 0 && status < 500) {
            ++other;
            return;
          }
          ++refused;
          if (std::chrono::steady_clock::now() > deadline) {
            ++gaveUp;
            return;
          }
          std::this_thread::sleep_for(wait);
          wait = std::min(wait * 2, std::chrono::milliseconds(400));
        }
        ++done;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  auto waitFor = [](const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  };
  const int total = kGroups * kCycles * kSteps;
  EXPECT_TRUE(waitFor([&] { return done >= total / 3; }, std::chrono::seconds(60)));
  const int before = refused;
  outage.begin();
  EXPECT_TRUE(waitFor([&] { return refused >= before + kGroups; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  outage.end();
  for (std::thread& t : senders) t.join();

  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(gaveUp.load(), 0);
  EXPECT_EQ(done.load(), total);
  EXPECT_GE(refused.load(), kGroups);

  // Posts made again under a transaction ID already stored: the homeserver answered with the
  // first event and stored nothing.
  std::map<std::string, int> txns;
  for (const json& send : hs.Sends()) ++txns[send["txn"].get<std::string>()];
  int again = 0;
  for (const auto& [txn, n] : txns) again += n - 1;
  EXPECT_GT(again, 0) << "no post was made again: the outage came between no post and its filing";

  // The room, by group: roots (no relation), and what relates to each root.
  std::map<std::string, int> rootsOfGroup;
  std::map<std::string, std::string> groupOfRoot;
  std::map<std::string, int> threadReplies, answers;
  int unrelated = 0;
  const json events = s.Events(room);
  for (const json& e : events) {
    const json& c = e["content"];
    if (!c.contains("m.relates_to")) {
      const std::string body = c["body"];
      std::string group;
      for (int g = 0; g < kGroups; ++g) {
        if (body.find("alertname=Dup" + std::to_string(g) + "\n") != std::string::npos) {
          group = "Dup" + std::to_string(g);
        }
      }
      if (group.empty()) {
        ++unrelated;
        continue;
      }
      ++rootsOfGroup[group];
      groupOfRoot[e["event_id"]] = group;
      continue;
    }
    const json& rel = c["m.relates_to"];
    if (rel.value("rel_type", "") == "m.thread") {
      ++threadReplies[rel["event_id"].get<std::string>()];
    } else if (rel.value("rel_type", "") == "m.reference") {
      ++answers[rel["m.in_reply_to"]["event_id"].get<std::string>()];
    }
  }
  EXPECT_EQ(unrelated, 0);
  for (int g = 0; g < kGroups; ++g) {
    EXPECT_EQ(rootsOfGroup["Dup" + std::to_string(g)], kCycles) << "group Dup" << g;
  }
  for (const auto& [root, group] : groupOfRoot) {
    EXPECT_EQ(threadReplies[root], 2) << group << " root " << root;
    EXPECT_EQ(answers[root], 1) << group << " root " << root;
  }
  size_t replies = 0, answered = 0;
  for (const auto& [root, n] : threadReplies) replies += static_cast<size_t>(n);
  for (const auto& [root, n] : answers) answered += static_cast<size_t>(n);
  EXPECT_EQ(replies, 2u * kGroups * kCycles);  // none to anything but a root
  EXPECT_EQ(answered, 1u * kGroups * kCycles);
  EXPECT_EQ(s.Interrupt()->status, 0);
}

TEST(SenderRetries, PostgresStoppedAndStartedUnderLoad) {
  Postgres pg;
  RetriesAcrossAnOutage({{"VOK_STATE_URL", pg.Url()}}, {[&] { pg.Stop(); }, [&] { pg.Start(); }});
}

// The SQLite file taken away with its log under the running pelorin (its batches are answered
// 500 while no file is there) and put back, log first, as an administrator moving the database
// would: what was committed is all there again.
TEST(SenderRetries, SqliteFileAwayAndBackUnderLoad) {
  TempDir dir;
  const std::string path = dir.path() + "/state.db", away = dir.path() + "/away.db";
  auto move = [](const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) ADD_FAILURE() << "rename " << from;
  };
  RetriesAcrossAnOutage({{"VOK_STATE_URL", path}},
                        {[&] {
                           move(path, away);
                           move(path + "-wal", away + "-wal");
                         },
                         [&] {
                           move(away + "-wal", path + "-wal");
                           move(away, path);
                         }});
}

// Across a restart with the session kept (SQLite and VOK_STATE_SECRET: the same device): the
// homeserver stores a post but holds its answer back, pelorin is killed meanwhile, so the entry
// is never filed; started again, it gets the sender's retry and posts under the same transaction
// ID. For the root, then for an update (an edit, then a reply in the thread): the room holds one
// root, one edit and one thread reply.
TEST(SenderRetries, AcrossARestartWithTheSessionKept) {
  DevHomeserver hs;
  TempDir dir;
  const Env env{{"VOK_STATE_URL", dir.path() + "/state.db"},
                {"VOK_STATE_SECRET", "sender-retries-test-secret"},
                {"VOK_GROUP_REMINDERS", "off"}};
  const std::string startsAt = TwoDaysAgo();
  std::set<std::string> devices;
  for (int step : {0, 1}) {  // a firing; a and b firing
    SCOPED_TRACE(step);
    const std::string body = GroupBody(0, step, startsAt);
    const size_t before = hs.Events().value("!k", json::array()).size();
    // The next post is stored at once and answered 5 s later.
    hs.Script({{"method", "PUT"}, {"path", "/_matrix/client/r0/rooms/%21k/send/"}, {"status", 200},
               {"body", ""}, {"delay_ms", 5000}, {"times", 1}});
    {
      Service killed(hs, env);
      ASSERT_TRUE(killed.WaitReady()) << killed.Log();
      std::thread sender([&] { killed.Request("POST", "/api/v0/forward?roomId=%21k", body, "", 20000); });
      bool stored = false;
      for (int i = 0; i < 1000 && !stored; ++i) {
        stored = hs.Events().value("!k", json::array()).size() > before;
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(stored);
      killed.process().Signal(SIGKILL);
      sender.join();
    }
    Service again(hs, env);
    ASSERT_TRUE(again.WaitReady()) << again.Log();
    EXPECT_EQ(again.Request("POST", "/api/v0/forward?roomId=%21k", body)->status, 200) << again.Log();
    EXPECT_EQ(again.Interrupt()->status, 0);
  }
  int roots = 0, edits = 0, thread = 0;
  const json events = hs.Events()["!k"];
  for (const json& e : events) {
    const json& c = e["content"];
    const std::string rel = c.contains("m.relates_to") ? c["m.relates_to"].value("rel_type", "") : "";
    roots += rel.empty();
    edits += rel == "m.replace";
    thread += rel == "m.thread";
  }
  EXPECT_EQ(roots, 1);
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(thread, 1);
  // The root and the edit were each sent twice under one ID, from one device.
  std::map<std::string, int> txns;
  for (const json& send : hs.Sends()) {
    if (send["target"].get<std::string>().find("/rooms/%21k/") != std::string::npos) {
      ++txns[send["txn"].get<std::string>()];
    }
  }
  int twice = 0;
  for (const auto& [txn, n] : txns) twice += n == 2;
  EXPECT_EQ(twice, 2);
  EXPECT_EQ(hs.Stats()["logins"], 1);  // the session was kept: one device
}

}  // namespace
}  // namespace pelorin::testing
