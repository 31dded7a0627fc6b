// The request head as handlers see it, over real loopback sockets: the method, the target and
// the fields as received, however Beast found them on the wire.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>

#include "net/http/server.h"
#include "support/tcp.h"

namespace pelorin::http {
namespace {

namespace asio = boost::asio;

// Answers with the method, the target, the field count and the values of X-A and X-B.
struct HeadServer {
  std::unique_ptr<Server> server;
  HeadServer() {
    Router router;
    router.Handle("/head", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      Result<std::string> body = co_await r.ReadBody();
      (void)w.Write(r.method + " " + r.target + " " + std::to_string(r.headers.size()) + " [" +
                    std::string(r.Header("x-a")) + "] [" + std::string(r.Header("X-B")) + "] " +
                    (body ? *body : "(failed)"));
    });
    server = std::make_unique<Server>(std::move(router), 1);
    server->Serve("127.0.0.1:0", [](const Error& e) { FAIL() << e.text(); });
    for (int i = 0; i < 1000 && server->port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

TEST(HttpHead, FieldsAsHandlersSeeThem) {
  HeadServer s;
  const std::string big(65533, 'v');  // the longest value taken
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  } cases[] = {
      {"names in any letter case", "GET /head HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-b: 2\r\n\r\n",
       "GET /head 3 [1] [2] "},
      {"the first of repeated fields counts",
       "GET /head HTTP/1.1\r\nX-A: first\r\nHost: h\r\nX-B: b\r\nx-a: second\r\n\r\n",
       "GET /head 4 [first] [b] "},
      {"blanks around a value dropped, inside kept",
       "GET /head HTTP/1.1\r\nHost: h\r\nX-A: \t a  b \t\r\nX-B:\r\n\r\n", "GET /head 3 [a  b] [] "},
      {"folded lines joined by one blank",
       "GET /head HTTP/1.1\r\nHost: h\r\nX-A: one\r\n  two\r\n\tthree\r\n\r\n", "GET /head 2 [one two three] [] "},
      {"an unknown method and an absolute target",
       "BREW http://example.org/head?q=1 HTTP/1.1\r\nHost: h\r\nX-B: b\r\n\r\n",
       "BREW http://example.org/head?q=1 2 [] [b] "},
      {"a body after the fields",
       "POST /head HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nX-A: a\r\n\r\nxyz", "POST /head 3 [a] [] xyz"},
      {"many fields", "GET /head HTTP/1.1\r\nHost: h\r\n" + [] {
         std::string fields;
         for (int i = 0; i < 40; ++i) fields += "F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
         return fields;
       }() + "X-B: last\r\n\r\n",
       "GET /head 42 [] [last] "},
      {"a value of the longest length", "GET /head HTTP/1.1\r\nHost: h\r\nX-A: " + big + "\r\n\r\n",
       "GET /head 2 [" + big + "] [] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::Exchange(s.server->port(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
  }
}

// Each request sees its own head only, however many came before it on the connection or on
// others (the server keeps served requests' room for the next ones).
TEST(HttpHead, EachRequestSeesOnlyItsOwnHead) {
  HeadServer s;  // one worker: every request below is served by the same thread
  const std::string long_value(3000, 'l');
  testing::TcpClient first(s.server->port());
  first.Send("POST /head?a=1 HTTP/1.1\r\nHost: h\r\nX-A: " + long_value +
             "\r\nX-B: b\r\nF1: 1\r\nF2: 2\r\nContent-Length: 4\r\n\r\nbody"
             "GET /h%65ad HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /head HTTP/1.1\r\nHost: h\r\nx-b: short\r\n\r\n");
  auto r1 = first.Read();
  auto r2 = first.Read();
  auto r3 = first.Read();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->body, "POST /head?a=1 6 [" + long_value + "] [b] body");
  EXPECT_EQ(r2->body, "GET /h%65ad 1 [] [] ");
  EXPECT_EQ(r3->body, "GET /head 2 [] [short] ");
  // A refused head, then a new connection.
  auto refused = testing::Exchange(s.server->port(), "GET /head HTTP/1.1\r\nX-A: a\r\nX-B: b\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  for (int i = 0; i < 3; ++i) {
    auto r = testing::Exchange(s.server->port(), "GET /head HTTP/1.0\r\nX-B: " + std::to_string(i) + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /head 1 [] [" + std::to_string(i) + "] ");
  }
}

}  // namespace
}  // namespace pelorin::http
