// An alert storm against the real binary: 64 client threads send forwards with a mix of rules,
// states and rooms while others scrape /metrics, and the development homeserver answers posts
// after random short delays and fails some of them. Afterwards every count must add up.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

std::map<std::string, long> ParsePage(const std::string& page) {
  std::map<std::string, long> samples;
  size_t pos = 0;
  while (pos < page.size()) {
    size_t end = page.find('\n', pos);
    std::string line = page.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.rfind(' ');
    samples[line.substr(0, sp)] = std::stol(line.substr(sp + 1));
  }
  return samples;
}

TEST(Stress, AlertStormKeepsEveryCount) {
  constexpr int kClients = 64;
  constexpr int kPerClient = 80;
  const char* kStates[] = {"alerting", "ok", "no_data", "pending"};
  Service s(Env{{"VOK_RESOLVE_MODE", "reaction"}}, {}, true, nullptr,
            {"--random-delay-ms", "4", "--fail-percent", "10"});
  ASSERT_TRUE(s.WaitReady()) << s.Log();

  std::mutex mu;
  std::map<std::string, long> sent_states;
  long ok = 0, failed = 0, other = 0;
  std::atomic<bool> done{false};
  std::atomic<long> pages{0};
  std::atomic<long> inconsistent_pages{0};

  std::vector<std::thread> scrapers;
  for (int i = 0; i < 4; ++i) {
    scrapers.emplace_back([&] {
      TcpClient c(s.port());
      while (!done) {
        c.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        auto r = c.Read();
        if (!r) break;
        auto m = ParsePage(r->body);
        if (m["vok_forwards{result=\"total\"}"] != m["vok_alerts{state=\"total\"}"] || m["vok_up"] != 1)
          ++inconsistent_pages;
        ++pages;
      }
    });
  }
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      TcpClient c(s.port());
      std::map<std::string, long> my_states;
      long my_ok = 0, my_failed = 0, my_other = 0;
      for (int i = 0; i < kPerClient; ++i) {
        std::string state = kStates[rng() % 4];
        int rule = static_cast<int>(rng() % 16);
        std::string room = "!room" + std::to_string(rng() % 4) + ":x";
        std::string body = R"({"state":")" + state + R"(","ruleId":)" + std::to_string(rule) +
                           R"(,"ruleName":"r","evalMatches":[{"value":)" + std::to_string(i) + "}]}";
        c.Send("POST /api/v0/forward?roomId=" + room + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        auto r = c.Read(30000);
        if (!r) {
          ++my_other;
          break;
        }
        ++my_states[state];
        if (r->status == 200) ++my_ok;
        else if (r->status == 500) ++my_failed;
        else ++my_other;
      }
      std::lock_guard lock(mu);
      for (auto& [k, v] : my_states) sent_states[k] += v;
      ok += my_ok;
      failed += my_failed;
      other += my_other;
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  for (auto& t : scrapers) t.join();

  EXPECT_EQ(other, 0);
  EXPECT_EQ(ok + failed, kClients * kPerClient);
  EXPECT_GT(failed, 0);  // the injected failures did happen
  EXPECT_GT(pages, 0);
  EXPECT_EQ(inconsistent_pages, 0);

  auto page = s.Request("GET", "/metrics");
  ASSERT_TRUE(page);
  auto m = ParsePage(page->body);
  EXPECT_EQ(m["vok_forwards{result=\"total\"}"], kClients * kPerClient);
  EXPECT_EQ(m["vok_forwards{result=\"success\"}"], ok);
  EXPECT_EQ(m["vok_forwards{result=\"error\"}"], failed);
  EXPECT_EQ(m["vok_alerts{state=\"alerting\"}"], sent_states["alerting"]);
  EXPECT_EQ(m["vok_alerts{state=\"ok\"}"], sent_states["ok"]);
  EXPECT_EQ(m["vok_alerts{state=\"no_data\"}"], sent_states["no_data"]);
  EXPECT_EQ(m["vok_alerts{state=\"other\"}"], sent_states["pending"]);

  // One stored event per successful forward; no message got two reactions.
  json events = s.homeserver().Events();
  long stored = 0;
  std::set<std::string> messages, reacted;
  for (auto& [room, list] : events.items()) {
    for (auto& e : list) {
      ++stored;
      if (e["type"] == "m.room.message") messages.insert(e["event_id"]);
    }
  }
  for (auto& [room, list] : events.items()) {
    for (auto& e : list) {
      if (e["type"] != "m.reaction") continue;
      std::string target = e["content"]["m.relates_to"]["event_id"];
      EXPECT_TRUE(reacted.insert(target).second) << "two reactions on " << target;
      EXPECT_TRUE(messages.count(target)) << target;
    }
  }
  EXPECT_EQ(stored, ok);
  EXPECT_GT(reacted.size(), 0u);

  auto exit = s.Interrupt();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << s.Log().substr(0, 2000);
}

}  // namespace
}  // namespace pelorin::testing
