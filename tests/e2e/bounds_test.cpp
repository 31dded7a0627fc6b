// What a client can make the service hold, through the real binary and raw sockets: request
// bodies over the limit, slow or half-sent requests, floods of connections, and a stop while
// they are open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <thread>

#include "support/service.h"

namespace pelorin::testing {
namespace {

const std::string kAlert = R"({"state":"alerting","ruleId":1})";

// Sanitizers keep shadow memory beside each allocation (several times its size under
// ThreadSanitizer): peak memory is then reported but not held to a bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string ForwardHead(const std::string& room, const std::string& framing) {
  return "POST /api/v0/forward?roomId=" + room + " HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n";
}

std::string ChunkOf(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

std::string Chunk(size_t n) { return ChunkOf(std::string(n, ' ')); }

// A body of exactly `n` bytes that forwards: the alert, padded with blanks.
std::string AlertOfSize(size_t n) { return kAlert + std::string(n - kAlert.size(), ' '); }

TEST(Bounds, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
  constexpr int kLimit = 4096;
  Service s(Env{{"VOK_SERVER_MAX_BODY_BYTES", std::to_string(kLimit)}});
  ASSERT_TRUE(s.WaitReady());
  const std::string kRefused = "413 Request Entity Too Large: request body too large";
  struct Case {
    const char* name;
    std::string first;   // sent at once
    std::string second;  // sent once nothing has been answered to `first`; "" for none
    int want_status;
  } cases[] = {
      // The answer comes although no body byte is ever sent.
      {"length over the limit", ForwardHead("!big", "Content-Length: 4097\r\n"), "", 413},
      {"length over the limit, waiting for 100 Continue",
       ForwardHead("!big", "Content-Length: 100000000000\r\nExpect: 100-continue\r\n"), "", 413},
      {"chunked, passing the limit in its second chunk",
       ForwardHead("!big", "Transfer-Encoding: chunked\r\n") + Chunk(3000),
       Chunk(1097), 413},
      {"chunked, one chunk's size over the limit",
       ForwardHead("!big", "Transfer-Encoding: chunked\r\n") + "1001\r\n", "", 413},
      {"length at the limit",
       ForwardHead("!length", "Content-Length: 4096\r\n") + AlertOfSize(kLimit), "", 200},
      {"chunked at the limit",
       ForwardHead("!chunked", "Transfer-Encoding: chunked\r\n") + ChunkOf(kAlert),
       Chunk(kLimit - kAlert.size()) + "0\r\n\r\n", 200},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client(s.port());
    client.Send(c.first);
    if (!c.second.empty()) {
      EXPECT_FALSE(client.Read(300));  // nothing answered yet
      client.Send(c.second);
    }
    std::optional<RawResponse> r = client.Read();
    ASSERT_TRUE(r) << s.Log();
    EXPECT_EQ(r->status, c.want_status);
    if (c.want_status == 413) {
      ++refused;
      EXPECT_EQ(r->body, kRefused);
      EXPECT_EQ(r->headers["connection"], "close");
      EXPECT_TRUE(client.WaitClosed());
    }
  }
  // Counted as failed forwards, each with its line; nothing of them is posted.
  EXPECT_EQ(s.Metric("vok_forwards{result=\"error\"}"), std::to_string(refused));
  EXPECT_EQ(Count(s.Log(), "http: request body too large (over 4096 bytes)\n"),
            static_cast<size_t>(refused));
  EXPECT_TRUE(s.Events("!big").empty());
  EXPECT_EQ(s.Events("!length").size(), 1u);
  EXPECT_EQ(s.Events("!chunked").size(), 1u);
  EXPECT_EQ(s.Interrupt()->status, 0) << s.Log();
}

TEST(Bounds, ASenderStillSendingItsBodyReadsTheRefusal) {
  Service s(Env{{"VOK_SERVER_MAX_BODY_BYTES", "1024"}});
  ASSERT_TRUE(s.WaitReady());
  for (int i = 0; i < 5; ++i) {
    TcpClient client(s.port());
    client.Send(ForwardHead("!big", "Content-Length: 8388608\r\n"));
    std::thread sender([&client] { client.Send(std::string(8 << 20, ' ')); });
    std::optional<RawResponse> r = client.Read();
    client.ShutdownSend();
    sender.join();
    ASSERT_TRUE(r) << "attempt " << i;
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_EQ(s.Interrupt()->status, 0) << s.Log();
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;

double SecondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

void RaiseFileLimit(rlim_t want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = std::min<rlim_t>(r.rlim_max, want);
  setrlimit(RLIMIT_NOFILE, &r);
}

// Every wait on a client has a deadline (here 1 s): a head must arrive within it of the accept
// or of the previous answer, a body read must make progress within it.
TEST(Bounds, SlowClientsMeetTheirDeadlines) {
  Service s(Env{{"VOK_SERVER_READ_TIMEOUT_SECONDS", "1"}});
  ASSERT_TRUE(s.WaitReady());
  const std::string post = ForwardHead("!slow", "Content-Length: " + std::to_string(kAlert.size()) + "\r\n");
  struct Case {
    const char* name;
    std::string first;                  // sent at once
    std::vector<std::string> trickle;   // then one piece every 300 ms
    int want_status;                    // 0: closed without an answer
    bool want_late;                     // the answer or close comes only after the deadline
  } cases[] = {
      {"nothing sent", "", {}, 0, true},
      {"half a head", "POST /api/v0/forward?roomId=!slow HTTP/1.1\r\nHo", {}, 408, true},
      // Progress does not move a head's deadline.
      {"a head trickled", "P", {"O", "S", "T", " ", "/", "a", "p"}, 408, true},
      {"a body stalled", post + kAlert.substr(0, 5), {}, 408, true},
      // Each piece of a body comes within the deadline of the one before: it is served.
      {"a body trickled", post, {kAlert.substr(0, 10), kAlert.substr(10, 10), kAlert.substr(20)},
       200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client(s.port());
    auto start = steady_clock::now();
    client.Send(c.first);
    for (const std::string& piece : c.trickle) {
      std::this_thread::sleep_for(milliseconds(300));
      client.Send(piece);
    }
    std::optional<RawResponse> r = client.Read(5000);
    double took = SecondsSince(start);
    if (c.want_status == 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << s.Log();
      EXPECT_EQ(r->status, c.want_status);
    }
    if (c.want_status == 408) {
      EXPECT_EQ(r->body, "408 Request Timeout");
      EXPECT_EQ(r->headers["connection"], "close");
    }
    if (c.want_status != 200) {
      EXPECT_TRUE(client.WaitClosed(5000));
    }
    if (c.want_late) {
      EXPECT_GE(took, 0.9);
      EXPECT_LT(took, 4.0);  // the deadline, plus the sweep's period, with room for a slow build
    }
  }
  // A kept connection that sends nothing more is closed after the deadline, without an answer.
  TcpClient kept(s.port());
  kept.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.Read());
  auto idle_since = steady_clock::now();
  std::optional<RawResponse> after = kept.Read(5000);
  EXPECT_FALSE(after) << after->status_line << after->body;
  EXPECT_GE(SecondsSince(idle_since), 0.9);
  // A stalled body is logged but counted as no forward at all; the trickled one is one.
  EXPECT_EQ(s.Metric("vok_forwards{result=\"total\"}"), "1");
  EXPECT_EQ(s.Metric("vok_forwards{result=\"error\"}"), "0");
  EXPECT_EQ(Count(s.Log(), "http: the request body stalled for 1 s\n"), 1u) << s.Log();
  EXPECT_EQ(s.Events("!slow").size(), 1u);
  EXPECT_EQ(s.Interrupt()->status, 0) << s.Log();
}

// A client that sends requests but never reads the answers: once the socket's buffers are full
// an answer waits, and after the deadline the connection is closed; a stop meanwhile does not
// wait for it.
TEST(Bounds, AClientThatNeverReadsItsAnswersIsClosed) {
  std::string requests;
  for (int i = 0; i < 5000; ++i) requests += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "a stop while the answer waits" : "the deadline");
    Service s(Env{{"VOK_SERVER_READ_TIMEOUT_SECONDS", stop ? "30" : "1"}});
    ASSERT_TRUE(s.WaitReady());
    ASSERT_TRUE(s.WaitSyncing());
    const pid_t pid = s.process().pid();
    const int ready_descriptors = OpenDescriptors(pid);
    TcpClient client(s.port());
    std::thread sender([&] {
      for (int i = 0; i < 8; ++i) client.Send(requests);  // blocks once nothing is read
    });
    if (stop) {
      std::this_thread::sleep_for(milliseconds(500));  // the buffers fill up
      auto start = steady_clock::now();
      std::optional<ExitInfo> exit = s.Interrupt();
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->status, 0) << s.Log();
      EXPECT_LT(SecondsSince(start), 2.0);
    } else {
      // Its connection goes within a few deadlines of the answers filling the buffers.
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        gone = i > 5 && OpenDescriptors(pid) <= ready_descriptors;
      }
      EXPECT_TRUE(gone) << OpenDescriptors(pid) << " descriptors, " << ready_descriptors
                        << " at ready";
    }
    client.ShutdownSend();
    sender.join();
    if (!stop) {
      EXPECT_EQ(s.Interrupt()->status, 0) << s.Log();
    }
  }
}

// What an attack leaves the service, and a real alert served meanwhile.
struct Figures {
  double serve_seconds = 0;  // a forward on a new connection, from its connect to its answer
  long peak_growth_kib = 0;  // VmHWM after the attack less VmHWM when ready
  int descriptors = 0;       // open in the service while the attack holds its connections
  double stop_seconds = 0;   // SIGINT to exit
  int exit_status = -1;
};

// Opens `n` connections and sends `bytes` on each; the connections stay open.
std::vector<std::unique_ptr<TcpClient>> Flood(int port, int n, const std::string& bytes) {
  std::vector<std::unique_ptr<TcpClient>> open;
  open.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    open.push_back(std::make_unique<TcpClient>(port));
    if (!bytes.empty()) open.back()->Send(bytes);
  }
  return open;
}

TEST(Bounds, AttacksLeaveTheServiceServing) {
  RaiseFileLimit(12000);
  const std::string half_head = "POST /api/v0/forward?roomId=!x HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string half_body = ForwardHead("!x", "Content-Length: 1000\r\n") + "{\"state\":";
  struct Case {
    const char* name;
    Env env;
    int connections;
    std::string bytes;  // sent on each
    long max_peak_growth_kib;
    int max_descriptors_over_ready;
  } cases[] = {
      {"3,000 half-sent heads", {}, 3000, half_head, 32 << 10, 3010},
      // Past the limit the oldest connections without a complete request are closed (each
      // worker, one per CPU, may hold one more while it closes one for a new connection).
      {"3,000 half-sent heads, 500 connections at most", {{"VOK_SERVER_MAX_CONNECTIONS", "500"}},
       3000, half_head, 12 << 10, 505 + static_cast<int>(std::thread::hardware_concurrency())},
      {"3,000 connections that send nothing", {}, 3000, "", 24 << 10, 3010},
      {"1,000 half-sent bodies", {}, 1000, half_body, 24 << 10, 1010},
      // 270 MB of heads not yet complete: past 64 MiB the oldest are closed. The rest of the
      // process (the connections' coroutines, the allocator's slack) gets 8 MiB beside it.
      {"300 heads of 900 kB", {}, 300, half_head + std::string(900000, 'p'), 72 << 10, 310},
  };
  std::string table = "\n| attack | alert served in | peak RSS growth | descriptors | stop | exit |\n"
                      "|---|---|---|---|---|---|\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(c.env);
    ASSERT_TRUE(s.WaitReady());
    ASSERT_TRUE(s.WaitSyncing());
    const pid_t pid = s.process().pid();
    const long ready_peak = ProcStatusKiB(pid, "VmHWM");
    const int ready_descriptors = OpenDescriptors(pid);
    auto flood = Flood(s.port(), c.connections, c.bytes);
    Figures f;
    auto start = steady_clock::now();
    TcpClient alert(s.port());
    alert.Send(ForwardHead("!real", "Content-Length: " + std::to_string(kAlert.size()) + "\r\n") +
               kAlert);
    std::optional<RawResponse> r = alert.Read();
    f.serve_seconds = SecondsSince(start);
    ASSERT_TRUE(r) << s.Log();
    EXPECT_EQ(r->status, 200);
    f.peak_growth_kib = ProcStatusKiB(pid, "VmHWM") - ready_peak;
    f.descriptors = OpenDescriptors(pid) - ready_descriptors;
    auto stop = steady_clock::now();
    std::optional<ExitInfo> exit = s.Interrupt();
    f.stop_seconds = SecondsSince(stop);
    ASSERT_TRUE(exit);
    f.exit_status = exit->status;
    char row[256];
    std::snprintf(row, sizeof row, "| %s | %.3f s | %.1f MiB | %d | %.3f s | %d |\n", c.name,
                  f.serve_seconds, static_cast<double>(f.peak_growth_kib) / 1024, f.descriptors,
                  f.stop_seconds, f.exit_status);
    table += row;
    // Within 1 s on a plain build; under a sanitizer every byte of the flood costs several times
    // as much to take in, and the alert waits behind it.
    EXPECT_LT(f.serve_seconds, kSanitized ? 30.0 : 5.0);
    if (!kSanitized) {
      EXPECT_LE(f.peak_growth_kib, c.max_peak_growth_kib);
    }
    EXPECT_LE(f.descriptors, c.max_descriptors_over_ready);
    EXPECT_LT(f.stop_seconds, 2.0);
    EXPECT_EQ(f.exit_status, 0) << s.Log();
    EXPECT_EQ(s.Log().find("server shutdown failed"), std::string::npos) << s.Log();
  }
  std::printf("%s", table.c_str());
}

// At SIGINT the connections that have not delivered a complete request close at once, and the
// forward being handled (held for a second by the homeserver) is waited for and answered.
TEST(Bounds, AStopClosesIncompleteRequestsAndWaitsForHandledOnes) {
  RaiseFileLimit(4096);
  Service s;
  ASSERT_TRUE(s.WaitReady());
  s.homeserver().Script(
      {{"method", "PUT"}, {"path", "/_matrix/client/r0/rooms/"}, {"delay_ms", 1000}, {"times", 1}});
  TcpClient handled(s.port());
  handled.Send(ForwardHead("!held", "Content-Length: " + std::to_string(kAlert.size()) + "\r\n") +
               kAlert);
  for (int i = 0; i < 2000 && s.homeserver().Stats()["in_flight"] == 0; ++i)
    std::this_thread::sleep_for(milliseconds(5));
  std::vector<std::unique_ptr<TcpClient>> incomplete;
  for (const std::string& bytes :
       {std::string(), std::string("POST /api/v0/forward?roomId=!x HTTP/1.1\r\nHo"),
        ForwardHead("!x", "Content-Length: 100\r\n") + "{\"sta"}) {
    for (auto& c : Flood(s.port(), 200, bytes)) incomplete.push_back(std::move(c));
  }
  std::this_thread::sleep_for(milliseconds(100));  // all of them taken in
  auto start = steady_clock::now();
  s.process().Signal(SIGINT);
  for (auto& c : incomplete) EXPECT_TRUE(c->WaitClosed(5000));
  const double closed_after = SecondsSince(start);
  std::optional<RawResponse> r = handled.Read();
  ASSERT_TRUE(r) << s.Log();
  EXPECT_EQ(r->status, 200);
  std::optional<ExitInfo> exit = s.process().Wait();
  const double stopped_after = SecondsSince(start);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << s.Log();
  EXPECT_LT(closed_after, 0.9);  // before the held forward's answer
  EXPECT_LT(stopped_after, 4.0);
  EXPECT_EQ(s.Events("!held").size(), 1u);
  std::printf("600 incomplete connections closed %.3f s after SIGINT; stopped after %.3f s, "
              "status %d\n", closed_after, stopped_after, exit->status);
}

}  // namespace
}  // namespace pelorin::testing
