// The limit on open files: pelorin raises its soft limit to the hard one at start, silently.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/service.h"

namespace pelorin::testing {
namespace {

struct FileLimits {
  unsigned long soft = 0, hard = 0;
};

// The "Max open files" line of /proc/<pid>/limits.
std::optional<FileLimits> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    FileLimits l;
    if (fields >> l.soft >> l.hard) return l;
  }
  return std::nullopt;
}

struct Started {
  std::unique_ptr<Process> process;
  int port = 0;
  bool ready = false;
};

// pelorin against `hs`, started by a shell that first runs `ulimit` and then becomes pelorin
// (same process ID), until it logs "ready". A port taken by another test before pelorin binds
// it (ctest -j) makes it start again on another one.
Started StartUnderUlimit(DevHomeserver& hs, const std::string& ulimit) {
  Started s;
  for (int attempt = 0; attempt < 5 && !s.ready; ++attempt) {
    s.port = FreePort();
    s.process = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", ulimit + " && exec \"$0\"", PELORIN_BINARY},
        Env{{"VOK_MATRIX_USER", "pelorin"},
            {"VOK_MATRIX_PASSWORD", "pelorin-dev-password"},
            {"VOK_MATRIX_HOMESERVER", hs.url()},
            {"VOK_SERVER_HOST", "127.0.0.1"},
            {"VOK_SERVER_PORT", std::to_string(s.port)}});
    s.ready = s.process->WaitForErr(" ready\n");
    if (!s.ready && s.process->Err().find("already in use") == std::string::npos) break;
  }
  return s;
}

std::string StartLog(int port) {
  return "starting matrix client ...\n"
         "starting webserver ...\n"
         "resolve mode set to: message\n"
         "webserver listening at 127.0.0.1:" + std::to_string(port) + "\n"
         "ready\n";
}

rlim_t OwnHardLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_max;
}

TEST(Limits, SoftOpenFileLimitRisesToTheHardOne) {
  const unsigned long hard = OwnHardLimit();
  struct Case {
    const char* name;
    std::string ulimit;
    unsigned long want_soft, want_hard;
  } cases[] = {
      {"soft 256 below the hard limit", "ulimit -Sn 256", hard, hard},
      {"soft and hard both 256", "ulimit -n 256", 256, 256},
  };
  if (hard <= 256) GTEST_SKIP() << "hard limit of open files is only " << hard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevHomeserver hs;
    Started started = StartUnderUlimit(hs, c.ulimit);
    Process* p = started.process.get();
    ASSERT_TRUE(started.ready) << p->Err();
    std::optional<FileLimits> l = OpenFileLimits(p->pid());
    ASSERT_TRUE(l);
    EXPECT_EQ(l->soft, c.want_soft);
    EXPECT_EQ(l->hard, c.want_hard);
    EXPECT_EQ(StripLogTimes(p->Err()), StartLog(started.port));  // nothing said about the limit
    p->Signal(SIGINT);
    auto exit = p->Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << p->Err();
  }
}

TEST(Limits, ServesMoreConnectionsThanTheSoftLimitItStartedWith) {
  constexpr int kConnections = 400;
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 2 * kConnections) GTEST_SKIP() << "hard limit of open files too low";
  if (own.rlim_cur < 2 * kConnections) {  // the test's own ends of the connections
    own.rlim_cur = 2 * kConnections;
    setrlimit(RLIMIT_NOFILE, &own);
  }
  DevHomeserver hs;
  Started started = StartUnderUlimit(hs, "ulimit -Sn 256");
  Process* p = started.process.get();
  const int port = started.port;
  ASSERT_TRUE(started.ready) << p->Err();
  for (int i = 0; i < 2000 && !TcpClient(port).connected(); ++i)  // the listener accepts soon after
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::unique_ptr<TcpClient>> open;
  for (int i = 0; i < kConnections; ++i) {
    open.push_back(std::make_unique<TcpClient>(port));
    open.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    std::optional<RawResponse> r = open.back()->Read();
    ASSERT_TRUE(r) << "connection " << i << "\n" << p->Err();
    ASSERT_EQ(r->status, 200);
  }
  EXPECT_EQ(p->Err().find("accept error"), std::string::npos) << p->Err();
  p->Signal(SIGINT);
  auto exit = p->Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << p->Err();
}

}  // namespace
}  // namespace pelorin::testing
