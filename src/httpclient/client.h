// An HTTP client over libcurl's multi interface. Coroutines run their exchanges on their own
// event loop (one multi handle per loop, driven by the loop's socket and timer events); blocking
// callers (start-up and shutdown) go through a client thread of its own. Connections to a host
// are kept alive and reused, TLS peers are always verified (SSL_CERT_FILE / SSL_CERT_DIR are
// honoured), proxies come from the usual environment variables, and there is no time-out and no
// retry.
//
//   httpclient::Client client;
//   Result<Response> r = co_await client.Perform({"PUT", url, headers, body});
//
// Thread-safe. The destructor stops the client thread; requests still in flight then complete
// with an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/result.h"

namespace pelorin::httpclient {

struct Request {
  std::string method;                // "GET", "POST", "PUT"
  std::string url;                   // absolute, already encoded
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // no body: nothing is sent and no Content-Type is added
};

struct Response {
  long status = 0;
  std::string status_text;  // the status line's code and reason phrase, such as "502 Bad Gateway"
  std::string body;
};

// A failed exchange. `body_started` tells a failure while reading the answer body (after the
// status and headers arrived) from one before any answer.
struct Failure {
  std::string text;  // libcurl's description of the failure
  bool body_started = false;
};

using Outcome = std::variant<Response, Failure>;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks the calling thread until the exchange ends. Never call it on an event-loop thread.
  Outcome PerformSync(Request request);

  // Runs the exchange on the event loop of the awaiting coroutine, which must be a
  // single-threaded io_context (as every HTTP worker's is): libcurl is driven by that loop's own
  // socket and timer events, so a post never leaves the worker's thread. Each event loop keeps
  // its own kept-alive connections.
  boost::asio::awaitable<Outcome> Perform(Request request);

 private:
  // Queues the request to the client thread; `done` runs on that thread when it ends.
  void Submit(Request request, std::function<void(Outcome)> done);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::httpclient
