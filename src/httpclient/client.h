// An HTTP client over libcurl's multi interface, run by one thread of its own. Requests from any
// thread are queued to it; each completes on the caller's executor (coroutines) or in a blocking
// wait (start-up and shutdown). Connections to a host are kept alive and reused, TLS peers are
// always verified (SSL_CERT_FILE / SSL_CERT_DIR are honoured), proxies come from the usual
// environment variables, and there is no time-out and no retry.
//
//   httpclient::Client client;
//   Result<Response> r = co_await client.Perform({"PUT", url, headers, body});
//
// Thread-safe. The destructor stops the client thread; requests still in flight then complete
// with an error.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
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

  // Queues the request; `done` runs on the client thread when it ends.
  void Submit(Request request, std::function<void(Outcome)> done);

  // Blocks the calling thread until the exchange ends. Never call it on an event-loop thread.
  Outcome PerformSync(Request request);

  // Completes on the executor of the awaiting coroutine.
  boost::asio::awaitable<Outcome> Perform(Request request) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
        [this](auto handler, Request req) {
          using Handler = decltype(handler);
          struct State {
            Handler handler;
            boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
          };
          auto ex = boost::asio::get_associated_executor(handler);
          auto state = std::make_shared<State>(State{std::move(handler),
                                                     boost::asio::make_work_guard(ex)});
          Submit(std::move(req), [state](Outcome outcome) {
            // The work guard is released here, on the client thread, only after post() has
            // returned: the event loop cannot run out of work (and its owner cannot destroy it)
            // while this thread is still inside post().
            boost::asio::post(state->work.get_executor(), [state, o = std::move(outcome)]() mutable {
              Handler h = std::move(state->handler);
              std::move(h)(std::move(o));
            });
            state->work.reset();
          });
        },
        boost::asio::use_awaitable, std::move(request));
  }

  // Connections opened so far (for tests of connection reuse).
  long ConnectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::httpclient
