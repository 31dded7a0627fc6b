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

#include "base/json/lexer.h"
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
long Magnitude(std::string_view t) {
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
    const std::string digits(t.substr(i + 1));  // out of the way: only for numbers out of range
    exponent = std::strtol(digits.c_str(), nullptr, 10);  // saturates on huge exponents
  }
  if (!seen_digit) return 0;
  return point - first + exponent;
}

}  // namespace

std::optional<double> NumberAsDouble(std::string_view text) {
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

// Parses each value straight into its place in the tree (so it is a friend of Value): no
// temporaries to move and destroy.
//
// Growing a container moves its elements, and a member is large, so room is made ahead: for
// two elements in a nested array or object once it has one, and for kDocumentMembers in the
// document's own object (a payload's dozen or so members in one allocation, no moves).
class Parser : lex::Lexer {
 public:
  explicit Parser(std::string_view s) : Lexer(s) {}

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

  // Parses into `out`, a null Value just made in its place.
  bool ParseValue(Value& out, int depth) {
    if (pos_ >= s_.size()) return Fail("unexpected end of input");
    switch (s_[pos_]) {
      case '{': return ParseObject(out, depth + 1);
      case '[': return ParseArray(out, depth + 1);
      case '"':
        out.type_ = Value::Type::kString;
        return String(&out.text_);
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
        if (s_[pos_] == '-' || lex::Is(s_[pos_], lex::kDigit)) {
          std::string_view text;
          if (!Number(text)) return false;
          out.type_ = Value::Type::kNumber;
          out.text_.assign(text.data(), text.size());
          return true;
        }
        return FailAt(pos_, "looking for beginning of value");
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
      if (!String(&key)) return false;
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
};

Result<Value> Parse(std::string_view text) { return Parser(text).ParseDocument(); }

namespace {

using namespace lex;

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

void AppendSeparator(std::string& out) {
  if (!out.empty() && out.back() != '{' && out.back() != '[') out += ',';
}

void AppendMember(std::string& out, std::string_view name, std::string_view text) {
  AppendSeparator(out);
  out += '"';
  out += name;
  out += "\":";
  AppendString(out, text);
}

void AppendItem(std::string& out, std::string_view text) {
  AppendSeparator(out);
  AppendString(out, text);
}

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
