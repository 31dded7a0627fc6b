// The group lifecycle against a real Prometheus Alertmanager: the test starts it on free loopback
// ports with its own configuration and data folder (group_wait 1 s, group_interval 3 s,
// repeat_interval 10 s, no cluster), posts alerts to its API and watches the room at the
// development homeserver, in each resolve mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;
constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";

// With milliseconds: a start truncated to the second could pass for one older than group_wait.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms));
  return std::string(out) + frac;
}

class Alertmanager {
 public:
  explicit Alertmanager(int pelorinPort) {
    char dir[] = "/tmp/pelorin-am-XXXXXX";
    dir_ = ::mkdtemp(dir);
    std::ofstream(dir_ + "/alertmanager.yml")
        << "route:\n  receiver: pelorin\n  group_by: ['alertname']\n  group_wait: 1s\n"
           "  group_interval: 3s\n  repeat_interval: 10s\nreceivers:\n  - name: pelorin\n"
           "    webhook_configs:\n      - url: 'http://127.0.0.1:"
        << pelorinPort << "/api/v0/forward?roomId=!am'\n        send_resolved: true\n";
    // No cluster: its gossip port would be one more to find free.
    ready_ = StartOnFreePort(
        [&](int port) -> Process& {
          port_ = port;
          process_ = std::make_unique<Process>(std::vector<std::string>{
              kAlertmanager, "--config.file=" + dir_ + "/alertmanager.yml",
              "--storage.path=" + dir_ + "/data",
              "--web.listen-address=127.0.0.1:" + std::to_string(port_),
              "--cluster.listen-address="});
          return *process_;
        },
        [&] { return process_->WaitForErr("Listening"); });
  }
  ~Alertmanager() {
    process_->Signal(SIGTERM);
    process_->Wait();
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  Process& process() { return *process_; }

  // Posts the alerts of group "Disk" for `hosts`: firing ones without an end, the others ended now.
  // Every alert starts at the first post: Alertmanager sends a new group at once, without its
  // group_wait, when an alert of it started longer ago than that, and the first notification
  // would then hold whichever alerts of the post it had taken in by then.
  long Post(const std::vector<std::pair<std::string, bool>>& hosts) {
    json alerts = json::array();
    const auto now = std::chrono::system_clock::now();
    if (since_ == std::chrono::system_clock::time_point()) since_ = now;
    for (const auto& [host, firing] : hosts) {
      json a = {{"labels", {{"alertname", "Disk"}, {"host", host}, {"severity", "page"}}},
                {"annotations", {{"summary", "/var on " + host + " is almost full"}}},
                {"startsAt", Rfc3339(since_)}};
      if (host == "c") a["labels"]["matrix_mentions"] = "@oncall:example.org";
      if (!firing) a["endsAt"] = Rfc3339(now - std::chrono::seconds(1));
      alerts.push_back(a);
    }
    long status = 0;
    DevHomeserver::Fetch("POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/v2/alerts",
                         alerts.dump(), &status, {"Content-Type: application/json"});
    return status;
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::chrono::system_clock::time_point since_;  // when the alerts started: at the first post
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

// What an event is to the group's root: "root", "edit", "thread", "reply", "reaction", "message".
std::string Kind(const json& e, const std::string& root) {
  const json& c = e["content"];
  if (e["type"] == "m.reaction") return "reaction";
  if (!c.contains("m.relates_to")) return e["event_id"] == root ? "root" : "message";
  const std::string rel = c["m.relates_to"].value("rel_type", "");
  if (rel == "m.replace") return "edit";
  if (rel == "m.thread") return "thread";
  return "reply";
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

class AlertmanagerLifecycle : public ::testing::TestWithParam<std::string> {};

TEST_P(AlertmanagerLifecycle, OneRootPerGroupRepliesOnChangeAndTheResolveOnTheRoot) {
  if (::access(kAlertmanager, X_OK) != 0) GTEST_SKIP() << kAlertmanager << " is not installed";
  const std::string mode = GetParam();
  Service s(Env{{"VOK_RESOLVE_MODE", mode}, {"VOK_GROUP_REMINDER_SECONDS", "5"}});
  ASSERT_TRUE(s.WaitReady());
  Alertmanager am(s.port());
  ASSERT_TRUE(am.ready()) << am.process().Err();
  std::string root;
  auto kinds = [&] {
    std::vector<std::string> out;
    json events = s.Events("!am");
    if (root.empty() && !events.empty()) root = events[0]["event_id"];
    for (const json& e : events) out.push_back(Kind(e, root));
    return out;
  };
  auto bodies = [&](const std::string& kind) {
    std::vector<std::string> out;
    for (const json& e : s.Events("!am")) {
      if (Kind(e, root) == kind) out.push_back(e["content"]["body"]);
    }
    return out;
  };
  auto threadCount = [&] { return bodies("thread").size(); };
  const std::chrono::seconds wait(20);

  // Two fire: one root.
  ASSERT_EQ(am.Post({{"a", true}, {"b", true}}), 200);
  ASSERT_TRUE(Eventually([&] { return !kinds().empty(); }, wait)) << s.Log();
  EXPECT_TRUE(bodies("root").at(0).starts_with("\xF0\x9F\x92\x94 FIRING: 2")) << bodies("root")[0];
  // A third joins: the root edited, one "new" reply in its thread, with its mentions.
  ASSERT_EQ(am.Post({{"a", true}, {"b", true}, {"c", true}}), 200);
  ASSERT_TRUE(Eventually([&] { return threadCount() >= 1; }, wait)) << s.Log();
  EXPECT_TRUE(bodies("thread")[0].starts_with("\xF0\x9F\x94\xA5 1 new: Disk (host=c")) << bodies("thread")[0];
  json events = s.Events("!am");
  for (const json& e : events) {
    if (Kind(e, root) == "thread") {
      EXPECT_EQ(e["content"]["m.mentions"], json({{"user_ids", {"@oncall:example.org"}}}));
    }
  }
  // One resolves: edited, one "resolved" reply.
  ASSERT_EQ(am.Post({{"a", false}}), 200);
  ASSERT_TRUE(Eventually([&] { return threadCount() >= 2; }, wait)) << s.Log();
  EXPECT_TRUE(bodies("thread")[1].starts_with("\xE2\x9C\x85 1 resolved: Disk (host=a")) << bodies("thread")[1];
  // The repeat after repeat_interval: one reminder (the reminder time has passed by then).
  ASSERT_TRUE(Eventually([&] { return threadCount() >= 3; }, std::chrono::seconds(30))) << s.Log();
  EXPECT_TRUE(bodies("thread")[2].starts_with("\xF0\x9F\x94\x81 still firing: 2 alerts since ")) << bodies("thread")[2];
  // All resolve: the mode's answer on the root.
  ASSERT_EQ(am.Post({{"b", false}, {"c", false}}), 200);
  const std::string answer = mode == "edit" ? "edit" : mode == "reply" ? "reply" : mode == "reaction" ? "reaction" : "message";
  auto answered = [&] {
    json all = s.Events("!am");
    if (all.empty()) return false;
    const json& e = all.back();
    if (Kind(e, root) != answer) return false;
    if (mode != "edit") return true;
    return e["content"]["m.new_content"]["body"].get<std::string>().starts_with("\xF0\x9F\x92\x9A RESOLVED");
  };
  ASSERT_TRUE(Eventually(answered, wait)) << s.Log();
  std::vector<std::string> k = kinds();
  EXPECT_EQ(std::count(k.begin(), k.end(), "root"), 1);  // exactly one root for the group
  EXPECT_EQ(std::count(k.begin(), k.end(), "thread"), 3);
  events = s.Events("!am");
  for (const json& e : events) {
    const json& c = e["content"];
    if (Kind(e, root) == "root") continue;
    if (!c.contains("m.relates_to")) continue;  // mode message's RESOLVED message
    const json& rel = c["m.relates_to"];
    EXPECT_EQ(rel.contains("event_id") ? rel["event_id"] : rel["m.in_reply_to"]["event_id"], root)
        << e.dump();
  }
  const json& last = events.back();

  if (mode == "edit") {
    EXPECT_TRUE(last["content"]["m.new_content"]["body"].get<std::string>().starts_with("\xF0\x9F\x92\x9A RESOLVED"));
  } else if (mode == "reply") {
    EXPECT_TRUE(last["content"]["body"].get<std::string>().starts_with("\xF0\x9F\x92\x9A RESOLVED: alertname=Disk"));
  } else if (mode == "reaction") {
    EXPECT_EQ(last["content"]["m.relates_to"]["key"], "\xE2\x9C\x85");
  } else {
    EXPECT_TRUE(last["content"]["body"].get<std::string>().starts_with("\xF0\x9F\x92\x9A RESOLVED"));
  }
  // Alertmanager was answered 200 every time.
  EXPECT_EQ(s.Metric("vok_forwards{result=\"error\"}"), "0");
  s.Interrupt();
}

INSTANTIATE_TEST_SUITE_P(Modes, AlertmanagerLifecycle,
                         ::testing::Values("message", "reply", "reaction", "edit"));

}  // namespace
}  // namespace pelorin::testing
