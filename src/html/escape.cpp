#include "html/escape.h"

#include <array>

#include "textio/ascii.h"
#include "textio/percent.h"

namespace pelorin::html {
namespace {

// The bytes a link target keeps as they are, besides "%" escapes already in it.
constexpr textio::ByteSet kKeptInUrl = textio::UnreservedAnd("!#$&*+,/:;=?[]@");

// What AppendEscapedText writes for a byte: its reference, or nothing for a byte kept as it is.
// One table look-up per byte, so that a text is scanned once and copied in runs.
constexpr std::array<std::string_view, 256> kReferences = [] {
  std::array<std::string_view, 256> t{};
  t[static_cast<unsigned char>('\0')] = "\xEF\xBF\xBD";
  t[static_cast<unsigned char>('"')] = "&#34;";
  t[static_cast<unsigned char>('&')] = "&amp;";
  t[static_cast<unsigned char>('\'')] = "&#39;";
  t[static_cast<unsigned char>('+')] = "&#43;";
  t[static_cast<unsigned char>('<')] = "&lt;";
  t[static_cast<unsigned char>('>')] = "&gt;";
  return t;
}();

std::string_view ReferenceOf(char c) { return kReferences[static_cast<unsigned char>(c)]; }

// What AppendLinkTarget does with a byte of the URL: copy it, write its reference (kept by the
// percent-encoding, then escaped), or percent-encode it ("%" is kept before two hex digits).
enum class LinkByte : unsigned char { kCopy, kReference, kEncode, kPercent };
constexpr std::array<LinkByte, 256> kLinkBytes = [] {
  std::array<LinkByte, 256> t{};
  for (size_t b = 0; b < t.size(); ++b) {
    t[b] = !kKeptInUrl[b]                ? LinkByte::kEncode
           : !kReferences[b].empty()     ? LinkByte::kReference
                                         : LinkByte::kCopy;
  }
  t[static_cast<unsigned char>('%')] = LinkByte::kPercent;
  return t;
}();

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void AppendEscapedText(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const char* run = p;
    while (p != end && ReferenceOf(*p).empty()) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) return;
    out.append(ReferenceOf(*p++));
  }
}

bool SafeLinkScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = url.substr(0, colon);
  return scheme.find('/') != std::string_view::npos || textio::EqualsIgnoreCase(scheme, "http") ||
         textio::EqualsIgnoreCase(scheme, "https") || textio::EqualsIgnoreCase(scheme, "mailto");
}

void AppendLinkTarget(std::string& out, std::string_view url) {
  if (!SafeLinkScheme(url)) url = kUnsafeLinkMarker;
  // textio::AppendPercentEncoded (lower-case hex, escapes kept) followed by AppendEscapedText,
  // done in one pass without a temporary.
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + url.size());
  const char* p = url.data();
  const char* const end = p + url.size();
  for (;;) {
    const char* run = p;
    while (p != end && kLinkBytes[static_cast<unsigned char>(*p)] == LinkByte::kCopy) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) return;
    const auto b = static_cast<unsigned char>(*p);
    switch (kLinkBytes[b]) {
      case LinkByte::kReference: out.append(kReferences[b]); break;
      case LinkByte::kPercent:
        if (end - p > 2 && IsHex(p[1]) && IsHex(p[2])) {
          out += '%';
          break;
        }
        [[fallthrough]];
      default: {
        const char escape[3] = {'%', kHex[b >> 4], kHex[b & 15]};
        out.append(escape, 3);
      }
    }
    ++p;
  }
}

}  // namespace pelorin::html
