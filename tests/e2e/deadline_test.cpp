// The deadline of every exchange with the homeserver (VOK_MATRIX_TIMEOUT_SECONDS), through the
// real binary: a homeserver that accepts and never answers, and one that answers the head and
// stalls the body. What each forward is answered, how long it takes, and the descriptors
// pelorin holds afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/service.h"

namespace pelorin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Sanitizers keep shadow memory beside each allocation and hold freed memory back: memory is
// then reported but not held to a bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A loopback homeserver on one thread that answers the token check (whoami) and nothing else:
// every other request gets no answer at all (kSilent) or the head of an answer and a part of its
// body (kHead). It holds every connection until the peer closes it. The sync loop's /sync is
// left unanswered too, as a long poll that has not ended, and counted apart.
class StalledHomeserver {
 public:
  enum class Mode { kSilent, kHead };

  explicit StalledHomeserver(Mode mode) : mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 4096) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("stalled homeserver: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  ~StalledHomeserver() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    for (Conn& c : conns_) ::close(c.fd);
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int stalled() const { return stalled_; }       // requests it did not answer, /sync aside
  int syncs() const { return syncs_; }           // /sync requests
  int open() const { return open_; }             // connections the peer has not closed

 private:
  struct Conn {
    int fd;
    std::string in;
  };

  // Takes the whole requests in c.in: whoami is answered, the rest stalled.
  void Serve(Conn& c) {
    size_t end;
    while ((end = c.in.find("\r\n\r\n")) != std::string::npos) {
      size_t length = 0;
      if (size_t at = c.in.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(c.in.substr(at + 16));
      if (c.in.size() < end + 4 + length) return;
      std::string line = c.in.substr(0, c.in.find("\r\n"));
      c.in.erase(0, end + 4 + length);
      std::string answer;
      if (line.find("/account/whoami") != std::string::npos) {
        const std::string body = R"({"user_id":"@pelorin:localhost","device_id":"D"})";
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
      } else if (line.find("/sync?") != std::string::npos) {
        ++syncs_;
      } else {
        ++stalled_;
        if (mode_ == Mode::kHead) {
          answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                   "{\"event_id\":";
        }
      }
      if (!answer.empty()) (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  void Run() {
    while (true) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        int fd;
        while ((fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
          conns_.push_back({fd, ""});
          ++open_;
        }
      }
      std::vector<Conn> kept;
      for (size_t i = 2; i < fds.size(); ++i) {
        Conn& c = conns_[i - 2];
        if (fds[i].revents != 0) {
          char buf[65536];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(c.fd);
            --open_;
            continue;
          }
          c.in.append(buf, static_cast<size_t>(n));
          Serve(c);
        }
        kept.push_back(std::move(c));
      }
      // Connections accepted above, after the poll, have no entry in `fds` yet.
      for (size_t i = fds.size() - 2; i < conns_.size(); ++i) kept.push_back(std::move(conns_[i]));
      conns_ = std::move(kept);
    }
  }

  Mode mode_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::vector<Conn> conns_;  // the thread's only
  std::atomic<int> stalled_{0};
  std::atomic<int> syncs_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

// The descriptors a process holds now.
int OpenDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The descriptors of a process that has just become ready: counted once the connection of the
// readiness check is closed on its side too.
int IdleDescriptors(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return OpenDescriptors(pid);
}

// Waits until the process holds at most `want` descriptors; the last count.
int WaitForDescriptors(pid_t pid, int want, std::chrono::seconds within) {
  auto until = Clock::now() + within;
  int n = OpenDescriptors(pid);
  while (n > want && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = OpenDescriptors(pid);
  }
  return n;
}

const std::string kAlert = R"({"state":"alerting","ruleId":1,"ruleName":"disk"})";

std::string ForwardRequest() {
  return "POST /api/v0/forward?roomId=!r:localhost HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(kAlert.size()) + "\r\n\r\n" + kAlert;
}

Env StalledEnv(const StalledHomeserver& hs, int timeout_seconds) {
  return {{"VOK_MATRIX_HOMESERVER", hs.url()},
          {"VOK_MATRIX_ACCESS_TOKEN", "the-token"},
          {"VOK_MATRIX_TIMEOUT_SECONDS", std::to_string(timeout_seconds)}};
}

// Whether the sync loop's first /sync came (within 5 s): its connection then counts among the
// idle descriptors.
bool SyncOpen(const StalledHomeserver& hs) {
  for (int i = 0; i < 100 && hs.syncs() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return hs.syncs() > 0;
}

TEST(HomeserverDeadline, StalledExchangesAreAnsweredAfterTheDeadline) {
  struct Case {
    const char* name;
    StalledHomeserver::Mode mode;
    int timeout;        // VOK_MATRIX_TIMEOUT_SECONDS
    int retry;          // VOK_MATRIX_RETRY_SECONDS
    std::string error;  // the log line of the failed forward
    int min_attempts;   // the homeserver saw at least this many posts (resends included)
  } cases[] = {
      {"never answers", StalledHomeserver::Mode::kSilent, 2, 0,
       "request error: no answer within the deadline of 2 s (VOK_MATRIX_TIMEOUT_SECONDS)", 1},
      {"answers the head, stalls the body", StalledHomeserver::Mode::kHead, 2, 0,
       "failed to read response body: the answer did not end within the deadline of 2 s "
       "(VOK_MATRIX_TIMEOUT_SECONDS)",
       1},
      // A timed-out exchange is a failed one: sent again while the next wait ends within the
      // budget, then answered as the last attempt failed.
      {"never answers, resent", StalledHomeserver::Mode::kSilent, 1, 4,
       "request error: no answer within the deadline of 1 s (VOK_MATRIX_TIMEOUT_SECONDS)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledHomeserver hs(c.mode);
    Env env = StalledEnv(hs, c.timeout);
    env["VOK_MATRIX_RETRY_SECONDS"] = std::to_string(c.retry);
    Service s(env);
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    ASSERT_TRUE(SyncOpen(hs));
    const pid_t pid = s.process().pid();
    const int idle = IdleDescriptors(pid);

    auto start = Clock::now();
    std::optional<RawResponse> r = Exchange(s.port(), ForwardRequest());
    auto took = Clock::now() - start;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_GE(took, std::chrono::seconds(c.timeout));
    // Generous: the bound, not the speed. The resends wait within the budget and each ends
    // within the deadline.
    EXPECT_LT(took, std::chrono::seconds(c.retry + 2 * c.timeout + 5));
    EXPECT_GE(hs.stalled(), c.min_attempts);
    EXPECT_TRUE(s.process().WaitForErr(c.error + "\n", std::chrono::seconds(5))) << s.Log();
    if (c.retry > 0) {
      EXPECT_NE(s.Log().find("resending to room !r:localhost in "), std::string::npos) << s.Log();
    }

    // Nothing of the exchanges is left: their connections are closed, on both sides.
    EXPECT_LE(WaitForDescriptors(pid, idle, std::chrono::seconds(5)), idle);
    for (int i = 0; i < 100 && hs.open() > 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The token check's, kept by the blocking calls' loop, and the sync loop's long poll.
    EXPECT_EQ(hs.open(), 2);
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
}

TEST(HomeserverDeadline, AThousandStalledForwardsLeaveNoDescriptors) {
  constexpr int kForwards = 1000;
  constexpr int kTimeout = 2;
  StalledHomeserver hs(StalledHomeserver::Mode::kSilent);
  Service s(StalledEnv(hs, kTimeout));
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  ASSERT_TRUE(SyncOpen(hs));
  const pid_t pid = s.process().pid();
  const int idle = IdleDescriptors(pid);
  const long idle_rss = ProcStatusKiB(pid, "RssAnon");

  // Every other sender gives up (closes its connection) as soon as its request is sent.
  std::vector<std::unique_ptr<TcpClient>> senders;
  auto start = Clock::now();
  for (int i = 0; i < kForwards; ++i) {
    auto c = std::make_unique<TcpClient>(s.port());
    ASSERT_TRUE(c->connected()) << i;
    c->Send(ForwardRequest());
    if (i % 2 == 1) c->Close();
    senders.push_back(std::move(c));
  }
  for (int i = 0; i < 200 && hs.stalled() < kForwards; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(hs.stalled(), kForwards);
  const int busy = OpenDescriptors(pid);
  const long busy_rss = ProcStatusKiB(pid, "RssAnon");
  EXPECT_GT(busy, idle + kForwards);  // each forward holds its homeserver connection

  int answered = 0;
  for (size_t i = 0; i < senders.size(); i += 2) {
    std::optional<RawResponse> r = senders[i]->Read(30000);
    if (r && r->status == 500) ++answered;
  }
  EXPECT_EQ(answered, kForwards / 2);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(kTimeout + 10));  // generous
  senders.clear();

  const int after = WaitForDescriptors(pid, idle, std::chrono::seconds(5));
  const long after_rss = ProcStatusKiB(pid, "RssAnon");
  EXPECT_LE(after, idle);
  // The memory too, but for what the workers keep for the next requests (read buffers, served
  // requests) and what the allocator cannot hand back (pages still partly used): without the
  // trim after expired exchanges, 73 MB stayed.
  if (!kSanitized) {
    EXPECT_LT(after_rss - idle_rss, 32 * 1024);
  }
  for (int i = 0; i < 100 && hs.open() > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The token check's, kept by the blocking calls' loop, and the sync loop's long poll.
  EXPECT_EQ(hs.open(), 2);
  std::printf("descriptors: idle %d, %d forwards waiting %d, after the deadline %d\n"
              "RssAnon KiB: idle %ld, waiting %ld, after %ld\n",
              idle, kForwards, busy, after, idle_rss, busy_rss, after_rss);
  EXPECT_EQ(s.Interrupt()->status, 0);
}

}  // namespace
}  // namespace pelorin::testing
