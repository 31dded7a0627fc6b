#include "net/httpclient/wire.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/textio/ascii.h"
#include "net/httpstatus/status.h"

namespace pelorin::httpclient::internal {

namespace bhttp = boost::beast::http;

std::optional<Target> SplitUrl(std::string_view url) {
  Target t;
  size_t after_scheme;
  if (textio::StartsWithIgnoreCase(url, "http://")) {
    after_scheme = 7;
  } else if (textio::StartsWithIgnoreCase(url, "https://")) {
    t.tls = true;
    after_scheme = 8;
  } else {
    return std::nullopt;
  }
  size_t end = after_scheme;  // the authority ends at the path, the query or the fragment
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  t.origin = url.substr(0, end);
  t.host = url.substr(after_scheme, end - after_scheme);
  if (t.host.empty() || t.host.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view default_port = t.tls ? ":443" : ":80";
  if (t.host.size() > default_port.size() && t.host.ends_with(default_port)) {
    t.host.remove_suffix(default_port.size());
  }
  t.path = url.substr(end);
  if (size_t hash = t.path.find('#'); hash != std::string_view::npos) t.path = t.path.substr(0, hash);
  return t;
}

constexpr std::string_view kCrlf = "\r\n";

void BuildRequest(const Request& r, const Target& t, std::string& out) {
  auto each_header = [&r](auto&& use) {
    if (r.shared_headers) {
      for (const std::string& h : *r.shared_headers) use(h);
    }
    for (const std::string& h : r.headers) use(h);
  };
  out.clear();
  size_t size = r.method.size() + t.path.size() + t.host.size() + 64 + (r.body ? r.body->size() : 0);
  each_header([&size](const std::string& h) { size += h.size() + 2; });
  out.reserve(size);
  out += r.method;
  out += ' ';
  if (t.path.empty() || t.path.front() == '?') out += '/';
  out += t.path;
  out += std::string_view(" HTTP/1.1\r\nHost: ");
  out += t.host;
  out += kCrlf;
  each_header([&out](const std::string& h) {
    out += h;
    out += kCrlf;
  });
  if (r.method != "GET" || r.body) {
    char length[32];
    auto [end, ec] = std::to_chars(length, length + sizeof length, r.body ? r.body->size() : 0);
    out += std::string_view("Content-Length: ");
    out.append(length, end);
    out += kCrlf;
  }
  out += kCrlf;
  if (r.body) out += *r.body;
}

std::string_view StatusTextOf(std::string_view status_line) {
  std::string_view line = status_line.substr(0, status_line.find('\n'));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp = line.find(' ');
  return sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
}

std::string FullStatusText(long status, std::string text) {
  if (text.find(' ') != std::string::npos) return text;
  text = std::to_string(status) + " " + std::string(httpstatus::ReasonPhrase(status));
  if (text.back() == ' ') text.pop_back();
  return text;
}

Failure TimedOut(std::chrono::milliseconds timeout, bool body_started) {
  std::string limit = timeout.count() % 1000 == 0 ? std::to_string(timeout.count() / 1000) + " s"
                                                   : std::to_string(timeout.count()) + " ms";
  return Failure{body_started ? "the answer did not end within the deadline of " + limit
                              : "no answer within the deadline of " + limit,
                 body_started, true};
}

std::string_view TrimField(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

ResponseParser::ResponseParser() {
  eager(true);
  header_limit(100 * 1024);  // libcurl's limit for a header
  body_limit(boost::none);
}

void ResponseParser::on_response_impl(int code, string_view reason, int, error_code&) {
  response.status = code;
  // "502 Bad Gateway". The parser takes three digits for a status; written by hand, as
  // snprintf cost some 500 instructions a forward (bench/cost.sh, tenth session).
  const char digits[4] = {static_cast<char>('0' + code / 100 % 10),
                          static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10), ' '};
  response.status_text.assign(digits, sizeof digits).append(reason.data(), reason.size());
}

void ResponseParser::on_field_impl(bhttp::field name, string_view, string_view value, error_code&) {
  if (name == bhttp::field::retry_after) response.retry_after.assign(TrimField({value.data(), value.size()}));
}

void ResponseParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) response.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
}

size_t ResponseParser::on_body_impl(string_view body, error_code&) {
  response.body.append(body.data(), body.size());
  return body.size();
}

size_t ResponseParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  response.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace pelorin::httpclient::internal
