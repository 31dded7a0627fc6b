// An HTTP/1.1 server on Boost.Beast with one coroutine per connection, run by a few worker
// threads (one per CPU the process may use), each with an event loop of its own; one listener
// hands accepted connections round the workers.
//
//   http::Router router;
//   router.Handle("/metrics", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> { ... });
//   http::Server server(std::move(router));
//   server.Serve("0.0.0.0:6000", on_fatal);       // returns at once
//   Result<void> r = server.Shutdown(deadline);   // graceful: idle connections close at once
//
// Routes match exact paths with any method; the query is ignored. A path that is not in clean
// form is redirected (301) to its clean form; any other path is answered 404. Keep-alive,
// pipelining and chunked request bodies are supported; there is no body size limit and no
// time-out. Handlers run on the connection's worker thread and must not block it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.h"

namespace pelorin::http {

// Equality of two texts with ASCII letters compared without regard to case, as HTTP compares
// header names and scheme words.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

class Request {
 public:
  std::string method;
  std::string target;  // as received: path, "?" and the raw query
  std::vector<std::pair<std::string, std::string>> headers;

  std::string_view RawQuery() const;
  // The value of the first header with this name (any letter case), or "".
  std::string_view Header(std::string_view name) const;

  // Reads the whole body. Call at most once; an absent body reads as empty.
  boost::asio::awaitable<Result<std::string>> ReadBody() { return read_body_(); }

  std::function<boost::asio::awaitable<Result<std::string>>()> read_body_;
};

// Collects the answer; the connection writes head and body in one write once the handler is
// done. The first WriteHeader or Write fixes the status (200 for a Write); later calls to
// WriteHeader are ignored.
class ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value);
  void WriteHeader(int status);
  Result<void> Write(std::string_view data);

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  bool HasHeader(std::string_view name) const;

 private:
  int status_ = 0;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

class Router {
 public:
  void Handle(std::string path, Handler handler);
  // Answers the request: a route, a redirect to the clean path, or 404.
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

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
