// Faults the service must ride out: a broken homeserver, shutdown under load, slow or huge or
// hostile clients, running out of file descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/service.h"

namespace pelorin::testing {
namespace {

const std::string kAlert = R"({"state":"alerting","ruleId":1})";

// CPU seconds the process has used (user + system).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void RaiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = std::min<rlim_t>(r.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &r);
}

TEST(Faults, BrokenHomeserverAnswers) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  struct Case {
    const char* name;
    nlohmann::json rule;
    std::string want_log;
  } cases[] = {
      {"reset", {{"action", "reset"}, {"times", 2}}, "request error: "},
      {"garbage", {{"action", "garbage"}, {"times", 1}}, "request error: "},
      {"truncated", {{"action", "truncate"}, {"body", "{\"ev"}, {"times", 1}}, "failed to read response body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.homeserver().Reset();
    nlohmann::json rule = c.rule;
    rule["method"] = "PUT";
    rule["path"] = "/_matrix/client/r0/rooms/";
    s.homeserver().Script(rule);
    auto r = s.Request("POST", "/api/v0/forward?roomId=!f", kAlert);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(s.process().WaitForErr(c.want_log)) << s.Log();
  }
  // The homeserver goes away: posts fail with a request error, the service stays up.
  s.homeserver().process().Signal(SIGKILL);
  s.homeserver().process().Wait();
  auto r = s.Request("POST", "/api/v0/forward?roomId=!f", kAlert);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto page = s.Request("GET", "/metrics");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("vok_forwards{result=\"error\"} 4\n"), std::string::npos) << page->body;
  // Without the homeserver the logout fails: exit 1 with its own line.
  auto exit = s.Interrupt();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_NE(s.Log().find("matrix client logout failed: request error: "), std::string::npos);
}

TEST(Faults, InterruptWithHundredForwardsInFlight) {
  RaiseFileLimit();
  Service s(Env{}, {}, true, nullptr, {"--post-delay-ms", "1500"});
  ASSERT_TRUE(s.WaitReady());
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<TcpClient>(s.port()));
    clients.back()->Send("POST /api/v0/forward?roomId=!busy HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(kAlert.size()) + "\r\n\r\n" + kAlert);
  }
  for (int i = 0; i < 4000 && s.homeserver().Stats()["in_flight"] < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(s.homeserver().Stats()["in_flight"], 100);
  s.process().Signal(SIGINT);
  ASSERT_TRUE(s.process().WaitForErr("shutting down ..."));
  // Once the drain has begun, new connections are refused.
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = !TcpClient(s.port()).connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(refused);
  for (auto& c : clients) {
    auto r = c->Read(10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  auto exit = s.process().Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << s.Log();
  EXPECT_EQ(s.homeserver().Events()["!busy"].size(), 100u);
}

TEST(Faults, ThousandIdleConnectionsAtShutdown) {
  RaiseFileLimit();
  Service s;
  ASSERT_TRUE(s.WaitReady());
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<TcpClient>(s.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    idle.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : idle) ASSERT_TRUE(c->Read());
  auto exit = s.Interrupt();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << s.Log();
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(1000));
}

TEST(Faults, HostileAndHugeRequests) {
  // The 64 MiB message is taken and stored.
  Service s(Env{{"VOK_SERVER_MAX_BODY_BYTES", std::to_string(80 << 20)}}, {}, true, nullptr,
            {"--max-event-bytes", "0"});
  ASSERT_TRUE(s.WaitReady());
  // Half a request holds only its own connection.
  TcpClient half(s.port());
  half.Send("POST /api/v0/forward?roomId=!h HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"sta");
  TcpClient half_head(s.port());
  half_head.Send("GET /metr");
  auto ok = s.Request("POST", "/api/v0/forward?roomId=!h", kAlert);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  // A 64 MiB body is read whole and decoded.
  std::string big = R"({"state":"ok","ruleId":2,"message":")" + std::string(64 << 20, 'm') + R"("})";
  auto huge = s.Request("POST", "/api/v0/forward?roomId=!huge", big, "", 180000);  // slow under sanitizers
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 200);

  // Nesting 100,000 levels deep is refused without harm.
  std::string deep = R"({"tags":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto nested = s.Request("POST", "/api/v0/forward?roomId=!deep", deep);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->status, 500);
  EXPECT_TRUE(s.process().WaitForErr("json: nesting deeper than 512 levels"));

  half.Close();
  half_head.Close();
  EXPECT_EQ(s.Interrupt()->status, 0) << s.Log();
}

// Near the open-file limit the connection limit keeps accepts from failing (it is never more
// than the limit less the descriptors open at start and 64 kept for the homeserver and the
// store): connections past it wait in the listen queue while every connection is busy, without
// the service spinning, and are served in turn once one is idle again.
TEST(Faults, RunningOutOfFileDescriptors) {
  RaiseFileLimit();
  int at_start = 0;
  {
    Service probe;
    ASSERT_TRUE(probe.WaitReady());
    ASSERT_TRUE(probe.WaitSyncing());  // the sync loop's connection counts too
    at_start = OpenDescriptors(probe.process().pid());
    probe.Interrupt();
  }
  // Room for a few descriptors beyond what the probe held once it was ready, far fewer than the
  // hogs below: the busy forward's own (its client and homeserver connections use six) and a
  // pipe the sanitizer runtime opens to check an object's memory the first time a virtual call
  // is checked (without one it reports a false bad pointer and stops the service).
  Service s(Env{{"PELORIN_TEST_NOFILE", std::to_string(at_start + 12)}});
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  ASSERT_TRUE(s.WaitSyncing());
  // One forward while descriptors are free: the sanitizer runtime checks a virtual call's object
  // through a pipe the first time it meets its type, and with no descriptor left it reports a
  // live object as one of "invalid vptr" and stops the service (seen under a loaded ctest -j,
  // at the sender chain's first call).
  auto warm = s.Request("POST", "/api/v0/forward?roomId=!warm", kAlert);
  ASSERT_TRUE(warm) << s.Log();
  ASSERT_EQ(warm->status, 200) << s.Log();
  // The one connection there is room for is busy with a forward that the homeserver holds.
  s.homeserver().Script(
      {{"method", "PUT"}, {"path", "/_matrix/client/r0/rooms/"}, {"delay_ms", 2000}, {"times", 1}});
  TcpClient busy(s.port());
  busy.Send("POST /api/v0/forward?roomId=!fd HTTP/1.1\r\nHost: x\r\nContent-Length: " +
            std::to_string(kAlert.size()) + "\r\n\r\n" + kAlert);
  for (int i = 0; i < 2000 && s.homeserver().Stats()["in_flight"] == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::unique_ptr<TcpClient>> hogs;
  for (int i = 0; i < 40; ++i) {
    hogs.push_back(std::make_unique<TcpClient>(s.port()));
    hogs.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Waiting for room, it does not spin.
  double before = CpuSeconds(s.process().pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(CpuSeconds(s.process().pid()) - before, 0.3);
  std::optional<RawResponse> forwarded = busy.Read();
  ASSERT_TRUE(forwarded) << s.Log();
  EXPECT_EQ(forwarded->status, 200);
  for (auto& h : hogs) {
    std::optional<RawResponse> r = h->Read();
    ASSERT_TRUE(r) << s.Log();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(s.Log().find("http: accept error: "), std::string::npos) << s.Log();
  busy.Close();
  hogs.clear();
  // Stop only once the hogs' descriptors are closed on the service's side too: the sanitizer
  // runtime needs a pipe for some of its checks at thread exit, and reports falsely without one.
  for (int i = 0; i < 250 && OpenDescriptors(s.process().pid()) > at_start + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.Interrupt()->status, 0) << s.Log();
  EXPECT_EQ(s.Log().find("event loop error"), std::string::npos) << s.Log();
}

}  // namespace
}  // namespace pelorin::testing
