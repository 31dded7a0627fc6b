#include "base/html/escape.h"

#include <array>

#include "base/textio/ascii.h"
#include "base/textio/percent.h"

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

// The bytes a link target writes as they are: those the encoding keeps, but "&" and "+".
constexpr textio::ByteSet kPlainInLink = [] {
  textio::ByteSet t = kKeptInUrl;
  t[static_cast<unsigned char>('&')] = false;
  t[static_cast<unsigned char>('+')] = false;
  return t;
}();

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
  // Percent-encoded, then escaped for HTML. Of the bytes the encoding keeps, only "&" and "+"
  // are escaped, and neither is a hex digit that a kept "%XX" could take: so the URL is encoded
  // piece by piece between them, and they are written as their references. Runs of bytes
  // written as they are (most of a URL) are copied whole; from the first byte of a piece that
  // is not, the rest of the piece goes to the encoder, whose choices look only ahead.
  size_t i = 0;
  while (i < url.size()) {
    size_t run = i;
    while (run < url.size() && kPlainInLink[static_cast<unsigned char>(url[run])]) ++run;
    out.append(url.substr(i, run - i));
    if (run == url.size()) return;
    if (url[run] == '&' || url[run] == '+') {
      out.append(ReferenceOf(url[run]));
      i = run + 1;
      continue;
    }
    size_t cut = run;
    while (cut < url.size() && url[cut] != '&' && url[cut] != '+') ++cut;
    textio::AppendPercentEncoded(out, url.substr(run, cut - run), kKeptInUrl,
                                 textio::HexCase::kLower, /*keepEscapes=*/true);
    i = cut;
  }
}

}  // namespace pelorin::html
