// A pull reader over one JSON text: a decoder walks the text value by value and keeps only what
// it wants, without a tree. It reads as json::Parse does (the same tokens, nesting limit and
// error texts: a text Parse refuses fails here on the same byte with the same words, when the
// reader walks it in order).
//
//   json::Reader r(body);
//   if (!r.EnterObject()) ...;                       // at '{'
//   std::string key;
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
  Value::Type Peek();

  // The next value, which must be of that type (see Peek).
  bool Null();
  bool Bool(bool& out);
  bool Number(std::string_view& text);  // its source text, a view into the text read
  bool String(std::string& out);        // decoded into `out` (replacing what it held)
  // Any value, checked as json::Parse checks it, and dropped.
  bool Skip();

  // An object: EnterObject at its '{', then NextMember for each member (the key decoded into
  // `key`, the reader before its value, which the caller reads or skips) until it returns
  // false: at the object's end, or on an error (failed()).
  bool EnterObject();
  bool NextMember(std::string& key);
  // An array: EnterArray at its '[', then NextItem before each item until it returns false.
  bool EnterArray();
  bool NextItem();

  // Whether only whitespace is left after the top-level value.
  bool End();

 private:
  bool Open(char close);
  bool CloseOrComma(char close, const char* inside, const char* after);
  bool SkipValue();

  lex::Lexer lex_;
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

}  // namespace pelorin::json
