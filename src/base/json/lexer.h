// The tokens of JSON text as both readers take them (json::Parse's tree and json::Reader's
// pull reader): whitespace, literals, numbers, strings, and the texts of their errors, so that
// the two readers accept the same texts and fail on the same byte with the same words. Only
// those two include this header.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json/utf8.h"

namespace pelorin::json::lex {

// Byte classes for the readers: JSON whitespace, digits, and the bytes a string copies as they
// are (printable ASCII except the quote and the backslash).
enum : uint8_t { kSpace = 1, kDigit = 2, kPlainInString = 4 };

inline constexpr std::array<uint8_t, 256> kReadClass = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0x20; c < 0x80; ++c) {
    if (c != '"' && c != '\\') t[c] |= kPlainInString;
  }
  for (char c : {' ', '\t', '\n', '\r'}) t[static_cast<unsigned char>(c)] |= kSpace;
  for (size_t c = '0'; c <= '9'; ++c) t[c] |= kDigit;
  return t;
}();

inline bool Is(char c, uint8_t cls) {
  return (kReadClass[static_cast<unsigned char>(c)] & cls) != 0;
}

// Eight bytes at a time. Each test below sets the high bit of every byte of a word that passes
// it, working on the bytes' low seven bits so that no sum carries into the next byte: every
// flag is exact, and the first byte to stop at is the first flag in memory order, whichever the
// machine's byte order. Bits other than the high ones are left over; callers mask with kHigh.
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

inline constexpr uint64_t kOnes = 0x0101010101010101;
inline constexpr uint64_t kLow7 = 0x7F * kOnes;
inline constexpr uint64_t kHigh = 0x80 * kOnes;

inline uint64_t Load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Bytes of `low` (each below 0x80) that are at least 0x20.
constexpr uint64_t NotControl(uint64_t low) { return low + (0x80 - 0x20) * kOnes; }

// Bytes of `low` that are neither a nor b, where a and b differ in one bit only (or are equal).
constexpr uint64_t NeitherOf(uint64_t low, uint8_t a, uint8_t b) {
  return ((low ^ (a * kOnes)) & ~((a ^ b) * kOnes)) + kLow7;
}

// The index of the first flagged byte in memory order; `flags` holds at least one.
inline size_t FirstFlagged(uint64_t flags) {
  int bits = std::endian::native == std::endian::little ? std::countr_zero(flags)
                                                        : std::countl_zero(flags);
  return static_cast<size_t>(bits) / 8;
}

// `flags` without its first flagged byte in memory order.
inline uint64_t DropFirstFlagged(uint64_t flags) {
  if constexpr (std::endian::native == std::endian::little) return flags & (flags - 1);
  return flags & ~(uint64_t{1} << (63 - std::countl_zero(flags)));
}

// Flags the bytes a string stops its plain run at: quote, backslash, control bytes and
// non-ASCII (the same bytes kPlainInString leaves out).
inline uint64_t StopsInString(uint64_t x) {
  uint64_t low = x & kLow7;
  uint64_t plain = NotControl(low) & NeitherOf(low, '"', '"') & NeitherOf(low, '\\', '\\') & ~x;
  return ~plain & kHigh;
}

// A cursor over one text and the first error met in it. Every step that fails keeps its error
// text ("json: ..." with the offending byte and its offset) and returns false.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Current() const { return s_[pos_]; }
  // Past the byte at the cursor (one the caller has looked at).
  void Step() { ++pos_; }

  // Keeps the text of the first error and returns false. These are out of line and cold, so
  // that building error texts adds nothing to the reading functions themselves.
  [[gnu::cold, gnu::noinline]] bool Fail(std::string_view what) {
    if (error_.empty()) {
      error_ = "json: ";
      error_ += what;
    }
    return false;
  }
  // "invalid character <the byte at `at`> <where>"
  [[gnu::cold, gnu::noinline]] bool FailAt(size_t at, std::string_view where) {
    return Fail("invalid character " + Describe(at) + " " + std::string(where));
  }
  // "<before><n><after>"
  [[gnu::cold, gnu::noinline]] bool Fail(std::string_view before, size_t n,
                                         std::string_view after) {
    return Fail(std::string(before) + std::to_string(n) + std::string(after));
  }

  void SkipSpace() {
    while (pos_ < s_.size() && Is(s_[pos_], kSpace)) ++pos_;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      // Point at the first byte that differs.
      size_t at = pos_;
      while (at < s_.size() && at - pos_ < word.size() && s_[at] == word[at - pos_]) ++at;
      if (at >= s_.size()) return Fail("unexpected end of input");
      return FailAt(at, "in literal");
    }
    pos_ += word.size();
    return true;
  }

  // A number from the cursor (at '-' or a digit); its source text into `text`.
  bool Number(std::string_view& text) {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    text = s_.substr(start, pos_ - start);
    return true;
  }

  // A string from the cursor (at its opening quote), decoded and appended to `*out`; checked
  // only when `out` is null.
  bool String(std::string* out) {
    ++pos_;  // the opening quote
    return StringRest<false>(out);
  }
  // The same, replacing `*out`, kept at most `most` bytes and, past kLeastKept bytes, at most the
  // string's own length in the text (cut before a character, as textio::Cut cuts): a replaced
  // byte takes three, so that a text with bytes to replace would otherwise take up to three
  // times its source. Valid text is never longer than its source (an escape is longer than what
  // it stands for), and so is cut only at `most`. What is past a cut is checked, not decoded.
  static constexpr size_t kLeastKept = 64;
  bool String(std::string& out, size_t most) {
    out.clear();
    size_t start = ++pos_;
    return StringRest<true>(&out, most, start);
  }

  // The same into `view`: a view of the text itself when the string holds no escape and no
  // byte to replace (no copy), else of `scratch`, which holds it decoded.
  bool String(std::string_view& view, std::string& scratch) {
    size_t start = ++pos_;
    size_t end = PlainRun(pos_);
    if (end < s_.size() && static_cast<unsigned char>(s_[end]) >= 0x80) end = Utf8Run(end);
    if (end < s_.size() && s_[end] == '"') {
      view = s_.substr(start, end - start);
      pos_ = end + 1;
      return true;
    }
    scratch.assign(s_.data() + start, end - start);
    pos_ = end;
    if (!StringRest<true>(&scratch, std::string::npos, start)) return false;  // a key within its source
    view = scratch;
    return true;
  }

 private:
  // The rest of a string from the cursor (past its opening quote); see String. `kCapped`: as
  // String with `most`, `*out` holding the string's decoding from `start` (its first byte in the
  // text) to the cursor.
  template <bool kCapped>
  bool StringRest(std::string* out, size_t most = 0, size_t start = 0) {
    [[maybe_unused]] std::string* const kept = out;
    [[maybe_unused]] bool measured = false;  // its length in the text taken into `most`
    while (true) {
      if constexpr (kCapped) {
        if (out != nullptr && out->size() > most) out = nullptr;  // the rest only checked
      }
      // Copy the run of plain ASCII and valid UTF-8 up to the next quote, escape, control byte
      // or byte that is not valid UTF-8.
      size_t end = PlainRun(pos_);
      if (end < s_.size() && static_cast<unsigned char>(s_[end]) >= 0x80) end = Utf8Run(end);
      if (end > pos_) {
        if (out != nullptr) {
          size_t n = end - pos_;
          if constexpr (kCapped) {
            const size_t room = most - out->size();  // out->size() <= most here
            if (room < n) n = room + 1;
          }
          out->append(s_.data() + pos_, n);
        }
        pos_ = end;
      }
      if (pos_ >= s_.size()) return Fail("unexpected end of input in string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        if constexpr (kCapped) {
          most = std::min(most, std::max(pos_ - 1 - start, kLeastKept));  // valid text: no cut
          if (kept->size() > most) {
            size_t cut = most;
            while (cut > 0 && (static_cast<unsigned char>((*kept)[cut]) & 0xC0) == 0x80) --cut;
            kept->resize(cut);
          }
        }
        return true;
      }
      if (c < 0x20) return FailAt(pos_, "in string literal");
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      // A byte that starts no valid UTF-8 sequence (the run above took every valid one).
      if (out != nullptr) AppendUtf8(*out, kReplacement);
      ++pos_;
      if constexpr (kCapped) {
        if (!measured && out != nullptr && out->size() > kLeastKept &&
            out->size() > pos_ - start) {
          // Longer than its source so far: the string's length in the text (read ahead, checked
          // only) becomes the cap.
          measured = true;
          const size_t at = pos_;
          if (!StringRest<false>(nullptr)) return false;
          most = std::min(most, std::max(pos_ - 1 - start, kLeastKept));
          pos_ = at;
        }
      }
    }
  }

  // A character for an error text, quoted when printable ASCII, else as a byte value, so an
  // error text never carries control characters from the input.
  std::string Describe(size_t at) const {
    if (at >= s_.size()) return "end of input";
    auto c = static_cast<unsigned char>(s_[at]);
    char buf[48];
    if (c >= 0x20 && c < 0x7f && c != '\'') {
      std::snprintf(buf, sizeof buf, "'%c' at offset %zu", c, at);
    } else {
      std::snprintf(buf, sizeof buf, "byte 0x%02x at offset %zu", c, at);
    }
    return buf;
  }

  bool Digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && Is(s_[pos_], kDigit)) ++pos_;
    if (pos_ == start) {
      if (pos_ >= s_.size()) return Fail("unexpected end of input");
      return FailAt(pos_, "in number");
    }
    return true;
  }

  int Hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // The end of the run of plain ASCII from `at` on: eight bytes at a time, then byte by byte
  // for the last few of the input.
  size_t PlainRun(size_t at) const {
    while (s_.size() - at >= 8) {
      uint64_t stops = StopsInString(Load8(s_.data() + at));
      if (stops != 0) return at + FirstFlagged(stops);
      at += 8;
    }
    while (at < s_.size() && Is(s_[at], kPlainInString)) ++at;
    return at;
  }

  // The end of the run of valid UTF-8 and plain ASCII from `at` on. Out of line: most strings
  // in a payload are ASCII.
  [[gnu::noinline]] size_t Utf8Run(size_t at) const {
    while (at < s_.size() && static_cast<unsigned char>(s_[at]) >= 0x80) {
      uint32_t rune;
      size_t n = DecodeUtf8(s_, at, rune);
      if (n == 0) break;
      at = PlainRun(at + n);
    }
    return at;
  }

  // The escape at the cursor (at its backslash), decoded and appended to `*out` unless null.
  bool Escape(std::string* out) {
    if (pos_ + 1 >= s_.size()) return Fail("unexpected end of input in string");
    char e = s_[pos_ + 1];
    pos_ += 2;
    char plain;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        int u = Hex4(pos_);
        if (u < 0) return Fail("invalid \\u escape at offset ", pos_ - 2, "");
        pos_ += 4;
        auto rune = static_cast<uint32_t>(u);
        if (rune >= 0xD800 && rune < 0xDC00) {
          // A high surrogate counts only when a low surrogate escape follows at once.
          int low = (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u')
                        ? Hex4(pos_ + 2)
                        : -1;
          if (low >= 0xDC00 && low < 0xE000) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            pos_ += 6;
          } else {
            rune = kReplacement;
          }
        } else if (rune >= 0xDC00 && rune < 0xE000) {
          rune = kReplacement;
        }
        if (out != nullptr) AppendUtf8(*out, rune);
        return true;
      }
      default:
        return FailAt(pos_ - 1, "in string escape code");
    }
    if (out != nullptr) *out += plain;
    return true;
  }

 protected:
  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace pelorin::json::lex
