// The route table of the HTTP server and what a handler sees: the request (method, target,
// headers, a body read on demand) and the response writer that collects the answer.
//
//   http::Router router;
//   router.Handle("/metrics", [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
//     (void)w.Write("up 1\n");
//     co_return;
//   });
//
// Routes match exact paths with any method; the query is ignored. A path that is not in clean
// form is redirected (301) to its clean form (except for CONNECT); a target without a path, or
// with a bad percent escape in it, is answered 400; any other path is answered 404. Handlers are called by the connection engine
// (http/server.h) on the connection's worker thread and must not block it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/textio/ascii.h"

namespace pelorin::http {

// Header names and coding words compare with ASCII letters folded.
using textio::EqualsIgnoreCase;

// Why a body could not be read. After the handler, the connection engine answers kMalformed
// (400), kTooLarge (413) and kTimedOut (408) itself, whatever the handler wrote, and closes the
// connection; on kCut (the connection ended or failed, or the server stops) it closes it.
enum class BodyFailure { kNone, kCut, kMalformed, kTooLarge, kTimedOut };

class Request {
 public:
  std::string method;
  std::string target;  // as received: path, "?" and the raw query
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in their order

  std::string_view RawQuery() const;
  // The value of the first header with this name (any letter case), or "".
  std::string_view Header(std::string_view name) const;

  // Reads the whole body. Call at most once; an absent body reads as empty. On a failure,
  // body_failure() says why.
  boost::asio::awaitable<Result<std::string>> ReadBody() { return read_body_(); }
  BodyFailure body_failure() const { return body_failure_; }

  // Set by the connection engine.
  std::function<boost::asio::awaitable<Result<std::string>>()> read_body_;
  BodyFailure body_failure_ = BodyFailure::kNone;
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

// Filled before serving starts, then only read (by every worker at once).
class Router {
 public:
  void Handle(std::string path, Handler handler);
  // Answers the request: a route, a redirect to the clean path, or 404.
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace pelorin::http
