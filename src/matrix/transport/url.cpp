/*
 * Splits the homeserver setting into an origin and a base path, and escapes single path segments
 * for the URLs built on them. The parser takes the text from the front: the scheme, then refusals
 * that cover the whole remainder, then the cut at the first slash. Both encoders run the same
 * append, so their output cannot differ.
 */
#include "matrix/transport/url.h"

#include "base/textio/ascii.h"
#include "base/textio/percent.h"

namespace pelorin::matrix {

Result<BaseURL> ParseHomeserverURL(std::string_view setting) {
  auto fail = [&](const char* why) {
    return Error("parse \"" + std::string(setting) + "\": " + why);
  };
  std::string scheme = "https";
  std::string_view rest = setting;
  if (size_t sep = setting.find("://"); sep != std::string_view::npos) {
    scheme = textio::AsciiLowered(setting.substr(0, sep));
    rest = setting.substr(sep + 3);
    if (scheme != "http" && scheme != "https") return fail("unsupported scheme");
  }
  if (rest.find_first_of("?#") != std::string_view::npos)
    return fail("a query or fragment is not supported in the homeserver URL");
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // control characters, whereas here they pass.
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
constexpr textio::ByteSet kKeptInSegment = textio::UnreservedAnd("$&+:=@");

}  // namespace

std::string EncodeSegment(std::string_view segment) {
  std::string out;
  // Eight spare bytes cover four escapes, each adding two bytes to the length.
  out.reserve(segment.size() + 8);
  AppendEncodedSegment(out, segment);
  return out;
}

void AppendEncodedSegment(std::string& out, std::string_view segment) {
  textio::AppendPercentEncoded(out, segment, kKeptInSegment, textio::HexCase::kUpper);
}

}  // namespace pelorin::matrix
