// Internal to the HTTP client: the request and answer as they go over a kept connection. The
// request bytes are made here as libcurl would send them; the answer is read with Beast's parser,
// keeping only what the callers use.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/httpclient/client.h"

namespace pelorin::httpclient::internal {

// The parts of an absolute http(s) URL that a request on a kept connection needs.
struct Target {
  bool tls = false;
  std::string_view origin;  // "scheme://authority": the connections that may carry the request
  std::string_view host;    // the Host header: the authority without a default port
  std::string_view path;    // path and query ("" for "/")
};

// Null for what the kept connections do not carry (user info in the URL, another scheme): such
// requests go through a whole libcurl transfer.
std::optional<Target> SplitUrl(std::string_view url);

// The request bytes, as libcurl would send them for the same Request: the Host header, the given
// headers (the shared ones first), and a Content-Length for every method but GET.
void BuildRequest(const Request& r, const Target& t, std::string& out);

// "HTTP/1.1 502 Bad Gateway\r\n" gives "502 Bad Gateway" (a status line without a reason
// phrase, as HTTP/2's, gives the code alone).
std::string_view StatusTextOf(std::string_view status_line);

// The status text of an answer: `text` when it has a reason phrase, else the code with the
// standard one ("502 Bad Gateway"), or the code alone when there is none.
std::string FullStatusText(long status, std::string text);

// The failure of an exchange that did not end within `timeout`; `body_started` when its
// answer's head had come.
Failure TimedOut(std::chrono::milliseconds timeout, bool body_started);

// A header field's value without the blanks and line end around it.
std::string_view TrimField(std::string_view value);

// Reads an answer into a Response, keeping of the header only what the callers use (the status
// and Retry-After), so that no header field is stored.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  ResponseParser();
  Response response;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override;
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}
};

}  // namespace pelorin::httpclient::internal
