// Hand-written: the payload rules (lenient string decoding, numbers kept as text for exact
// integer checks, bounded nesting) differ from what general JSON libraries accept or reject.
#include "base/json/json.h"

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/json/utf8.h"

namespace pelorin::json {

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}
Value Value::Number(std::string text) {
  Value v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(text);
  return v;
}
Value Value::String(std::string text) {
  Value v;
  v.type_ = Type::kString;
  v.text_ = std::move(text);
  return v;
}
Value Value::Array() {
  Value v;
  v.type_ = Type::kArray;
  return v;
}
Value Value::Object() {
  Value v;
  v.type_ = Type::kObject;
  return v;
}

const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members_) {
    if (k == key) found = &v;
  }
  return found;
}

namespace {

// The decimal exponent of the first significant digit of a JSON number (0 for zero).
long Magnitude(const std::string& t) {
  size_t i = t[0] == '-' ? 1 : 0;
  long point = 0, first = 0;
  bool seen_digit = false, after_point = false;
  long position = 0;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) ++point;
    ++position;
    if (!seen_digit && t[i] != '0') {
      seen_digit = true;
      first = position;
    }
  }
  long exponent = 0;
  if (i < t.size()) {
    errno = 0;
    exponent = std::strtol(t.c_str() + i + 1, nullptr, 10);  // saturates on huge exponents
  }
  if (!seen_digit) return 0;
  return point - first + exponent;
}

}  // namespace

std::optional<double> NumberAsDouble(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (Magnitude(text) > 0) return std::nullopt;
    return text[0] == '-' ? -0.0 : 0.0;  // too small: the nearest double is zero
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

const char* TypeName(Value::Type type) {
  switch (type) {
    case Value::Type::kNull: return "null";
    case Value::Type::kBool: return "boolean";
    case Value::Type::kNumber: return "number";
    case Value::Type::kString: return "string";
    case Value::Type::kArray: return "array";
    case Value::Type::kObject: return "object";
  }
  return "value";
}

namespace {

// Byte classes for the reader: JSON whitespace, digits, and the bytes a string copies as they
// are (printable ASCII except the quote and the backslash).
enum : uint8_t { kSpace = 1, kDigit = 2, kPlainInString = 4 };

constexpr std::array<uint8_t, 256> kReadClass = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0x20; c < 0x80; ++c) {
    if (c != '"' && c != '\\') t[c] |= kPlainInString;
  }
  for (char c : {' ', '\t', '\n', '\r'}) t[static_cast<unsigned char>(c)] |= kSpace;
  for (size_t c = '0'; c <= '9'; ++c) t[c] |= kDigit;
  return t;
}();

bool Is(char c, uint8_t cls) { return (kReadClass[static_cast<unsigned char>(c)] & cls) != 0; }

// Eight bytes at a time. Each test below sets the high bit of every byte of a word that passes
// it, working on the bytes' low seven bits so that no sum carries into the next byte: every
// flag is exact, and the first byte to stop at is the first flag in memory order, whichever the
// machine's byte order. Bits other than the high ones are left over; callers mask with kHigh.
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kLow7 = 0x7F * kOnes;
constexpr uint64_t kHigh = 0x80 * kOnes;

uint64_t Load8(const char* p) {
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
size_t FirstFlagged(uint64_t flags) {
  int bits = std::endian::native == std::endian::little ? std::countr_zero(flags)
                                                        : std::countl_zero(flags);
  return static_cast<size_t>(bits) / 8;
}

// `flags` without its first flagged byte in memory order.
uint64_t DropFirstFlagged(uint64_t flags) {
  if constexpr (std::endian::native == std::endian::little) return flags & (flags - 1);
  return flags & ~(uint64_t{1} << (63 - std::countl_zero(flags)));
}

// Flags the bytes a string stops its plain run at: quote, backslash, control bytes and
// non-ASCII (the same bytes kPlainInString leaves out).
uint64_t StopsInString(uint64_t x) {
  uint64_t low = x & kLow7;
  uint64_t plain = NotControl(low) & NeitherOf(low, '"', '"') & NeitherOf(low, '\\', '\\') & ~x;
  return ~plain & kHigh;
}

}  // namespace

// Parses each value straight into its place in the tree (so it is a friend of Value): no
// temporaries to move and destroy.
//
// Growing a container moves its elements, and a member is large, so room is made ahead: for
// two elements in a nested array or object once it has one, and for kDocumentMembers in the
// document's own object (a payload's dozen or so members in one allocation, no moves).
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> ParseDocument() {
    SkipSpace();
    Value v;
    if (!ParseValue(v, 0)) return Error(error_);
    SkipSpace();
    if (pos_ != s_.size()) {
      FailAt(pos_, "after top-level value");
      return Error(error_);
    }
    return v;
  }

 private:
  static constexpr size_t kDocumentMembers = 16;

  // Keeps the text of the first error and returns false. These are out of line and cold, so
  // that building error texts adds nothing to the parsing functions themselves.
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

  // Parses into `out`, a null Value just made in its place.
  bool ParseValue(Value& out, int depth) {
    if (pos_ >= s_.size()) return Fail("unexpected end of input");
    switch (s_[pos_]) {
      case '{': return ParseObject(out, depth + 1);
      case '[': return ParseArray(out, depth + 1);
      case '"':
        out.type_ = Value::Type::kString;
        return ParseString(out.text_);
      case 't':
        if (!Literal("true")) return false;
        out.type_ = Value::Type::kBool;
        out.bool_ = true;
        return true;
      case 'f':
        if (!Literal("false")) return false;
        out.type_ = Value::Type::kBool;
        return true;
      case 'n':
        return Literal("null");
      default:
        if (s_[pos_] == '-' || Is(s_[pos_], kDigit)) return ParseNumber(out);
        return FailAt(pos_, "looking for beginning of value");
    }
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

  bool ParseNumber(Value& out) {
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
    out.type_ = Value::Type::kNumber;
    out.text_.assign(s_.data() + start, pos_ - start);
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

  bool ParseString(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
      // Copy the run of plain ASCII and valid UTF-8 up to the next quote, escape, control byte
      // or byte that is not valid UTF-8.
      size_t end = PlainRun(pos_);
      if (end < s_.size() && static_cast<unsigned char>(s_[end]) >= 0x80) end = Utf8Run(end);
      if (end > pos_) {
        out.append(s_.data() + pos_, end - pos_);
        pos_ = end;
      }
      if (pos_ >= s_.size()) return Fail("unexpected end of input in string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return FailAt(pos_, "in string literal");
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return Fail("unexpected end of input in string");
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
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
            AppendUtf8(out, rune);
            break;
          }
          default:
            return FailAt(pos_ - 1, "in string escape code");
        }
        continue;
      }
      // A byte that starts no valid UTF-8 sequence (the run above took every valid one).
      AppendUtf8(out, kReplacement);
      ++pos_;
    }
  }

  bool ParseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return Fail("nesting deeper than ", kMaxDepth, " levels");
    ++pos_;
    out.type_ = Value::Type::kArray;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (out.items_.empty()) out.items_.reserve(2);
      if (!ParseValue(out.items_.emplace_back(), depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end of input in array");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return FailAt(pos_, "after array element");
    }
  }

  bool ParseObject(Value& out, int depth) {
    if (depth > kMaxDepth) return Fail("nesting deeper than ", kMaxDepth, " levels");
    ++pos_;
    out.type_ = Value::Type::kObject;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end of input in object");
      if (s_[pos_] != '"')
        return FailAt(pos_, "looking for beginning of object key");
      if (out.members_.empty()) out.members_.reserve(depth == 1 ? kDocumentMembers : 2);
      auto& [key, value] = out.members_.emplace_back();
      if (!ParseString(key)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end of input in object");
      if (s_[pos_] != ':') return FailAt(pos_, "after object key");
      ++pos_;
      SkipSpace();
      if (!ParseValue(value, depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end of input in object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return FailAt(pos_, "after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

Result<Value> Parse(std::string_view text) { return Parser(text).ParseDocument(); }

namespace {

// What the writer puts out for each byte, padded to eight bytes so that it is copied with one
// fixed-size move (the output always has room for the padding, which is written over next).
// size is 1 for a byte written as it is, 2 or 6 for an escape, 0 for a byte at or above 0x80
// (the start of a UTF-8 sequence to check).
struct Output {
  char text[7];
  uint8_t size;
};
static_assert(sizeof(Output) == 8);

// Printable ASCII as it is, except for the quote, the backslash and <, > and &; \n, \r, \t,
// \" and \\ in their short forms; the other control bytes and <, > and & as \u00XX.
constexpr std::array<Output, 256> kOutput = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Output, 256> t{};
  for (size_t c = 0; c < 0x80; ++c) {
    if (c < 0x20) {
      t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}, 6};
    } else {
      t[c] = {{static_cast<char>(c)}, 1};
    }
  }
  for (char c : {'<', '>', '&'}) {
    auto u = static_cast<unsigned char>(c);
    t[u] = {{'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]}, 6};
  }
  constexpr std::string_view kShort = "\n\r\t\"\\", kLetter = "nrt\"\\";
  for (size_t i = 0; i < kShort.size(); ++i) {
    t[static_cast<unsigned char>(kShort[i])] = {{'\\', kLetter[i]}, 2};
  }
  return t;
}();

// Flags the bytes the writer does not copy as they are (kOutput's size is not 1). '"' and '&'
// differ in one bit, as do '<' and '>', so each pair costs one test.
uint64_t StopsInOutput(uint64_t x) {
  uint64_t low = x & kLow7;
  uint64_t plain = NotControl(low) & NeitherOf(low, '"', '&') & NeitherOf(low, '<', '>') &
                   NeitherOf(low, '\\', '\\') & ~x;
  return ~plain & kHigh;
}

// The number of flagged bytes: one bit per byte moved to the bottom, summed into the top byte.
size_t CountFlagged(uint64_t flags) { return static_cast<size_t>(((flags >> 7) * kOnes) >> 56); }

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // The output is written in place. The room kept ahead always holds the rest of the input as
  // it is and the closing quote; escapes, which write more than they read, make more room when
  // that runs out. Room for twice the text at the start means one allocation for most texts,
  // even HTML where about every fifth byte is escaped.
  size_t w = out.size();
  out.resize(w + 2 * s.size() + 2);
  char* o = out.data();
  o[w++] = '"';
  const char* p = s.data();
  const char* end = p + s.size();
  // Makes sure of `need` bytes of room at w.
  auto room = [&](size_t need) {
    if (out.size() - w < need) {
      out.resize(w + need + static_cast<size_t>(end - p) + 32);
      o = out.data();
    }
  };
  while (p < end) {
    if (end - p >= 8) {
      uint64_t x = Load8(p);
      uint64_t stops = StopsInOutput(x);
      if (stops == 0) {
        std::memcpy(o + w, &x, sizeof x);
        w += 8;
        p += 8;
        continue;
      }
      if ((x & kHigh) == 0) {
        // ASCII with escapes (HTML has one every few bytes). Room for the rest as it is, the
        // closing quote, five more for each escape and the padding. The bytes between escapes
        // go in one eight-byte move each (from a copy of the block, padded so that a move never
        // reads past it), each escape from the table.
        room(static_cast<size_t>(end - p) + 1 + 5 * CountFlagged(stops) + 7);
        char block[16] = {};
        std::memcpy(block, &x, sizeof x);
        size_t done = 0;  // bytes of the block written
        while (stops != 0) {
          size_t i = FirstFlagged(stops);
          std::memcpy(o + w, block + done, 8);
          w += i - done;
          const Output& e = kOutput[static_cast<unsigned char>(block[i])];
          std::memcpy(o + w, &e, sizeof e);
          w += e.size;
          done = i + 1;
          stops = DropFirstFlagged(stops);
        }
        std::memcpy(o + w, block + done, 8);
        w += 8 - done;
        p += 8;
        continue;
      }
      // Non-ASCII: the plain bytes before the first stop (all eight are copied; those past it
      // are written over next), then the stop below.
      std::memcpy(o + w, &x, sizeof x);
      size_t n = FirstFlagged(stops);
      w += n;
      p += n;
    } else {
      while (p < end && kOutput[static_cast<unsigned char>(*p)].size == 1) o[w++] = *p++;
      if (p == end) break;
    }
    const Output& e = kOutput[static_cast<unsigned char>(*p)];
    if (e.size != 0) {
      room(static_cast<size_t>(end - p) + 7);
      std::memcpy(o + w, &e, sizeof e);
      w += e.size;
      ++p;
      continue;
    }
    uint32_t rune;
    size_t n = DecodeUtf8(s, static_cast<size_t>(p - s.data()), rune);
    if (n == 0) {
      room(static_cast<size_t>(end - p) + 7);
      std::memcpy(o + w, "\\ufffd", 6);
      w += 6;
      ++p;
      continue;
    }
    // Valid sequences one after another: as many bytes out as in, so within the room; four at
    // once when the input has them (the bytes past a sequence are written over next).
    do {
      if (end - p >= 4) {
        std::memcpy(o + w, p, 4);
      } else {
        std::memcpy(o + w, p, n);
      }
      w += n;
      p += n;
    } while (p < end && static_cast<unsigned char>(*p) >= 0x80 &&
             (n = DecodeUtf8(s, static_cast<size_t>(p - s.data()), rune)) != 0);
  }
  o[w++] = '"';
  out.resize(w);
}

void AppendValue(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::kNull: out += "null"; return;
    case Value::Type::kBool: out += value.boolean() ? "true" : "false"; return;
    case Value::Type::kNumber: out += value.text(); return;
    case Value::Type::kString: AppendString(out, value.text()); return;
    case Value::Type::kArray: {
      out += '[';
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      return;
    }
    case Value::Type::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.members()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        AppendValue(out, member);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace pelorin::json
