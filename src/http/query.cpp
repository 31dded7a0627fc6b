#include "http/query.h"

namespace pelorin::http {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  // Most text has nothing to decode: copied at once up to the first escape.
  size_t first = s.find_first_of(plus_is_space ? std::string_view("%+") : std::string_view("%"));
  if (first == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, first));
  for (size_t i = first; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto n = PercentDecode(name, true);
    auto v = PercentDecode(value, true);
    if (!n || !v) continue;
    out.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view name) {
  // As ParseQuery would find it, without decoding the values of other names.
  while (!query.empty()) {
    size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> n = PercentDecode(pair.substr(0, eq), true);
    if (!n || *n != name) continue;
    std::optional<std::string> v =
        PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (v) return v;  // else the pair is skipped, as ParseQuery skips it
  }
  return std::nullopt;
}

namespace {

// Whether a path is its own clean form: it begins with "/" and has no empty, "." or ".."
// segment (an empty one at the end being a trailing slash). Nearly every request's path is.
bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 1; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == ".." || (seg.empty() && j < p.size())) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (IsClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // A trailing slash is kept: "/metrics/" is another path than "/metrics".
  if (p.back() == '/') out += '/';
  return out;
}

}  // namespace pelorin::http
