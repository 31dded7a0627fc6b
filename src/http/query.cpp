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

namespace {

// Splits a query into its non-empty pairs, each handed to `f(name, value)` undecoded, split at
// the first "=" (no "=": an empty value), until `f` returns true.
template <typename F>
void ForEachPair(std::string_view query, F f) {
  while (!query.empty()) {
    size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (f(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)))
      return;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  ForEachPair(query, [&out](std::string_view name, std::string_view value) {
    auto n = PercentDecode(name, true);
    auto v = PercentDecode(value, true);
    if (n && v) out.emplace_back(std::move(*n), std::move(*v));
    return false;
  });
  return out;
}

std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view name) {
  // As ParseQuery would find it, without decoding the values of other names.
  std::optional<std::string> found;
  ForEachPair(query, [&](std::string_view n, std::string_view v) {
    std::optional<std::string> decoded = PercentDecode(n, true);
    if (!decoded || *decoded != name) return false;
    found = PercentDecode(v, true);
    return found.has_value();  // a bad escape skips the pair, as ParseQuery skips it
  });
  return found;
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
