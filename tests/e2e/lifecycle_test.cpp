// Start, serve and stop of the real binary against the development homeserver.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

TEST(Lifecycle, NormalRunAndInterrupt) {
  Service s;
  ASSERT_TRUE(s.WaitReady()) << s.process().Err();
  // Idle keep-alive connections must not hold up the shutdown.
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<TcpClient>(s.port()));
    idle.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.back()->Read());
  }
  auto exit = s.Interrupt();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  EXPECT_EQ(s.Log(), "starting matrix client ...\n"
                     "starting webserver ...\n"
                     "resolve mode set to: message\n"
                     "webserver listening at 127.0.0.1:" + std::to_string(s.port()) + "\n"
                     "ready\n"
                     "system call: interrupt\n"
                     "shutting down ...\n"
                     "done\n");
  auto reqs = s.homeserver().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["target"], "/_matrix/client/r0/logout");
  EXPECT_EQ(s.process().Out(), "");
}

TEST(Lifecycle, InterruptDuringShutdown) {
  // The logout takes a while; an interrupt meanwhile changes nothing.
  Service s({}, {}, /*wait_ready=*/true, [](DevHomeserver& hs) {
    hs.Script({{"path", "/_matrix/client/r0/logout"}, {"delay_ms", 800}, {"times", 1}});
  });
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  s.process().Signal(SIGINT);
  ASSERT_TRUE(s.process().WaitForErr("shutting down ..."));
  s.process().Signal(SIGINT);
  auto exit = s.process().Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  std::string log = s.Log();
  EXPECT_NE(log.find("ready\n"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.find("ready\n")), "ready\nsystem call: interrupt\nshutting down ...\ndone\n");
  EXPECT_EQ(s.homeserver().Stats()["logouts"], 1);
}

// A loopback socket whose connections the kernel completes (into its backlog) and that never
// answers them: a homeserver that accepts and stays silent.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Lifecycle, LoginAgainstAnUnwillingHomeserver) {
  SilentListener silent;
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string kAttempt = "homeserver not ready (attempt ";
  const json unavailable = {{"path", "/_matrix/client/r0/login"}, {"status", 503},
                            {"body", R"({"errcode":"M_UNKNOWN","error":"starting"})"}};
  struct Case {
    const char* name;
    Env env;
    json rule;                  // scripted on the development homeserver, when not null
    std::string interruptAt;    // SIGINT once the log holds this; "" for none
    int exit;                   // the exit status; 0 with "ready" is ended by SIGINT after it
    size_t minAttemptLines, maxAttemptLines;
    std::string lastLine;       // the log's last line starts with it
  } cases[] = {
      {"silent homeserver: tried again, then given up", {{"VOK_MATRIX_HOMESERVER", silent.url()},
       {"VOK_MATRIX_TIMEOUT_SECONDS", "1"}}, nullptr, "", 1, 2, 4,
       "request error: no answer within the deadline of 1 s"},
      {"unreachable homeserver: tried again, then given up", {{"VOK_MATRIX_HOMESERVER", unreachable},
       {"VOK_MATRIX_TIMEOUT_SECONDS", "1"}}, nullptr, "", 1, 2, 8, "request error: "},
      {"5xx twice, then logged in", {}, [&] { json r = unavailable; r["times"] = 2; return r; }(), "",
       0, 2, 2, "done"},
      {"a refused login ends at once", {{"VOK_MATRIX_PASSWORD", "wrong"}}, nullptr, "", 1, 0, 0,
       "failed to POST /_matrix/client/r0/login: M_FORBIDDEN (HTTP 403)"},
      {"interrupt during the silent login", {{"VOK_MATRIX_HOMESERVER", silent.url()}}, nullptr,
       "starting matrix client ...", 0, 0, 0, "done"},
      {"interrupt during the back-off", {}, unavailable, kAttempt + "4)", 0, 4, 4, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(c.env, {}, false, [&](DevHomeserver& hs) {
      if (!c.rule.is_null()) hs.Script(c.rule);
    });
    if (!c.interruptAt.empty()) {
      ASSERT_TRUE(s.process().WaitForErr(c.interruptAt)) << s.Log();
      s.process().Signal(SIGINT);
      // Ended at once: the exchange under way had 30 s left, the back-off 4 s or more.
      auto exit = s.process().Wait(std::chrono::seconds(2));
      ASSERT_TRUE(exit) << s.Log();
      EXPECT_EQ(exit->status, 0);
      EXPECT_NE(s.Log().find("system call: interrupt\nstopped before serving: interrupted during "
                             "the login\ndone\n"),
                std::string::npos)
          << s.Log();
      EXPECT_EQ(s.Log().find("\nready\n"), std::string::npos);
    } else if (c.exit == 0) {
      ASSERT_TRUE(s.WaitReady()) << s.Log();
      EXPECT_EQ(s.Interrupt()->status, 0);
    } else {
      auto exit = s.process().Wait(std::chrono::seconds(30));
      ASSERT_TRUE(exit) << s.Log();
      EXPECT_EQ(exit->status, 1);
    }
    std::string log = s.Log();
    size_t attempts = Count(log, kAttempt);
    EXPECT_GE(attempts, c.minAttemptLines) << log;
    EXPECT_LE(attempts, c.maxAttemptLines) << log;
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_EQ(last.rfind(c.lastLine, 0), 0u) << log;
  }
}

TEST(Lifecycle, TerminationSignalEndsAtOnce) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  s.process().Signal(SIGTERM);
  auto exit = s.process().Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(s.Log().find("shutting down"), std::string::npos);
  EXPECT_EQ(s.Log().find("done"), std::string::npos);
  EXPECT_EQ(s.homeserver().Stats()["logouts"], 0);
}

TEST(Lifecycle, ServingFailures) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"VOK_SERVER_PORT", busy}}, "server error: listen tcp 127.0.0.1:" + busy + ": bind: "},
      {{{"VOK_SERVER_HOST", "::1"}, {"VOK_SERVER_PORT", "6000"}},
       "server error: listen tcp: address ::1:6000: too many colons in address\n"},
      {{{"VOK_SERVER_HOST", "no-such-host.invalid"}}, "server error: listen tcp no-such-host.invalid:"},
  };
  for (const Case& c : cases) {
    Service s(c.env, {}, false);
    auto exit = s.process().Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 1);
    EXPECT_NE(s.Log().find(c.want), std::string::npos) << s.Log();
    // The address is bound before the login: none was made.
    EXPECT_EQ(s.Log().find("starting matrix client"), std::string::npos) << s.Log();
    EXPECT_EQ(s.homeserver().Requests().size(), 0u);
  }
  ::close(fd);
}

TEST(Lifecycle, EmptyHostListensOnAllInterfaces) {
  Service s(std::map<std::string, std::string>{{"VOK_SERVER_HOST", ""}});
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  EXPECT_NE(s.Log().find("webserver listening at :" + std::to_string(s.port()) + "\n"), std::string::npos);
  auto r = s.Request("GET", "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(s.Interrupt()->status, 0);
}

TEST(Lifecycle, RequestOutlivingTheDeadline) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  s.homeserver().Script({{"method", "PUT"}, {"path", "/_matrix/client/r0/rooms/"}, {"delay_ms", 9000}});
  TcpClient c(s.port());
  c.Send("POST /api/v0/forward?roomId=!r HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  for (int i = 0; i < 2000 && s.homeserver().Stats()["in_flight"] == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  auto exit = s.Interrupt();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_NE(s.Log().find("shutting down ...\nserver shutdown failed: context deadline exceeded\n"),
            std::string::npos)
      << s.Log();
  EXPECT_EQ(s.Log().find("done"), std::string::npos);
}

TEST(Lifecycle, RouteTable) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  struct Case {
    std::string method, target;
    int status;
    std::string location = "";
  } cases[] = {
      {"GET", "/", 404},
      {"POST", "/api/v0/forward/", 404},
      {"GET", "/metrics/", 404},
      {"GET", "//metrics", 301, "/metrics"},
      {"GET", "/api/v0/../metrics", 301, "/api/metrics"},
      {"GET", "/metrics", 200},
      {"POST", "/metrics", 200},
      {"PUT", "/metrics?x=1", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = s.Request(c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n");
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r->headers["location"], c.location);
    }
  }
  EXPECT_EQ(s.Interrupt()->status, 0);
}

TEST(Lifecycle, LoginRefused) {
  Service s({{"VOK_MATRIX_PASSWORD", "wrong"}}, {}, false);
  auto exit = s.process().Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_EQ(s.Log(), "starting matrix client ...\n"
                     "failed to POST /_matrix/client/r0/login: M_FORBIDDEN (HTTP 403): Invalid username "
                     "or password\n");
}

TEST(Lifecycle, VersionMakesNoConnection) {
  DevHomeserver hs;
  RunResult r = RunProgram({PELORIN_BINARY, "-version", "-homeserver", hs.url(), "-user", "u",
                            "-password", "p"});
  EXPECT_EQ(r.exit.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(hs.Stats()["api_connections"], 0);
}

}  // namespace
}  // namespace pelorin::testing
