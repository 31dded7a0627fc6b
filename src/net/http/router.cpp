/*
 * Dispatches a request to the handler registered for its path, or writes a 400, 301 or 404 itself.
 * Serve reduces the target to a decoded path, refuses what has none, redirects what is not clean
 * and only then looks up the route; each of these outcomes ends the call. Answers are only
 * collected in the ResponseWriter, where the status is fixed once and headers can still be
 * replaced.
 */
#include "net/http/router.h"

#include <optional>

#include "net/http/query.h"
#include "base/textio/percent.h"

namespace pelorin::http {

namespace asio = boost::asio;

namespace {

// The bytes a path keeps in a Location header: the unreserved ones, sub-delimiters, ":@/".
constexpr textio::ByteSet kKeptInPath = textio::UnreservedAnd("!$&'()*+,;=:@/");

std::string EncodePathForLocation(std::string_view path) {
  std::string out;
  textio::AppendPercentEncoded(out, path, kKeptInPath, textio::HexCase::kUpper);
  return out;
}

}  // namespace

// The view points into `target`, so it holds only while that string is unchanged. "/a" and "/a?"
// both give an empty one.
std::string_view Request::RawQuery() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

// Replaces a value in place, whatever the letter case of the name; the first spelling and position
// stay.
void ResponseWriter::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers_) {
    if (EqualsIgnoreCase(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

bool ResponseWriter::HasHeader(std::string_view name) const {
  for (const auto& h : headers_) {
    if (EqualsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

Result<void> ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return {};
}

void Router::Handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  std::string_view target = r.target;
  // An absolute-form target ("http://host/path") is served by its path.
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  std::string_view raw_path = target.substr(0, target.find('?'));
  // Most paths have no escape and are their own clean form: they are looked up as they came.
  std::string_view path = raw_path;
  // Declared out here because `path` may become a view into it and is used until the end of the
  // function.
  std::optional<std::string> decoded;
  bool bad_escape = false;
  if (raw_path.find('%') != std::string_view::npos) {
    // Decoding comes before cleaning and lookup, so "/a/%2E%2E/b" counts as "/a/../b" and is
    // redirected to "/b". A "+" stays a plus.
    decoded = PercentDecode(raw_path, false);
    bad_escape = !decoded;
    if (decoded) path = *decoded;
  }
  if (raw_path.empty() || raw_path[0] != '/' || bad_escape) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("Connection", "close");
    w.WriteHeader(400);
    (void)w.Write("400 Bad Request");
    co_return;
  }
  if (std::string clean = IsCleanPath(path) ? std::string() : CleanPath(path);
      !clean.empty() && clean != path && r.method != "CONNECT") {
    // `clean` is decoded text and must be escaped again: a "?" that came as %3F would otherwise
    // start a query in the Location.
    std::string location = EncodePathForLocation(clean);
    if (std::string_view q = r.RawQuery(); !q.empty()) location += "?" + std::string(q);
    w.SetHeader("Location", location);
    if (r.method == "GET" || r.method == "HEAD") w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    if (r.method == "GET") (void)w.Write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
    co_return;
  }
  // Except for CONNECT, only clean paths get here, so a route registered under an unclean one is
  // not reached. The map's std::less<> compares the view directly, without building a string.
  if (auto it = routes_.find(path); it != routes_.end()) {
    co_await it->second(w, r);
    co_return;
  }
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

}  // namespace pelorin::http
