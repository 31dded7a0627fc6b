// Request framing over raw loopback sockets, sent as a hostile client would: every request whose
// length could be read two ways is refused and its connection closed, and a body that is itself
// a request never gets an answer of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <thread>

#include "net/http/server.h"
#include "support/tcp.h"

namespace pelorin::http {
namespace {

namespace asio = boost::asio;

// A request that must never be answered when it arrives inside another request's body.
const std::string kSmuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

// Runs a server whose /echo handler reports back through the counters. The handler captures this,
// so the object must stay where it was built. The server is declared last and is therefore
// destroyed before the counters its handler increments.
struct FramingServer {
  // Atomic because handlers run on the server's threads while the test reads and resets the
  // counts.
  std::atomic<int> calls{0};         // handler runs
  std::atomic<int> read_errors{0};   // ReadBody results that were errors
  std::unique_ptr<Server> server;

  FramingServer() {
    Router router;
    router.Handle("/echo", [this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      // Counted before the body is read, so a request whose body turns out malformed still counts
      // as a handler run.
      ++calls;
      Result<std::string> body = co_await r.ReadBody();
      if (!body) {
        ++read_errors;
        // The tests expect 400 for a malformed body, so this 500 and its text would show up as a
        // mismatch if they reached the client.
        w.WriteHeader(500);
        (void)w.Write("handler saw: " + body.error().text());
        co_return;
      }
      (void)w.Write(r.method + " " + r.target + " " + *body);
    });
    server = std::make_unique<Server>(std::move(router), 2);
    server->Serve("127.0.0.1:0", [](const Error& e) { FAIL() << e.text(); });
    // Port 0 lets the system choose a free port, and port() stays 0 until that is known. The wait
    // ends after 1000 rounds of 2 ms, about two seconds.
    for (int i = 0; i < 1000 && server->port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

// Sends the bytes on a fresh connection and returns all that comes back until the server
// closes, or nothing when it has not closed within the time.
std::optional<std::string> SendAndReadToClose(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // One send may take only part of the bytes, so the loop continues from done. MSG_NOSIGNAL turns
  // a write to a closed connection into an error instead of a SIGPIPE that would end the test
  // process.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before it has read everything
    done += static_cast<size_t>(n);
  }
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (true) {
    // The ten seconds apply to each wait for more bytes, not to the whole exchange.
    if (::poll(&p, 1, 10000) <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset. Both end the
    // reading, and what arrived before is kept.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // May be an empty string, when the server closed without answering, which differs from nullopt.
  return got;
}

// The text as one chunk and the last chunk after it.
std::string AsChunks(const std::string& text) {
  // Sixteen hex digits hold a 64-bit size, and one more byte holds the terminating NUL.
  char size_hex[17];
  std::snprintf(size_hex, sizeof size_hex, "%zx", text.size());
  // The parentheses make a std::string first, since two C strings cannot be added. "abc" gives
  // "3\r\nabc\r\n0\r\n\r\n", and the 40 bytes of kSmuggled get the size line "28".
  return size_hex + ("\r\n" + text) + "\r\n0\r\n\r\n";
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches would count
  // separately. "HTTP/1." cannot overlap itself.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Most cases are refused from the head alone, before the handler runs. The last four have a valid
// head and fail only in the chunks, so there the handler runs once and its ReadBody fails.
TEST(HttpFraming, RefusedRequestsCloseAndNeverAnswerTheirBody) {
  FramingServer s;
  // Ends without the blank line, so that a case can add its own fields and close the head itself.
  // chunked_post below already has a closed head.
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked_post = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string length = std::to_string(kSmuggled.size());  // kSmuggled as the whole body
  const std::string as_chunks = AsChunks(kSmuggled);
  struct Case {
    std::string name;
    std::string request;  // each carries kSmuggled where a misreading would find a request
    int status;
    std::string body;
    bool handler_runs = false;  // only for a body found malformed while the handler reads it
  } cases[] = {
      {"Content-Length then Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400,
       "400 Bad Request"},
      {"Transfer-Encoding then Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + kSmuggled, 400,
       "400 Bad Request"},
      {"unknown coding beside Content-Length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: " + length + "\r\n\r\n" + kSmuggled, 400,
       "400 Bad Request"},
      {"two different Content-Lengths",
       post + "Content-Length: 0\r\nContent-Length: " + length + "\r\n\r\n" + kSmuggled, 400, "400 Bad Request"},
      {"negative Content-Length", post + "Content-Length: -1\r\n\r\n" + kSmuggled, 400,
       "400 Bad Request"},
      {"bare LF line ends", "POST /echo HTTP/1.1\nHost: x\nContent-Length: " + length + "\n\n" + kSmuggled, 400,
       "400 Bad Request"},
      {"bare LF after a header", post + "Content-Length: " + length + "\n\r\n" + kSmuggled, 400,
       "400 Bad Request"},
      {"HTTP/2.0 request line", "POST /echo HTTP/2.0\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" + kSmuggled,
       400, "400 Bad Request"},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + kSmuggled, 501,
       "501 Not Implemented: unsupported transfer encoding"},
      {"unknown coding xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + kSmuggled, 501,
       "501 Not Implemented: unsupported transfer encoding"},
      {"content coding before chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + as_chunks, 501,
       "501 Not Implemented: unsupported transfer encoding"},
      {"two lines gzip then chunked",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + as_chunks,
       501, "501 Not Implemented: unsupported transfer encoding"},
      {"two lines chunked then chunked",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + as_chunks,
       501, "501 Not Implemented: unsupported transfer encoding"},
      {"empty Transfer-Encoding", post + "Transfer-Encoding:\r\n\r\n" + kSmuggled, 501,
       "501 Not Implemented: unsupported transfer encoding"},
      {"refused before 100 Continue",
       post + "Expect: 100-continue\r\nTransfer-Encoding: identity\r\n\r\n" + kSmuggled, 501,
       "501 Not Implemented: unsupported transfer encoding"},
      {"HTTP/1.1 without Host", "POST /echo HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" + kSmuggled, 400,
       "400 Bad Request: missing required Host header"},
      {"two Hosts", post + "Host: y\r\nContent-Length: " + length + "\r\n\r\n" + kSmuggled, 400,
       "400 Bad Request: too many Host headers"},
      {"chunk size overflows 64 bits", chunked_post + "10000000000000000\r\n" + kSmuggled, 400,
       "400 Bad Request", true},
      {"chunk size not hex", chunked_post + "zz\r\n" + kSmuggled, 400, "400 Bad Request", true},
      {"chunk not ended by CRLF", chunked_post + "3\r\nabcXY" + kSmuggled, 400, "400 Bad Request",
       true},
      {"second chunk bad after a good one", chunked_post + "3\r\nabc\r\n-1\r\n" + kSmuggled, 400,
       "400 Bad Request", true},
  };
  // A failed case is reported under its name and the loop goes on, except where the follow-up
  // request gets no answer, which ends the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The follow-up request at the end of each round also runs the handler, so the counts must
    // start again from zero here.
    s.calls = 0;
    s.read_errors = 0;
    std::optional<std::string> got = SendAndReadToClose(s.server->port(), c.request);
    if (!got) {
      ADD_FAILURE() << "the connection stayed open";
      continue;
    }
    EXPECT_EQ(CountOf(*got, "HTTP/1."), 1u) << *got;  // one answer, none for the smuggled request
    // Thirteen characters cover "HTTP/1.1 " (9), the three-digit status and the blank after it.
    EXPECT_EQ(got->substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ") << *got;
    // The line ends on both sides make this match one whole header line, not part of a longer one.
    EXPECT_NE(got->find("\r\nConnection: close\r\n"), std::string::npos) << *got;
    size_t body_at = got->find("\r\n\r\n");
    // The first blank line ends the head, and 4 skips its "\r\n\r\n". Everything after it must
    // equal the expected body, so a second answer would fail here as well.
    EXPECT_EQ(body_at == std::string::npos ? "(no head)" : got->substr(body_at + 4), c.body);
    // A refused head never reaches the handler; a malformed body is a failed read for it.
    EXPECT_EQ(s.calls, c.handler_runs ? 1 : 0);
    EXPECT_EQ(s.read_errors, c.handler_runs ? 1 : 0);
    // The server goes on serving new connections.
    auto next = testing::Exchange(s.server->port(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next);
    // The closing blank is the handler's separator before an empty body.
    EXPECT_EQ(next->body, "GET /echo ");
  }
}

// Sends a second request right behind each one. If the server took too few or too many bytes for
// the first body, the second would be misread and its answer would be wrong or absent.
TEST(HttpFraming, WellFramedRequestsAreServedAsBefore) {
  FramingServer s;
  struct Case {
    std::string name;
    std::string request;
    std::string body;
    // False only for plain HTTP/1.0, where the connection closes after one answer unless the
    // client asks for keep-alive.
    bool kept_alive = true;
  } cases[] = {
      {"chunked with blanks and tabs, any letter case",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \t ChUnKeD\t \r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST /echo abc"},
      {"chunked with a chunk extension and a trailer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;name=value\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "POST /echo abc"},
      {"a chunked body that looks like a request",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + AsChunks(kSmuggled),
       "POST /echo " + kSmuggled},
      {"Host with an empty value", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n", "GET /echo "},
      {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\n\r\n", "GET /echo ", false},
      {"HTTP/1.0 kept alive without Host", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET /echo "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpClient client(s.server->port());
    // Both requests go out in one call, before any answer is read.
    client.Send(c.request + "GET /echo?next HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    auto next = client.Read();  // at once when the server closes
    if (c.kept_alive) {
      ASSERT_TRUE(next) << "the pipelined request got no answer";
      // The "?next" target shows that this answer belongs to the second request.
      EXPECT_EQ(next->body, "GET /echo?next ");
    } else {
      // The second request must go unanswered and the connection must also be closed, so both are
      // checked.
      EXPECT_FALSE(next);
      EXPECT_TRUE(client.WaitClosed());
    }
  }
  // Never reset in this test, so one check covers the bodies of all the cases.
  EXPECT_EQ(s.read_errors, 0);
}

}  // namespace
}  // namespace pelorin::http
