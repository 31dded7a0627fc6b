// An HTTP/1.1 client driven by an event loop: a coroutine's exchanges run on its own event loop,
// and a blocking call runs on an event loop that the calling thread itself runs while it waits.
// libcurl resolves, connects and does TLS (peers always verified; SSL_CERT_FILE / SSL_CERT_DIR
// are honoured) on the loop's socket and timer events; the request bytes are made here and sent
// over the kept connection it opened, and the answer is parsed here, so that a request costs no
// libcurl request building. Requests that go through a proxy (the usual environment variables)
// are whole libcurl transfers instead. Connections to a host are kept alive and reused per loop;
// a request met by a close before any answer byte on a reused connection is sent once more on a
// new one (as libcurl does); there is no other retry. Every exchange ends within the client's
// timeout of its start, resolving, connecting, TLS and that one resend included: past it,
// whatever it holds is closed and its outcome is a Failure with `timed_out` set.
//
//   httpclient::Client client;
//   Request request{"PUT", url, headers, body};
//   Outcome o = co_await client.Perform(std::move(request));
//   if (auto* r = std::get_if<Response>(&o)) ... r->status, r->body
//
// Pass a named Request, moved: g++ 12 miscompiles a braced or temporary Request handed straight
// to the coroutine inside co_await (a short string in it is copied bytewise, then freed).
//
// Thread-safe. A loop's transfers live as long as that loop: an io_context destroyed with
// transfers in flight drops them with their waiting coroutines. Destroy the client only when no
// blocking call is running.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/result.h"

namespace pelorin::httpclient {

struct Request {
  std::string method;                // "GET", "POST", "PUT"
  std::string url;                   // absolute, already encoded
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // no body: nothing is sent and no Content-Type is added
  // Header lines that many requests share, made once (a caller's fixed headers): sent before
  // `headers`. Never changed while shared.
  std::shared_ptr<const std::vector<std::string>> shared_headers = nullptr;
};

struct Response {
  long status = 0;
  std::string status_text;  // the status line's code and reason phrase, such as "502 Bad Gateway"
  std::string body;
  std::string retry_after;  // the Retry-After header's value, trimmed; empty when absent
};

// A failed exchange. `body_started` tells a failure while reading the answer body (after the
// status and headers arrived) from one before any answer.
struct Failure {
  std::string text;  // a description of the failure (libcurl's, for connecting and TLS)
  bool body_started = false;
  bool timed_out = false;  // the exchange did not end within the client's timeout
  // The homeserver's certificate was refused (not trusted, another name, a pinned key that
  // differs): another try meets the same certificate, so it is no failure to wait out.
  bool tls_refused = false;
};

using Outcome = std::variant<Response, Failure>;

class Client {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  // `timeout`: the longest an exchange may take, from its start to the answer's last byte.
  explicit Client(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks the calling thread until the exchange ends; never call it on an event-loop thread.
  // Calls made one after another share one kept-alive connection; a call made while another
  // thread's is running gets a connection of its own instead of waiting.
  Outcome PerformSync(Request request);

  // Runs the exchange on the event loop of the awaiting coroutine, which must be a
  // single-threaded io_context (as every HTTP worker's is): libcurl is driven by that loop's own
  // socket and timer events, so a post never leaves the worker's thread. Each event loop keeps
  // its own kept-alive connections.
  boost::asio::awaitable<Outcome> Perform(Request request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::httpclient
