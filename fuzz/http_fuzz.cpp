// The HTTP request path of the service fed raw bytes over a real loopback connection: the real
// routes and handlers, with a homeserver stand-in that answers at once. For every input the
// server must answer or close the connection once the client has finished sending — no crash,
// no hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "service/server/server.h"

namespace {

using namespace pelorin;

class InstantWriter : public matrix::Writer {
 public:
  boost::asio::awaitable<Result<matrix::SendResult>> React(std::string, std::string, std::string,
                                                           std::string = {}) override {
    co_return matrix::SendResult{"$r"};
  }
  boost::asio::awaitable<Result<matrix::SendResult>> Reply(std::string, std::string, std::string,
                                                           std::string) override {
    co_return matrix::SendResult{"$p"};
  }
  boost::asio::awaitable<Result<matrix::SendResult>> SendMessage(std::string room,
                                                                 matrix::MessageEvent) override {
    if (room == "fail") co_return Error("refused");
    co_return matrix::SendResult{"$m"};
  }
  boost::asio::awaitable<Result<matrix::SendResult>> Send(std::string room, std::string, std::string) override {
    if (room == "fail") co_return Error("refused");
    co_return matrix::SendResult{"$s"};
  }
  boost::asio::awaitable<Result<matrix::SendResult>> Edit(std::string, std::string, std::string,
                                                          std::string) override {
    co_return matrix::SendResult{"$e"};
  }
};

class InstantWriteCloser : public matrix::WriteCloser {
 public:
  Result<void> Close() override { return {}; }
  std::shared_ptr<matrix::Writer> GetWriter() override { return std::make_shared<InstantWriter>(); }
};

struct Fixture {
  std::unique_ptr<server::Server> record;
  std::unique_ptr<http::Server> http;
  Fixture() {
    cfg::AppSettings s;
    cfg::setDefaults(s);
    s.ResolveMode = cfg::ResolveMode::kReaction;
    record = server::BuildServer(std::make_shared<Context>(), std::make_shared<InstantWriteCloser>(), s);
    http = std::make_unique<http::Server>(record->Routes(), 2);
    http->Serve("127.0.0.1:0", [](const Error&) { std::abort(); });
    while (http->port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;  // one server for the whole run
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fixture->http->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a malformed head
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Everything sent: the server must close within the time (it may answer first).
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (true) {
    if (::poll(&p, 1, 5000) <= 0) std::abort();  // a hang
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
