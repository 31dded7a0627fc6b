// The libcurl driver against a small loopback HTTP/1.1 server: transfers from several event loops
// at once, a loop destroyed with transfers in flight, kept connections the server drops, the
// deadline of an exchange, and the blocking calls.
#include "net/httpclient/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::httpclient {
namespace {

namespace asio = boost::asio;

// A loopback HTTP/1.1 server with a thread per connection. By default each request is answered
// 200 with "<method> <target> <body>" as the body, on a kept-alive connection; `decide` may
// choose otherwise per request (it runs on the connection's thread and may block).
class LoopbackServer {
 public:
  enum class Reply {
    kAnswer,
    kAnswerThenClose,  // answer, then close the connection (FIN)
    kClose,            // close the connection without an answer
    kHold,             // never answer; wait for the client to close
    kHalfAnswer,       // the head and part of the body, then hold
    kReset,            // reset the connection (RST) without an answer
    kHalfThenReset,    // the head and part of the body, then reset
    kHalfThenClose,    // the head and part of the body, then close (FIN)
    kRaw,              // the bytes given to SetRaw (piece by piece, 20 ms apart), then hold
  };
  struct Seen {
    std::string method, target, body;
    int connection;  // 0, 1, ... in accept order
    std::string head;  // the request line and the header lines
  };
  struct State {
    std::vector<Seen> seen;
    int connections = 0;
    int closed_by_client = 0;
    int closed_by_server = 0;
  };
  using Decide = std::function<Reply(const Seen&, LoopbackServer&)>;

  explicit LoopbackServer(Decide decide = nullptr) : decide_(std::move(decide)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~LoopbackServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  // What kRaw answers: the pieces in turn, each sent after a pause, so that the client reads
  // them apart.
  void SetRaw(std::string bytes) { SetRaw(std::vector<std::string>{std::move(bytes)}); }
  void SetRaw(std::vector<std::string> pieces) {
    std::lock_guard lock(mu_);
    raw_ = std::move(pieces);
  }

  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

  State Snapshot() {
    std::lock_guard lock(mu_);
    return state_;
  }

  // Waits until `holds(state)` is true; false if it is not within 30 seconds or the server stops.
  bool WaitUntil(const std::function<bool(const State&)>& holds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return stopping_ || holds(state_); }) &&
           !stopping_;
  }

 private:
  void Accept() {
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      fds_.push_back(fd);
      int id = state_.connections++;
      threads_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  // Appends what the peer sends; false when it has closed.
  static bool Fill(int fd, std::string& buffer) {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static void SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void Update(const std::function<void(State&)>& change) {
    {
      std::lock_guard lock(mu_);
      change(state_);
    }
    cv_.notify_all();
  }

  void Serve(int fd, int id) {
    std::string buffer;
    while (true) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(fd, buffer)) return Update([](State& s) { ++s.closed_by_client; });
      }
      std::string head = buffer.substr(0, head_end);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      size_t length = 0;
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
      }
      while (buffer.size() < head_end + 4 + length) {
        if (!Fill(fd, buffer)) return Update([](State& s) { ++s.closed_by_client; });
      }
      size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      Seen seen{head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1),
                buffer.substr(head_end + 4, length), id, head};
      buffer.erase(0, head_end + 4 + length);
      Update([&](State& s) { s.seen.push_back(seen); });

      Reply reply = decide_ ? decide_(seen, *this) : Reply::kAnswer;
      std::string body = seen.method + " " + seen.target + " " + seen.body;
      switch (reply) {
        case Reply::kAnswer:
        case Reply::kAnswerThenClose:
          SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
          if (reply == Reply::kAnswer) break;
          [[fallthrough]];
        case Reply::kClose:
          ::shutdown(fd, SHUT_RDWR);
          return Update([](State& s) { ++s.closed_by_server; });
        case Reply::kHalfAnswer:
          SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
          break;
        case Reply::kRaw: {
          std::vector<std::string> pieces;
          {
            std::lock_guard lock(mu_);
            pieces = raw_;
          }
          for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            SendAll(fd, pieces[i]);
          }
          break;
        }
        case Reply::kHalfThenClose:
          SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
          ::shutdown(fd, SHUT_RDWR);
          return Update([](State& s) { ++s.closed_by_server; });
        case Reply::kHalfThenReset:
          SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the part goes first
          [[fallthrough]];
        case Reply::kReset: {
          linger reset{1, 0};  // a close with a zero linger time sends RST
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          {
            std::lock_guard lock(mu_);
            fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
          }
          ::close(fd);
          return Update([](State& s) { ++s.closed_by_server; });
        }
        case Reply::kHold:
          break;
      }
    }
  }

  Decide decide_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_;                       // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::vector<int> fds_;              // guarded by mu_; closed by the destructor only
  std::vector<std::thread> threads_;  // guarded by mu_
  std::vector<std::string> raw_;      // guarded by mu_
};

using Reply = LoopbackServer::Reply;
using State = LoopbackServer::State;

// "" when the outcome is a 200 answer with the body `want`, or else what it was.
std::string Mismatch(const Outcome& o, const std::string& want) {
  if (auto* f = std::get_if<Failure>(&o)) return "failure: " + f->text;
  const Response& r = std::get<Response>(o);
  if (r.status == 200 && r.body == want) return "";
  return r.status_text + ": " + r.body + " (wanted " + want + ")";
}

TEST(HttpClient, TransfersFromSeveralEventLoopsAtOnce) {
  LoopbackServer server;
  Client client;
  // Each loop runs bursts of coroutines, each coroutine a few transfers one after another.
  constexpr int kLoops = 4, kBursts = 5, kPerBurst = 8, kInTurn = 4, kBlocking = 20;
  // The methods rotate, so that a pooled handle serves a GET after a POST, a PUT, a POST without
  // a body.
  struct Kind {
    const char* method;
    bool body;
  } kinds[] = {{"GET", false}, {"POST", true}, {"PUT", true}, {"POST", false}};
  std::vector<std::string> wrong[kLoops];  // one per loop, touched by its thread
  std::vector<std::thread> loops;
  for (int l = 0; l < kLoops; ++l) {
    loops.emplace_back([&, l] {
      asio::io_context io;
      for (int b = 0; b < kBursts; ++b) {
        int finished = 0;
        for (int c = 0; c < kPerBurst; ++c) {
          asio::co_spawn(
              io,
              [&, l, b, c]() -> asio::awaitable<void> {
                for (int r = 0; r < kInTurn; ++r) {
                  const Kind& k = kinds[(c + r) % 4];
                  std::string target = "/" + std::to_string(l) + "/" + std::to_string(b) + "/" +
                                       std::to_string(c) + "/" + std::to_string(r);
                  std::optional<std::string> body;
                  if (k.body) body = "body of " + target;
                  Request request{k.method, server.Url(target), {}, body};
                  Outcome o = co_await client.Perform(std::move(request));
                  std::string m = Mismatch(o, std::string(k.method) + " " + target + " " +
                                                  body.value_or(""));
                  if (!m.empty()) wrong[l].push_back(target + ": " + m);
                }
                ++finished;
              },
              asio::detached);
        }
        while (finished < kPerBurst) io.run_one();
        // With no transfer in flight the loop holds no work (no wait left on an idle kept
        // connection), so that a loop run to completion ends.
        io.poll();
        if (!io.stopped()) wrong[l].push_back("burst " + std::to_string(b) + ": work left");
        io.restart();
      }
    });
  }
  // Blocking calls from this thread meanwhile, as the logout runs while the workers serve.
  std::vector<std::string> blocking_wrong;
  for (int i = 0; i < kBlocking; ++i) {
    std::string target = "/blocking/" + std::to_string(i);
    std::string m = Mismatch(client.PerformSync({"POST", server.Url(target), {}, "b"}),
                             "POST " + target + " b");
    if (!m.empty()) blocking_wrong.push_back(target + ": " + m);
  }
  for (std::thread& t : loops) t.join();

  for (const std::vector<std::string>& w : wrong) {
    EXPECT_TRUE(w.empty()) << w.size() << " wrong, first " << w[0];
  }
  EXPECT_TRUE(blocking_wrong.empty()) << blocking_wrong[0];
  State s = server.Snapshot();
  EXPECT_EQ(s.seen.size(), static_cast<size_t>(kLoops * kBursts * kPerBurst * kInTurn + kBlocking));
  // Connections are kept and reused within each loop: never more than one per coroutine of a
  // burst, and one for all the blocking calls.
  EXPECT_LE(s.connections, kLoops * kPerBurst + 1);
}

TEST(HttpClient, LoopDestroyedWithTransfersInFlight) {
  // Half the requests get no answer at all, half the head and part of the body.
  LoopbackServer server([](const LoopbackServer::Seen& seen, LoopbackServer&) {
    if (seen.target == "/hold") return Reply::kHold;
    return seen.target == "/half" ? Reply::kHalfAnswer : Reply::kAnswer;
  });
  Client client;
  constexpr int kTransfers = 6;
  struct Counted {
    int* count;
    ~Counted() { ++*count; }
  };
  int frames_destroyed = 0;
  int resumed = 0;
  auto io = std::make_unique<asio::io_context>();
  for (int i = 0; i < kTransfers; ++i) {
    asio::co_spawn(
        *io,
        [&, i]() -> asio::awaitable<void> {
          Counted frame{&frames_destroyed};
          Request request{"GET", server.Url(i % 2 == 0 ? "/hold" : "/half"), {}, std::nullopt};
          Outcome o = co_await client.Perform(std::move(request));
          ++resumed;
        },
        asio::detached);
  }
  std::thread runner([&] { io->run(); });
  bool all_sent =
      server.WaitUntil([](const State& s) { return s.seen.size() == size_t{kTransfers}; });
  io->stop();
  runner.join();
  io.reset();
  ASSERT_TRUE(all_sent);

  // The waiting coroutines went with the loop, without being resumed, and so did their
  // connections.
  EXPECT_EQ(frames_destroyed, kTransfers);
  EXPECT_EQ(resumed, 0);
  EXPECT_TRUE(server.WaitUntil([](const State& s) { return s.closed_by_client == kTransfers; }))
      << server.Snapshot().closed_by_client << " of " << kTransfers << " connections closed";

  // The client itself is unharmed: another loop's transfer goes through.
  asio::io_context next;
  std::string m = "not run";
  asio::co_spawn(
      next,
      [&]() -> asio::awaitable<void> {
        Request request{"POST", server.Url("/after"), {}, "x"};
        m = Mismatch(co_await client.Perform(std::move(request)), "POST /after x");
      },
      asio::detached);
  next.run();
  EXPECT_EQ(m, "");
}

TEST(HttpClient, KeptConnectionDroppedByTheServer) {
  struct Case {
    const char* name;
    // What the server does with the first connection's `nth` request (1-based).
    int nth;
    Reply reply;
    bool wait_for_close;  // let the close arrive before the next transfer starts
    // (target, connection) of every request the server saw.
    std::vector<std::pair<std::string, int>> want_seen;
  } cases[] = {
      // libcurl finds the cached connection dead and opens another.
      {"closed while idle", 1, Reply::kAnswerThenClose, true,
       {{"/1", 0}, {"/2", 1}, {"/3", 1}}},
      // A request met by a close with no answer on a reused connection is sent once more, on a
      // new connection.
      {"closed on the next request", 2, Reply::kClose, false,
       {{"/1", 0}, {"/2", 0}, {"/2", 1}, {"/3", 1}}},
      // The same for a reset.
      {"reset on the next request", 2, Reply::kReset, false,
       {{"/1", 0}, {"/2", 0}, {"/2", 1}, {"/3", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&c](const LoopbackServer::Seen& seen, LoopbackServer& self) {
      int on_first = 0;
      for (const auto& s : self.Snapshot().seen) on_first += s.connection == 0 ? 1 : 0;
      return seen.connection == 0 && on_first == c.nth ? c.reply : Reply::kAnswer;
    });
    Client client;
    asio::io_context io;
    std::vector<std::string> wrong;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::string target : {"/1", "/2", "/3"}) {
            Request request{"PUT", server.Url(target), {}, "p"};
            std::string m =
                Mismatch(co_await client.Perform(std::move(request)), "PUT " + target + " p");
            if (!m.empty()) wrong.push_back(target + ": " + m);
            if (target == "/1" && c.wait_for_close) {
              // Blocks this loop, which has nothing else to do.
              server.WaitUntil([](const State& s) { return s.closed_by_server == 1; });
            }
          }
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(wrong.empty()) << wrong[0];
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& s : server.Snapshot().seen) seen.emplace_back(s.target, s.connection);
    EXPECT_EQ(seen, c.want_seen);
  }
}

TEST(HttpClient, ConnectionEndedOnAFreshConnection) {
  // A new connection is not retried: the failure says how the answer ended, in libcurl's words
  // for a failed read, and whether the body had begun.
  struct Case {
    Reply reply;
    std::string text;
    bool body_started;
  } cases[] = {
      {Reply::kClose, "Empty reply from server", false},
      {Reply::kReset, "Recv failure: Connection reset by peer", false},
      {Reply::kHalfThenClose, "transfer closed with outstanding read data remaining", true},
      {Reply::kHalfThenReset, "Recv failure: Connection reset by peer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LoopbackServer server([&c](const LoopbackServer::Seen&, LoopbackServer&) { return c.reply; });
    Client client;
    asio::io_context io;
    Outcome o;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Request request{"PUT", server.Url("/x"), {"Content-Type: application/json"}, "{}"};
          o = co_await client.Perform(std::move(request));
        },
        asio::detached);
    io.run();
    const Failure* f = std::get_if<Failure>(&o);
    ASSERT_NE(f, nullptr) << std::get<Response>(o).status_text;
    EXPECT_EQ(f->text, c.text);
    EXPECT_EQ(f->body_started, c.body_started);
    EXPECT_EQ(server.Snapshot().seen.size(), 1u);
  }
}

TEST(HttpClient, AnswerForms) {
  // Each answer to a first request, then whether the connection carries a second one (answered
  // plainly): what the status line, the header fields and the body make of the outcome.
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // "<status text>|<Retry-After>|<body>", or "failure: <text>"
    bool kept;
  } cases[] = {
      {"common", "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: application/json\r\n"
                 "Content-Length: 4\r\nConnection: keep-alive\r\n\r\n{}ab",
       "200 OK||{}ab", true},
      {"no connection field", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}", "201 Created||{}",
       true},
      {"names in any case, padded values",
       "HTTP/1.1 429 Too Many Requests\r\ncontent-length:  3 \r\nRETRY-AFTER: \t 7 \t\r\n"
       "x-empty:\r\n\r\n{ }",
       "429 Too Many Requests|7|{ }", true},
      {"the last Retry-After", "HTTP/1.1 503 Busy\r\nRetry-After: 1\r\nRetry-After: 2\r\nContent-Length: 0\r\n\r\n",
       "503 Busy|2|", true},
      {"connection close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nok",
       "200 OK||ok", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "200 OK||ok", false},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok",
       "200 OK||ok", true},
      {"connection list", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive, close\r\n\r\nok",
       "200 OK||ok", false},
      {"proxy-connection close",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nok", "200 OK||ok", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n1\r\n!\r\n0\r\n\r\n",
       "200 OK||ok!", true},
      {"no reason phrase", "HTTP/1.1 502 \r\nContent-Length: 1\r\n\r\nx", "502 ||x", true},
      {"reason with obs-text", "HTTP/1.1 200 \xC3\x93K\r\nContent-Length: 1\r\n\r\nx", "200 \xC3\x93K||x",
       true},
      {"value with obs-text", "HTTP/1.1 200 OK\r\nX-A: \xC3\xA9\r\nContent-Length: 1\r\n\r\nx", "200 OK||x",
       true},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "204 No Content||", true},
      {"status 999", "HTTP/1.1 999 Odd\r\nContent-Length: 1\r\n\r\nx", "999 Odd||x", true},
      {"more bytes than the length", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxyz", "200 OK||x", false},
      {"two equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       "200 OK||x", true},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
       "failure: invalid answer: multiple Content-Length", false},
      {"a length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\nx",
       "failure: invalid answer: bad Transfer-Encoding", false},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       "200 OK||x", true},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nx",
       "failure: invalid answer: bad Content-Length", false},
      {"bad field name", "HTTP/1.1 200 OK\r\nX A: 1\r\nContent-Length: 1\r\n\r\nx",
       "failure: invalid answer: bad field", false},
      {"control byte in a value", "HTTP/1.1 200 OK\r\nX-A: a\x01\r\nContent-Length: 1\r\n\r\nx",
       "failure: invalid answer: bad value", false},
      {"folded value", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 1\r\n\r\nx", "200 OK||x", true},
      {"bad version", "HTTP/1.x 200 OK\r\nContent-Length: 1\r\n\r\nx", "failure: invalid answer: bad version",
       false},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 1\n\nx", "failure: invalid answer: bad reason", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([](const LoopbackServer::Seen& seen, LoopbackServer&) {
      return seen.target == "/raw" ? Reply::kRaw : Reply::kAnswer;
    });
    server.SetRaw(c.answer);
    Client client;
    asio::io_context io;
    std::string got, second;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Request first{"GET", server.Url("/raw"), {}, std::nullopt};
          Outcome o = co_await client.Perform(std::move(first));
          if (auto* f = std::get_if<Failure>(&o)) {
            got = "failure: " + f->text;
          } else {
            const Response& r = std::get<Response>(o);
            got = r.status_text + "|" + r.retry_after + "|" + r.body;
          }
          Request next{"GET", server.Url("/next"), {}, std::nullopt};
          Outcome n = co_await client.Perform(std::move(next));
          second = Mismatch(n, "GET /next ");
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(second, "");
    EXPECT_EQ(server.Snapshot().connections, c.kept ? 1 : 2);
  }
}

// A chunked answer cut in two at every byte, the parts read apart: the parser takes what it can
// of a read (the head, whole chunks) and waits for the rest, which is not parsed twice.
TEST(HttpClient, ChunkedAnswerInTwoReads) {
  const std::string answer =
      "HTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\n\r\n";
  for (size_t cut = 1; cut < answer.size(); ++cut) {
    SCOPED_TRACE(::testing::PrintToString(answer.substr(0, cut)));
    LoopbackServer server([](const LoopbackServer::Seen&, LoopbackServer&) { return Reply::kRaw; });
    server.SetRaw(std::vector<std::string>{answer.substr(0, cut), answer.substr(cut)});
    Client client;
    Request request{"GET", server.Url("/chunked"), {}, std::nullopt};
    Outcome o = client.PerformSync(request);
    const Response* r = std::get_if<Response>(&o);
    ASSERT_NE(r, nullptr) << std::get<Failure>(o).text;
    EXPECT_EQ(r->status_text, "200 Fine");
    EXPECT_EQ(r->body, "abcdefg");
  }
}

// The header lines named X-... of a request head, in order.
std::vector<std::string> OwnHeaders(const std::string& head) {
  std::vector<std::string> out;
  for (size_t at = head.find("\r\n"); at != std::string::npos;) {
    size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end == std::string::npos ? end : end - at - 2);
    if (line.rfind("X-", 0) == 0) out.push_back(line);
    at = end;
  }
  return out;
}

TEST(HttpClient, SharedHeadersGoBeforeTheRequestsOwn) {
  // Over a kept connection, and through a proxy (whole libcurl transfers, whose handles keep
  // the header list of their last request): the proxy is the loopback server itself, which
  // then sees the absolute URL as the target.
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "through a proxy" : "kept connection");
    LoopbackServer server;
    if (proxy) {
      ::setenv("http_proxy", server.Url("").c_str(), 1);
      ::setenv("no_proxy", "", 1);
    }
    auto a = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"X-Shared: a", "X-Second: a"});
    auto b = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"X-Shared: b"});
    struct Sent {
      std::shared_ptr<const std::vector<std::string>> shared;
      std::vector<std::string> own;
      std::vector<std::string> want;
    } sent[] = {
        {a, {"X-Own: 1"}, {"X-Shared: a", "X-Second: a", "X-Own: 1"}},
        {a, {"X-Own: 1"}, {"X-Shared: a", "X-Second: a", "X-Own: 1"}},  // the same list again
        {b, {"X-Own: 1"}, {"X-Shared: b", "X-Own: 1"}},                 // other shared lines
        {nullptr, {"X-Own: 2"}, {"X-Own: 2"}},                          // none
        {a, {}, {"X-Shared: a", "X-Second: a"}},
    };
    std::vector<std::string> wrong;
    {
      Client client;
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            // One after another, so that each reuses the connection (or the pooled handle).
            const std::string url = server.Url("/h");
            const std::string want = "PUT " + (proxy ? url : std::string("/h")) + " x";
            for (const Sent& s : sent) {
              Request request{"PUT", url, s.own, "x"};
              request.shared_headers = s.shared;
              Outcome o = co_await client.Perform(std::move(request));
              std::string m = Mismatch(o, want);
              if (!m.empty()) wrong.push_back(m);
            }
          },
          asio::detached);
      io.run();
    }
    if (proxy) {
      ::unsetenv("http_proxy");
      ::unsetenv("no_proxy");
    }
    EXPECT_TRUE(wrong.empty()) << wrong[0];
    State state = server.Snapshot();
    ASSERT_EQ(state.seen.size(), std::size(sent));
    for (size_t i = 0; i < std::size(sent); ++i) {
      EXPECT_EQ(OwnHeaders(state.seen[i].head), sent[i].want) << "request " << i;
    }
    EXPECT_EQ(state.connections, 1);
  }
}

// A listening socket that accepts nothing, its queue filled: a connect to it gets no answer.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent listener: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // The kernel queues a backlog of 0 as one connection: these fill it, and a later SYN is
    // dropped, so that the client's connect waits.
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), len);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpClient, ExchangesEndAtTheirDeadline) {
  constexpr auto kTimeout = std::chrono::milliseconds(700);
  // Through the proxy the target is the absolute URL.
  LoopbackServer server([](const LoopbackServer::Seen& seen, LoopbackServer&) {
    if (seen.target.ends_with("/hold")) return Reply::kHold;
    return seen.target.ends_with("/half") ? Reply::kHalfAnswer : Reply::kAnswer;
  });
  SilentListener silent;
  struct Case {
    const char* name;
    std::string url;
    bool kept_first;    // an answered request first, so that the held one reuses its connection
    bool proxy;         // through a proxy (the loopback server): a whole libcurl transfer
    bool blocking;      // PerformSync instead of Perform
    bool body_started;  // the failure came after the answer's head
    std::string want_text;
  } cases[] = {
      {"no answer", server.Url("/hold"), false, false, false, false,
       "no answer within the deadline of 700 ms"},
      {"no answer on a kept connection", server.Url("/hold"), true, false, false, false,
       "no answer within the deadline of 700 ms"},
      {"the body stalls", server.Url("/half"), false, false, false, true,
       "the answer did not end within the deadline of 700 ms"},
      {"the connect stalls", silent.Url("/x"), false, false, false, false,
       "no answer within the deadline of 700 ms"},
      // The loopback server takes the TLS hello for the start of a request and never answers.
      {"the TLS handshake stalls", "https" + server.Url("/x").substr(4), false, false, false,
       false, "no answer within the deadline of 700 ms"},
      {"blocking, no answer", server.Url("/hold"), true, false, true, false,
       "no answer within the deadline of 700 ms"},
      {"proxy, no answer", "http://example.invalid/hold", false, true, false, false,
       "no answer within the deadline of 700 ms"},
      {"proxy, the body stalls", "http://example.invalid/half", false, true, false, true,
       "the answer did not end within the deadline of 700 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proxy) {
      ::setenv("http_proxy", server.Url("").c_str(), 1);
      ::setenv("no_proxy", "", 1);
    }
    int closed_before = server.Snapshot().closed_by_client;
    auto client = std::make_unique<Client>(kTimeout);
    std::optional<Outcome> outcome;
    std::chrono::steady_clock::time_point start;
    auto held = [&] {
      start = std::chrono::steady_clock::now();
      return Request{"GET", c.url, {}, std::nullopt};
    };
    if (c.blocking) {
      EXPECT_EQ(Mismatch(client->PerformSync({"GET", server.Url("/first"), {}, std::nullopt}),
                         "GET /first "),
                "");
      outcome = client->PerformSync(held());
    } else {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            if (c.kept_first) {
              Request first{"GET", server.Url("/first"), {}, std::nullopt};
              EXPECT_EQ(Mismatch(co_await client->Perform(std::move(first)), "GET /first "), "");
            }
            Request request = held();
            outcome = co_await client->Perform(std::move(request));
          },
          asio::detached);
      // The loop ends by itself once the exchange is over: the deadline's timer is no work of
      // the loop (the first request's deadline was due only after the held one began).
      io.run();
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(outcome.has_value());
    const auto* f = std::get_if<Failure>(&*outcome);
    ASSERT_NE(f, nullptr) << Mismatch(*outcome, "");
    EXPECT_EQ(f->text, c.want_text);
    EXPECT_TRUE(f->timed_out);
    EXPECT_EQ(f->body_started, c.body_started);
    EXPECT_GE(took, kTimeout);
    EXPECT_LT(took, kTimeout + std::chrono::seconds(5));  // generous: a shared machine
    if (c.proxy || c.url.find(server.Url("").substr(7)) != std::string::npos) {
      // The held connection was closed at the deadline, not kept for the next request.
      EXPECT_TRUE(server.WaitUntil(
          [&](const State& s) { return s.closed_by_client > closed_before; }));
    }
    client.reset();
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
  }
}

TEST(HttpClient, BlockingCalls) {
  LoopbackServer server([](const LoopbackServer::Seen& seen, LoopbackServer& self) {
    if (seen.target != "/first") return Reply::kAnswer;
    // Answered once the second call has arrived, which it never does if it waits for this one.
    bool second = self.WaitUntil([](const State& s) {
      return std::any_of(s.seen.begin(), s.seen.end(),
                         [](const LoopbackServer::Seen& x) { return x.target == "/second"; });
    });
    return second ? Reply::kAnswer : Reply::kClose;
  });
  auto client = std::make_unique<Client>();

  // One after another: one kept-alive connection carries them.
  for (std::string target : {"/a", "/b", "/c"}) {
    EXPECT_EQ(Mismatch(client->PerformSync({"GET", server.Url(target), {}, std::nullopt}),
                       "GET " + target + " "),
              "");
  }
  EXPECT_EQ(server.Snapshot().connections, 1);

  // From two threads at once: neither waits for the other.
  Outcome first;
  std::thread other(
      [&] { first = client->PerformSync({"POST", server.Url("/first"), {}, "1"}); });
  bool arrived = server.WaitUntil([](const State& s) { return s.seen.size() == 4; });
  Outcome second = arrived ? client->PerformSync({"POST", server.Url("/second"), {}, "2"})
                           : Outcome{Failure{"the first call did not arrive", false}};
  other.join();
  EXPECT_EQ(Mismatch(first, "POST /first 1"), "");
  EXPECT_EQ(Mismatch(second, "POST /second 2"), "");
  EXPECT_EQ(server.Snapshot().connections, 2);

  // The kept connection goes with the client (the second call's went with its own loop).
  client.reset();
  EXPECT_TRUE(server.WaitUntil([](const State& s) { return s.closed_by_client == 2; }))
      << server.Snapshot().closed_by_client;
}

}  // namespace
}  // namespace pelorin::httpclient
