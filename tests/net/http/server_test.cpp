// The HTTP server over real loopback sockets: routing, keep-alive, pipelining, bodies, shutdown.
#include "net/http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "base/log/log.h"
#include "support/stderr.h"
#include "support/tcp.h"

namespace pelorin::http {
namespace {

namespace asio = boost::asio;
using testing::TcpClient;

struct TestServer {
  std::atomic<int> slow_started{0};
  std::atomic<bool> release{false};  // /slow answers only once the test sets this
  std::unique_ptr<Server> server;

  explicit TestServer(Limits limits = {}) {
    Router router;
    router.Handle("/echo", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      Result<std::string> body = co_await r.ReadBody();
      if (!body) {
        w.WriteHeader(500);
        co_return;
      }
      (void)w.Write(r.method + " " + r.target + " " + *body);
    });
    router.Handle("/empty", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      w.WriteHeader(500);
      co_return;
    });
    router.Handle("/slow", [this](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      ++slow_started;
      co_await Released();
      (void)w.Write("slow");
    });
    // Answers its target after a millisecond, so that many requests are in progress at once.
    router.Handle("/tick", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
      (void)w.Write(r.target);
    });
    // As /slow, with a log line first.
    router.Handle("/logged", [this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      log::Printf("serving %s", r.target.c_str());
      ++slow_started;
      co_await Released();
      (void)w.Write("done");
    });
    server = std::make_unique<Server>(std::move(router), 2, limits);
    server->Serve("127.0.0.1:0", [](const Error& e) { FAIL() << e.text(); });
    for (int i = 0; i < 1000 && server->port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int port() const { return server->port(); }

  asio::awaitable<void> Released() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

TEST(HttpServer, RoutesRedirectsAndNotFound) {
  TestServer s;
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string location = "";
  } cases[] = {
      {"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, "GET /echo "},
      {"PUT /echo?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200, "PUT /echo?a=1 abc"},
      {"DELETE /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, "DELETE /echo "},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"GET /echo/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"GET //echo?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 301,
       "<a href=\"/echo?q=1\">Moved Permanently</a>.\n\n", "/echo?q=1"},
      {"POST /x/../echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 301, "", "/echo"},
      {"GET /%65cho HTTP/1.1\r\nHost: x\r\n\r\n", 200, "GET /%65cho "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = testing::Exchange(s.port(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (!c.location.empty()) {
      EXPECT_EQ(r->headers["location"], c.location);
    }
  }
}

TEST(HttpServer, ContentTypeOnlyForNonEmptyAnswers) {
  TestServer s;
  auto ok = testing::Exchange(s.port(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->headers["content-type"], "text/plain; charset=utf-8");
  auto empty = testing::Exchange(s.port(), "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 500);
  EXPECT_FALSE(empty->Has("content-type"));
  EXPECT_EQ(empty->headers["content-length"], "0");
}

TEST(HttpServer, KeepAlivePipeliningAndChunkedBodies) {
  TestServer s;
  TcpClient c(s.port());
  // Three requests in one write, one of them chunked: answered in order on one connection.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n1"
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
         "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  for (const char* want : {"POST /echo 1", "POST /echo abcde", "GET /echo "}) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
  // Expect: 100-continue gets its interim answer before the body is sent.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send("hi");
  auto final_answer = c.Read();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->body, "POST /echo hi");
}

TEST(HttpServer, LargeBodiesWithinTheLimit) {
  TestServer s;
  std::string body(8 << 20, 'x');
  TcpClient c(s.port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  auto r = c.Read(30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), std::string("POST /echo ").size() + body.size());
}

// A Content-Length is only the sender's claim: one far beyond memory is not reserved up front
// (with no body limit to refuse it first). The request waits for its body like any other, a body
// cut short is answered as a failed read (500 from this handler), and the connection is counted
// as ended, so that a stop is not held up.
TEST(HttpServer, ContentLengthBeyondMemory) {
  Limits unlimited;
  unlimited.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  TestServer s(unlimited);
  for (std::string length : {"100000000000000", "9223372036854775807"}) {
    TcpClient c(s.port());
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\nabc");
    c.ShutdownSend();
    auto r = c.Read();
    ASSERT_TRUE(r) << length;
    EXPECT_EQ(r->status, 500) << length;
    EXPECT_TRUE(c.WaitClosed()) << length;
  }
  EXPECT_TRUE(s.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST(HttpServer, MalformedRequestsAreAnsweredAndClosed) {
  TestServer s;
  for (std::string bad : {"GARBAGE\r\n\r\n", "GET /echo HTTP/1.1\r\nBad Header\r\n\r\n",
                          "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    TcpClient c(s.port());
    c.Send(bad);
    auto r = c.Read();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_TRUE(c.WaitClosed()) << bad;
  }
  // A broken chunked body reaches the handler as a read error; the answer is 400 whatever the
  // handler wrote, and the connection closes.
  TcpClient c(s.port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.WaitClosed());
}

// A field name or value longer than 65,533 bytes, within the head's 1 MiB limit, is refused as
// too large a head, whether the head comes in one piece or in several; the server goes on
// serving and stops in time.
TEST(HttpServer, OverlongFieldsAreRefusedAsTooLargeAHead) {
  TestServer s;
  const std::string big(70000, 'v');
  for (const std::string& head : {"GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
                                  "GET /echo HTTP/1.1\r\nHost: x\r\nX-" + big + ": v\r\n\r\n"}) {
    for (size_t pieces : {size_t{1}, size_t{7}}) {
      TcpClient c(s.port());
      size_t step = head.size() / pieces + 1;
      for (size_t at = 0; at < head.size(); at += step) {
        c.Send(head.substr(at, step));
        if (pieces > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      auto r = c.Read();
      ASSERT_TRUE(r) << pieces;
      EXPECT_EQ(r->status, 431) << pieces;
      EXPECT_TRUE(c.WaitClosed()) << pieces;
    }
  }
  TcpClient c(s.port());
  c.Send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(65533, 'v') + "\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(s.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  TestServer s;
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<TcpClient>(s.port()));
    idle.back()->Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.back()->Read());
  }
  TcpClient slow(s.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (s.slow_started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::thread stopper([&] {
    EXPECT_TRUE(s.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  });
  // The idle connections close while the slow request is still held.
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(10000));
  s.release = true;
  auto r = slow.Read();  // the request in progress still gets its answer
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  EXPECT_EQ(r->headers["connection"], "close");
  stopper.join();
  EXPECT_FALSE(TcpClient(s.port()).connected());  // no longer accepting
}

TEST(HttpServer, ShutdownDeadline) {
  TestServer s;
  TcpClient slow(s.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (s.slow_started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Result<void> r = s.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  s.release = true;
  ASSERT_TRUE(slow.Read());  // the server keeps finishing it
}

// With many requests in progress a loop reads a kept connection's next request ahead, after the
// turn's ready work, instead of waiting for it: every answer still goes to its own request,
// whether the next one was there by then, came later, or was sent along with the last.
TEST(HttpServer, BusyLoopsServeKeptConnectionsInTurn) {
  constexpr int kClients = 32, kRequests = 20;
  TestServer s;
  std::vector<std::string> wrong[kClients];
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      TcpClient client(s.port());
      for (int i = 0; i < kRequests; ++i) {
        std::string target = "/tick?c=" + std::to_string(c) + "&i=" + std::to_string(i);
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        const bool pair = c % 4 == 0 && i % 5 == 0 && i + 1 < kRequests;  // two requests at once
        std::string second = "/tick?c=" + std::to_string(c) + "&i=" + std::to_string(i + 1);
        if (pair) request += "GET " + second + " HTTP/1.1\r\nHost: x\r\n\r\n";
        client.Send(request);
        for (const std::string& want : pair ? std::vector{target, second} : std::vector{target}) {
          auto r = client.Read();
          if (!r || r->status != 200 || r->body != want) wrong[c].push_back(want);
        }
        if (pair) ++i;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (const auto& w : wrong) EXPECT_TRUE(w.empty()) << w.size() << " wrong, first " << w[0];
  EXPECT_TRUE(s.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// Many requests in progress on one loop have the loop write their log lines together; those
// lines still come out while the requests are being served, not only when the loop ends.
TEST(HttpServer, LinesLoggedUnderLoadComeOutWhileServing) {
  constexpr int kRequests = 24;  // 12 on each of the two loops
  testing::CapturedStderr err;
  TestServer s;
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<TcpClient>(s.port()));
    clients.back()->Send("GET /logged?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 5000 && s.slow_started < kRequests; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(s.slow_started, kRequests);
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_TRUE(err.WaitFor("serving /logged?n=" + std::to_string(i) + "\n", std::chrono::seconds(5))) << i;
  }
  s.release = true;
  for (auto& c : clients) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
  EXPECT_TRUE(s.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  err.Finish();
}

TEST(HttpServer, ListenFailures) {
  struct Case {
    std::string address, want_start;
  } cases[] = {
      {"::1:0", "listen tcp: address ::1:0: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"no-such-host.invalid:0", "listen tcp no-such-host.invalid:0: lookup: "},
  };
  for (const Case& c : cases) {
    Server server(Router{}, 1);
    std::promise<std::string> failed;
    server.Serve(c.address, [&](const Error& e) { failed.set_value(e.text()); });
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.address;
    EXPECT_EQ(f.get().rfind(c.want_start, 0), 0u) << c.address;
  }
  TestServer s;
  Server second(Router{}, 1);
  std::promise<std::string> failed;
  second.Serve("127.0.0.1:" + std::to_string(s.port()), [&](const Error& e) { failed.set_value(e.text()); });
  std::string text = failed.get_future().get();
  EXPECT_NE(text.find("bind: "), std::string::npos) << text;
}

}  // namespace
}  // namespace pelorin::http
