// Feeds arbitrary bodies to the alert payload decoder. Checks that it never crashes, that its
// JSON syntax layer accepts exactly what a reference parser calls well-formed (for valid UTF-8
// without surrogate escapes or NUL bytes, which the reference parser takes as the end of input), and that every decoded text is
// valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "grafana/payload.h"
#include "json/json.h"
#include "json/utf8.h"

using namespace pelorin;

namespace {

bool HasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<json::Value> doc = json::Parse(body);
  bool deep = !doc && doc.error().text().find("nesting deeper") != std::string::npos;
  if (!deep && json::IsValidUtf8(body) && !HasSurrogateEscape(body) &&
      body.find('\0') == std::string_view::npos) {
    // The reference parser rejects numbers beyond a double's range, which are well-formed.
    bool reference_ok = true, skip = false;
    try {
      (void)nlohmann::json::parse(body);
    } catch (const nlohmann::json::out_of_range&) {
      skip = true;
    } catch (const nlohmann::json::parse_error&) {
      reference_ok = false;
    }
    if (!skip) Check(doc.has_value() == reference_ok);
  }
  Result<grafana::AlertPayload> p = grafana::DecodeAlertPayload(body);
  if (p) {
    for (const std::string* t : {&p->Title, &p->Message, &p->State, &p->RuleName, &p->RuleURL})
      Check(json::IsValidUtf8(*t));
    for (const auto& m : p->EvalMatches) Check(json::IsValidUtf8(m.Metric));
    (void)p->FullRuleID();
  } else {
    Check(!p.error().text().empty());
  }
  return 0;
}
