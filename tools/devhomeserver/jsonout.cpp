/*
 * Builds, edits, searches and serializes JSON values; lookups return pointers into the value
 * passed in, so it must outlive them.
 */
#include "jsonout.h"

namespace devhs {

// Repeated names are all appended, not merged.
Value Obj(std::initializer_list<std::pair<std::string, Value>> members) {
  Value v = Value::Object();
  for (const auto& m : members) v.members().push_back(m);
  return v;
}

Value Arr(std::vector<Value> items) {
  Value v = Value::Array();
  v.items() = std::move(items);
  return v;
}

// A replaced member keeps its place; a new key goes last.
void Set(Value& obj, const std::string& key, Value v) {
  if (Value* old = Member(obj, key)) {
    *old = std::move(v);
    return;
  }
  obj.members().emplace_back(key, std::move(v));
}

Value* Member(Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  Value* found = nullptr;
  // No early exit: of repeated keys, the last wins.
  for (auto& [k, v] : obj.members())
    if (k == key) found = &v;
  return found;
}

const Value* Member(const Value& obj, std::string_view key) {
  return obj.is_object() ? obj.find(key) : nullptr;
}

// Missing, non-string and empty members all give "".
std::string Text(const Value& v, std::string_view name) {
  const Value* m = Member(v, name);
  return m != nullptr && m->is_string() ? m->text() : "";
}

// Null once a step is missing or meets a non-object; no names gives &v.
const Value* Path(const Value& v, std::initializer_list<std::string_view> names) {
  const Value* at = &v;
  for (std::string_view n : names) {
    at = Member(*at, n);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string Dump(const Value& v) {
  std::string out;
  pelorin::json::AppendValue(out, v);
  return out;
}

}  // namespace devhs
