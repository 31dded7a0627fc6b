// Hand-written: the payload rules (lenient string decoding, numbers kept as text for exact
// integer checks, bounded nesting) differ from what general JSON libraries accept or reject.
#include "json/json.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "json/utf8.h"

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

  // The end of the run of plain ASCII from `at` on.
  size_t PlainRun(size_t at) const {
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

// How the writer emits each byte: as it is, as a two-character escape, as \u00XX, or as the
// start of a UTF-8 sequence to check.
enum : uint8_t { kPlain, kShort, kUnicode, kMultiByte };

constexpr std::array<uint8_t, 256> kWriteClass = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = kUnicode;
  for (size_t c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  for (char c : {'"', '\\', '\n', '\r', '\t'}) t[static_cast<unsigned char>(c)] = kShort;
  for (char c : {'<', '>', '&'}) t[static_cast<unsigned char>(c)] = kUnicode;
  return t;
}();

char ShortEscape(char c) {
  switch (c) {
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c;  // '"' and '\\' stand for themselves
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The output is written in place. The room kept ahead always holds the rest of the input as
  // it is and the closing quote; an escape that writes more than it reads makes more room when
  // that runs out. Room for twice the text at the start means one allocation for most texts,
  // even HTML where about every fifth byte is escaped.
  size_t w = out.size();
  out.resize(w + 2 * s.size() + 2);
  char* o = out.data();
  o[w++] = '"';
  auto room = [&](size_t writes, size_t rest) {
    size_t need = writes + rest + 1;
    if (out.size() - w < need) {
      out.resize(w + need + rest + 32);
      o = out.data();
    }
  };
  const char* p = s.data();
  const char* end = p + s.size();
  auto cls = [](char c) { return kWriteClass[static_cast<unsigned char>(c)]; };
  while (p < end) {
    // Plain bytes four at a time while all four are plain, then one at a time.
    while (end - p >= 4 && (cls(p[0]) | cls(p[1]) | cls(p[2]) | cls(p[3])) == kPlain) {
      std::memcpy(o + w, p, 4);
      w += 4;
      p += 4;
    }
    while (p < end && cls(*p) == kPlain) o[w++] = *p++;
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    auto rest = static_cast<size_t>(end - p - 1);
    switch (kWriteClass[c]) {
      case kShort:
        room(2, rest);
        o[w] = '\\';
        o[w + 1] = ShortEscape(*p);
        w += 2;
        ++p;
        break;
      case kUnicode:
        room(6, rest);
        std::memcpy(o + w, "\\u00", 4);
        o[w + 4] = kHex[c >> 4];
        o[w + 5] = kHex[c & 15];
        w += 6;
        ++p;
        break;
      default: {
        uint32_t rune;
        size_t n = DecodeUtf8(s, static_cast<size_t>(p - s.data()), rune);
        if (n == 0) {
          room(6, rest);
          std::memcpy(o + w, "\\ufffd", 6);
          w += 6;
          ++p;
          break;
        }
        // Valid sequences one after another: as many bytes out as in, so within the room; four
        // at once when the input has them (the bytes past a sequence are written over next).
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
    }
  }
  o[w++] = '"';
  out.resize(w);
}

}  // namespace pelorin::json
