#include "matrix/url.h"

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

std::string EncodeSegment(std::string_view segment) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ':': case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

}  // namespace pelorin::matrix
