#include "net/http/query.h"

#include "base/textio/percent.h"

namespace pelorin::http {
namespace {

// Whether the byte starts an escape: "%", and "+" when it stands for a blank.
bool IsEscape(char c, bool plus_is_space) { return c == '%' || (c == '+' && plus_is_space); }

// The byte that the escape at s[i] ("%" or "+") stands for, or -1 when it is cut off or its
// digits are not hex.
int Unescape(std::string_view s, size_t i) {
  if (s[i] == '+') return ' ';
  if (i + 2 >= s.size()) return -1;
  int hi = textio::HexValue(s[i + 1]), lo = textio::HexValue(s[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// How many bytes the escape at s[i] takes.
size_t EscapeLength(std::string_view s, size_t i) { return s[i] == '%' ? 3 : 1; }

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  // The bytes between escapes are copied a run at a time.
  for (size_t i = 0;;) {
    size_t run = i;
    while (run < s.size() && !IsEscape(s[run], plus_is_space)) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) return out;
    int c = Unescape(s, run);
    if (c < 0) return std::nullopt;
    out += static_cast<char>(c);
    i = run + EscapeLength(s, run);
  }
}

namespace {

// Splits a query into its non-empty pairs, each handed to `f(name, value)` undecoded, split at
// the first "=" (no "=": an empty value), until `f` returns true.
template <typename F>
void ForEachPair(std::string_view query, F f) {
  while (!query.empty()) {
    size_t end = 0;
    while (end < query.size() && query[end] != '&' && query[end] != ';') ++end;
    std::string_view pair = query.substr(0, end);
    query = end == query.size() ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (f(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)))
      return;
  }
}

// Whether `raw` percent-decodes ("+" as a blank) to exactly `want`, without making the decoded
// text; false on a bad escape too.
bool DecodesTo(std::string_view raw, std::string_view want) {
  size_t at = 0;  // in `want`
  for (size_t i = 0; i < raw.size(); ++at) {
    int c = static_cast<unsigned char>(raw[i]);
    if (IsEscape(raw[i], true)) {
      c = Unescape(raw, i);
      if (c < 0) return false;
      i += EscapeLength(raw, i);
    } else {
      ++i;
    }
    if (at == want.size() || static_cast<unsigned char>(want[at]) != c) return false;
  }
  return at == want.size();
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
    if (!DecodesTo(n, name)) return false;
    found = PercentDecode(v, true);
    return found.has_value();  // a bad escape skips the pair, as ParseQuery skips it
  });
  return found;
}

// A clean path begins with "/" and has no empty, "." or ".." segment (an empty one at the end
// being a trailing slash). Nearly every request's path is one.
bool IsCleanPath(std::string_view p) {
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

std::string CleanPath(std::string_view p) {
  if (IsCleanPath(p)) return std::string(p);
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
