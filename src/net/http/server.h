// The HTTP/1.1 connection engine on Boost.Beast: one listener that hands accepted connections
// round a few worker threads (one per CPU the process may use), each with an event loop of its
// own, and one coroutine per connection that reads requests, lets the router (http/router.h)
// answer them and writes the answers.
//
//   http::Server server(std::move(router));        // or (router, workers) for a fixed count
//   server.Serve("0.0.0.0:6000", on_fatal);         // returns at once
//   Result<void> r = server.Shutdown(deadline);     // graceful: idle connections close at once
//
// Keep-alive, pipelining, Expect: 100-continue and chunked request bodies are supported; there
// is no body size limit and no time-out. What cannot be served is answered and the connection
// closed, before the handler runs: a malformed head 400 (431 when it is too large), a head whose
// body length could be read two ways 400 (Content-Length beside Transfer-Encoding) or 501 (any
// transfer coding but a lone "chunked"), an HTTP/1.1 request without exactly one Host 400.
// A chunked body found malformed while the handler reads it fails that read, and the answer is
// 400 and a close, whatever the handler wrote.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "net/http/router.h"

namespace pelorin::http {

class Server {
 public:
  explicit Server(Router router, unsigned workers = 0);  // 0: one per CPU the process may use
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening on "host:port" in the background and returns at once. When listening or
  // accepting fails for good, `on_fatal` is called with the error, on a worker thread.
  void Serve(std::string address, std::function<void(const Error&)> on_fatal);

  // Stops accepting, closes idle connections, lets requests in progress finish and returns
  // when no connection is left, or "context deadline exceeded" when the deadline passes first.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port once listening (0 before); for tests that listen on port 0.
  unsigned short port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::http
