// A small JSON reader and writer, written for the exact rules this service needs:
//  - reading keeps every number as its source text, so callers decide which forms they accept
//    (integers without fraction or exponent, doubles with range errors), and decodes strings
//    leniently: an unpaired surrogate escape and every byte that is not valid UTF-8 become
//    U+FFFD instead of failing. Nesting deeper than kMaxDepth is an error, never a deep stack.
//  - writing is compact, and escapes <, > and & as \u003c, \u003e and \u0026 besides what JSON
//    requires, so a body can be embedded in HTML safely.
//
//   Result<Value> v = json::Parse(body);
//   if (v && v->is_object()) if (const Value* id = v->find("event_id")) ...
//
// For a large text whose values need no tree, json::Reader (reader.h) walks it instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"

namespace pelorin::json {

inline constexpr int kMaxDepth = 512;

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  static Value Bool(bool b);
  static Value Number(std::string text);
  static Value String(std::string text);
  static Value Array();
  static Value Object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_object() const { return type_ == Type::kObject; }
  bool is_string() const { return type_ == Type::kString; }

  bool boolean() const { return bool_; }
  // The string's decoded text, or the number's source text.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
  std::vector<std::pair<std::string, Value>>& members() { return members_; }

  // The last member with exactly this key, or null.
  const Value* find(std::string_view key) const;

 private:
  friend class Parser;

  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Parses text that holds exactly one JSON value, with optional whitespace around it.
Result<Value> Parse(std::string_view text);

// Appends `text` as a JSON string (quoted and escaped). Bytes that are not valid UTF-8 are
// written as \ufffd, so the output is always valid JSON.
void AppendString(std::string& out, std::string_view text);

// An object or array written by hand, a member or item at a time: each starts with a comma
// unless `out` has just opened its object or array (ends in '{' or '['). A member's `name` is
// written as it is (a literal of the code, with nothing to escape), `text` as AppendString
// writes it; nothing is written to the side, so `out` reserved ahead is all the room they take.
//   out += '{';
//   json::AppendMember(out, "room_id", room);   // {"room_id":"!r"
//   out += ",\"keys\":[";
//   json::AppendItem(out, key);                  // {"room_id":"!r","keys":["k"
//   out += "]}";
void AppendSeparator(std::string& out);
void AppendMember(std::string& out, std::string_view name, std::string_view text);
void AppendItem(std::string& out, std::string_view text);

// Appends `value` as compact JSON: numbers as their source text, strings as AppendString writes
// them, members in their order (a parsed tree written again reads back as the same tree).
void AppendValue(std::string& out, const Value& value);

// A number's source text (as the reader keeps it) as a double, as Go's encoding/json reads it: a
// number too small for a double is zero with the number's sign; one too large has no value.
std::optional<double> NumberAsDouble(std::string_view text);

// The type's name as error texts use it: "string", "number", "object", ...
const char* TypeName(Value::Type type);

}  // namespace pelorin::json
