// Building and writing JSON trees for the development homeserver's answers, over the service's
// own reader's Value (numbers keep their text, so stored content is written back as it came).
//
//   std::string body = Dump(Obj({{"event_id", Str(id)}, {"count", Int(3)}}));
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace devhs {

using pelorin::json::Value;

inline Value Str(std::string s) { return Value::String(std::move(s)); }
inline Value Int(long n) { return Value::Number(std::to_string(n)); }
inline Value Bool(bool b) { return Value::Bool(b); }
Value Obj(std::initializer_list<std::pair<std::string, Value>> members = {});
Value Arr(std::vector<Value> items = {});

// Sets obj[key], replacing an earlier member of that name; obj must be an object.
void Set(Value& obj, const std::string& key, Value v);
// The last member named key, or null when there is none or obj is no object.
Value* Member(Value& obj, std::string_view key);
const Value* Member(const Value& obj, std::string_view key);
// The string member's text, or "" when it is absent or no string.
std::string Text(const Value& v, std::string_view name);
// A member path such as {"room", "timeline", "limit"}, or null.
const Value* Path(const Value& v, std::initializer_list<std::string_view> names);

// Compact JSON, as the service writes it (pelorin::json::AppendValue).
std::string Dump(const Value& v);

}  // namespace devhs
