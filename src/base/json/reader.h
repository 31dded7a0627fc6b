// A pull reader over one JSON text: a decoder walks the text value by value and keeps only what
// it wants, without a tree. It reads as json::Parse does (the same tokens, nesting limit and
// error texts: a text Parse refuses fails here on the same byte with the same words, when the
// reader walks it in order).
//
//   json::Reader r(body);
//   if (!r.EnterObject()) ...;                       // at '{'
//   std::string_view key;
//   while (r.NextMember(key)) {
//     if (key == "title" && r.Peek() == json::Value::Type::kString) r.String(title);
//     else r.Skip();
//   }
//   if (r.failed() || !r.End()) return Error(r.error());
//
// Every step returns false once the reader has failed, and the first error is kept. Not for
// several threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/json/json.h"
#include "base/json/lexer.h"

namespace pelorin::json {

class Reader {
 public:
  explicit Reader(std::string_view text) : lex_(text) {}

  bool failed() const { return lex_.failed(); }
  // "json: ..." as json::Parse words it; empty while nothing failed.
  const std::string& error() const { return lex_.error(); }
  // The offset of the next byte to read.
  size_t offset() const { return lex_.pos(); }

  // The type of the next value (whitespace before it skipped), read by one of the calls below;
  // kNull also when there is none (the reader has failed then).
  Value::Type Peek() {
    if (lex_.failed()) return Value::Type::kNull;
    lex_.SkipSpace();
    if (!lex_.AtEnd()) {
      switch (lex_.Current()) {
        case '{': return Value::Type::kObject;
        case '[': return Value::Type::kArray;
        case '"': return Value::Type::kString;
        case 't':
        case 'f': return Value::Type::kBool;
        case 'n': return Value::Type::kNull;
        default:
          if (lex_.Current() == '-' || lex::Is(lex_.Current(), lex::kDigit)) {
            return Value::Type::kNumber;
          }
      }
    }
    NoValue();
    return Value::Type::kNull;
  }

  // The next value, which must be of that type (see Peek).
  bool Null() { return Peek() == Value::Type::kNull && !failed() && lex_.Literal("null"); }
  bool Bool(bool& out) {
    if (Peek() != Value::Type::kBool) return false;
    out = lex_.Current() == 't';
    return lex_.Literal(out ? "true" : "false");
  }
  // Its source text, a view into the text read.
  bool Number(std::string_view& text) {
    return Peek() == Value::Type::kNumber && lex_.Number(text);
  }
  // Decoded into `out` (replacing what it held).
  bool String(std::string& out) {
    if (Peek() != Value::Type::kString) return false;
    out.clear();
    return lex_.String(&out);
  }
  // The same, kept at most `most` bytes and, past 64 bytes, never longer than the string's own
  // text: cut before a character (as textio::Cut cuts) where bytes that are not UTF-8, replaced
  // by U+FFFD (three bytes for one), would make it longer. Valid text is cut only at `most`.
  bool String(std::string& out, size_t most) {
    if (Peek() != Value::Type::kString) return false;
    return lex_.String(out, most);
  }
  // Any value, checked as json::Parse checks it, and dropped.
  bool Skip() { return !failed() && SkipValue(); }

  // An object: EnterObject at its '{', then NextMember for each member (`key` its decoded key,
  // the reader before its value, which the caller reads or skips) until it returns false: at
  // the object's end, or on an error (failed()).
  bool EnterObject() { return Peek() == Value::Type::kObject && Open(); }
  // `key` is valid until the next call; it is kept within its own text as String with `most`
  // keeps a text.
  bool NextMember(std::string_view& key) {
    if (!Between('}', "unexpected end of input in object", "after object key:value pair")) {
      return false;
    }
    lex_.SkipSpace();
    if (lex_.AtEnd() || lex_.Current() != '"') return KeyMissing();
    if (!lex_.String(key, key_)) return false;
    lex_.SkipSpace();
    if (lex_.AtEnd() || lex_.Current() != ':') return ColonMissing();
    lex_.Step();
    return true;
  }
  // An array: EnterArray at its '[', then NextItem before each item until it returns false.
  bool EnterArray() { return Peek() == Value::Type::kArray && Open(); }
  bool NextItem() { return Between(']', "unexpected end of input in array", "after array element"); }

  // Whether only whitespace is left after the top-level value.
  bool End();

 private:
  void NoValue();
  bool KeyMissing();
  bool ColonMissing();
  bool SkipValue();

  // At a container's opening byte: checks the nesting, steps in.
  bool Open() {
    if (depth_ + 1 > kMaxDepth) return lex_.Fail("nesting deeper than ", kMaxDepth, " levels");
    ++depth_;
    lex_.Step();
    first_ = true;
    return true;
  }

  // Before an element: for the first, the container's end (false then); for the others, the
  // comma or the container's end.
  bool Between(char close, const char* inside, const char* after) {
    if (failed()) return false;
    lex_.SkipSpace();
    if (first_) {
      first_ = false;
      if (lex_.AtEnd() || lex_.Current() != close) return true;
    } else {
      if (lex_.AtEnd()) return lex_.Fail(inside);
      if (lex_.Current() == ',') {
        lex_.Step();
        return true;
      }
      if (lex_.Current() != close) return lex_.FailAt(lex_.pos(), after);
    }
    lex_.Step();
    --depth_;
    first_ = false;  // the container just closed was an element of the one around it
    return false;
  }

  lex::Lexer lex_;
  std::string key_;  // a key that had to be decoded
  int depth_ = 0;
  bool first_ = false;  // the innermost container has given no element yet
};

// Checks that `text` holds exactly one JSON value, as json::Parse does, without a tree. For an
// object it tells the type of the last member named `key` at the top level (kNull when there is
// none), so that a format can be told from the text without a second reading.
struct Outline {
  Value::Type type = Value::Type::kNull;
  Value::Type keyed = Value::Type::kNull;
};
Result<Outline> Check(std::string_view text, std::string_view key);

// The outline of `text` without checking it, when no member of it can be named `key` (its bytes
// occur nowhere in the text, and neither does an escape that could spell them): its type as its
// first byte tells, and no keyed member. Nothing otherwise: Check tells then. A caller that
// takes this outline has the text checked by reading it whole (json::Reader fails as Check does).
std::optional<Outline> QuickOutline(std::string_view text, std::string_view key);

}  // namespace pelorin::json
