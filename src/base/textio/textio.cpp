/*
 * Byte-level text helpers: ASCII case comparison, percent-encoding, writing to a descriptor and
 * cutting UTF-8 text. They hold no state between calls, and Clip relies on Cut to find the
 * character boundary.
 */
#include <unistd.h>

#include <cerrno>

#include "base/textio/ascii.h"
#include "base/textio/clip.h"
#include "base/textio/percent.h"
#include "base/textio/write.h"

namespace pelorin::textio {

std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  // substr stops at the end of a shorter text, so the size check then makes this false.
  return EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

namespace {

bool IsHex(char c) { return HexValue(c) >= 0; }

}  // namespace

void AppendPercentEncoded(std::string& out, std::string_view in, const ByteSet& kept,
                          HexCase hexCase, bool keepEscapes) {
  const char* hex = hexCase == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.reserve(out.size() + in.size());
  size_t i = 0;
  while (i < in.size()) {
    // Runs of kept bytes (most of a URL part) are copied whole.
    size_t run = i;
    while (run < in.size() && kept[static_cast<unsigned char>(in[run])]) ++run;
    out.append(in.substr(i, run - i));
    if (run == in.size()) return;
    auto b = static_cast<unsigned char>(in[run]);
    // Only the percent sign is copied here. The two hex digits go through the next pass as
    // ordinary bytes, so they stay as they are when `kept` holds them.
    if (keepEscapes && b == '%' && run + 2 < in.size() && IsHex(in[run + 1]) && IsHex(in[run + 2])) {
      out += '%';
    } else {
      const char escape[3] = {'%', hex[b >> 4], hex[b & 15]};
      out.append(escape, 3);
    }
    i = run + 1;
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress ends the loop, which would otherwise spin forever.
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace pelorin::textio

namespace pelorin::textio {

void Cut(std::string& text, size_t most) {
  if (text.size() <= most) return;
  // text[cut] is the first byte to be dropped. With a two-byte character at offsets 1 and 2 and
  // `most` 2, it is a continuation byte, so the cut moves back to 1.
  size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

std::string Clip(std::string text, size_t most) {
  if (text.size() <= most) return text;
  Cut(text, most - kEllipsis.size());
  text += kEllipsis;
  return text;
}

}  // namespace pelorin::textio
