#include "matrix/url.h"

#include <array>

namespace pelorin::matrix {

Result<BaseURL> ParseHomeserverURL(std::string_view setting) {
  auto fail = [&](const char* why) {
    return Error("parse \"" + std::string(setting) + "\": " + why);
  };
  std::string scheme = "https";
  std::string_view rest = setting;
  if (size_t sep = setting.find("://"); sep != std::string_view::npos) {
    scheme = std::string(setting.substr(0, sep));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    rest = setting.substr(sep + 3);
    if (scheme != "http" && scheme != "https") return fail("unsupported scheme");
  }
  if (rest.find_first_of("?#") != std::string_view::npos)
    return fail("a query or fragment is not supported in the homeserver URL");
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("invalid character in URL");
  }
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (host.empty()) return fail("missing host");
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return BaseURL{scheme + "://" + std::string(host), std::string(path)};
}

namespace {

// The bytes a path segment keeps as they are: letters, digits and -._~$&+:=@.
constexpr std::array<bool, 256> kKeptInSegment = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  for (char c : std::string_view("-._~$&+:=@")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

std::string EncodeSegment(std::string_view segment) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size() + 8);
  for (char c : segment) {
    auto b = static_cast<unsigned char>(c);
    if (kKeptInSegment[b]) {
      out += c;
    } else {
      const char escape[3] = {'%', hex[b >> 4], hex[b & 15]};
      out.append(escape, 3);
    }
  }
  return out;
}

}  // namespace pelorin::matrix
