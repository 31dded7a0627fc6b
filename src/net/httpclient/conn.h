// Internal to the HTTP client: one kept connection and one exchange of a request and its answer
// over it.
#pragma once

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/httpclient/client.h"
#include "net/httpclient/driver.h"

namespace pelorin::httpclient::internal {

// One kept connection: an easy handle that libcurl only connects (CONNECT_ONLY: resolving,
// connecting, TLS with the peer verified), with a multi handle of its own to do that on the event
// loop. Requests and answers then go over it with curl_easy_send and curl_easy_recv for TLS, and
// straight over the socket for plain TCP, the request made here and the answer read with Beast's
// parser. A multi handle per connection, because libcurl checks the idle connections of its
// cache whenever it opens another, and takes one with an answer waiting in it for dead.
struct Conn final : Driver {
  Conn(const asio::any_io_executor& ex, std::string_view of, const std::string& ca_file,
       const std::string& ca_dir);
  ~Conn() override;

  // Closes the connection (libcurl closes a CONNECT_ONLY connection when its handle leaves the
  // multi handle); the handles stay for the next connect.
  void Close();

  // Whether a kept connection still looks usable: nothing to read and not closed by the peer
  // (as libcurl checks a cached connection before it reuses it).
  bool Alive() const;

  void Finished(CURL*, CURLcode code) override;

  // The exchange's deadline passed: a connect in progress ends now (as timed out), a wait for
  // the socket ends now, and every later wait of the exchange fails at once. The connection is
  // closed by its exchange and never kept.
  void Expire();

  std::string origin;
  std::chrono::steady_clock::time_point last_used;  // when it last went back to the pool
  bool tls = false;
  EasyPtr easy;
  bool added = false;  // in the multi handle
  bool open = false;   // connected, and kept for the next request
  bool expired = false;  // see Expire
  int fd = -1;
  std::shared_ptr<Watch> watch;
  std::optional<CURLcode> connect_code;
  std::function<void()> wake;  // resumes the connect's waiter
  std::string out;             // the request bytes
  boost::beast::flat_buffer in;  // what was received and not yet parsed
  char error[CURL_ERROR_SIZE] = {};
};

// libcurl's text for a failure of `c`: the error buffer's, else the code's.
std::string CurlText(const Conn& c, CURLcode code);

// What one attempt of an exchange on a connection gave.
struct Attempt {
  std::optional<Outcome> outcome;  // none: the connection died before any answer
  bool keep = false;               // the connection may carry the next request
};

// Sends the request in c.out over the open connection and reads the answer into `a` (the
// caller's, so that the answer is not moved through this coroutine's result). `reused`: an
// answer that never starts means a stale connection (no outcome), as libcurl then sends the
// request once more. `read_ahead`: the loop is busy, so a plain connection's answer is read after
// the loop's ready events. An expired connection fails (a Failure of any text).
boost::asio::awaitable<void> Exchange(Conn& c, bool reused, bool read_ahead, Attempt& a);

}  // namespace pelorin::httpclient::internal
