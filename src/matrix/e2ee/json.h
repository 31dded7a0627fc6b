// Small builders of json::Value trees for the request bodies made here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"

namespace pelorin::matrix::e2ee {

inline json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

inline json::Value Obj(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value o = json::Value::Object();
  for (const auto& m : members) o.members().emplace_back(std::string(m.first), m.second);
  return o;
}

// The text member `name` of an object, or "" when absent or not a text.
inline std::string Text(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return {};
  const json::Value* m = v.find(name);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

}  // namespace pelorin::matrix::e2ee
