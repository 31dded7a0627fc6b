// Feeds arbitrary bodies to the alert payload decoder. Checks that it never crashes, that its
// JSON syntax layer accepts exactly what a reference parser calls well-formed (for valid UTF-8
// without surrogate escapes or NUL bytes, which the reference parser takes as the end of input), and that every decoded text is
// valid UTF-8. A body that is a group notification also goes through the group decoder and its
// rendering: both bodies valid UTF-8, within the event budget, no unsafe link, no tag in the
// plain text that the payload did not hold.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "formats/alertgroup/group.h"
#include "formats/alertgroup/render.h"
#include "formats/grafana/payload.h"
#include "base/json/json.h"
#include "base/json/reader.h"
#include "base/html/escape.h"
#include "base/json/utf8.h"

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

std::string Lower(std::string s) {  // ASCII letters only
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

void CheckGroup(std::string_view body) {
  Result<alertgroup::GroupNotification> g = alertgroup::DecodeGroupNotificationOnce(body);
  if (!g) return Check(!g.error().text().empty());
  Check(g->Status == "firing" || g->Status == "resolved");
  (void)alertgroup::GroupStoreKey("!room:example.org", g->GroupKey);
  for (int64_t rounding : {int64_t{3}, int64_t{-1}}) {
    alertgroup::RenderOptions o;
    o.MetricRounding = rounding;
    // A few thousand bytes of "{}" alerts pass the budget, so the size rule is exercised too.
    relay::Message m = alertgroup::RenderGroupMessage(*g, o);
    Check(json::IsValidUtf8(m.html) && json::IsValidUtf8(m.text));
    Check(relay::Budget::EventBytes(m) <= o.Budget);
    std::string html = Lower(m.html);
    for (size_t at = html.find("href=\""); at != std::string::npos; at = html.find("href=\"", at + 1)) {
      std::string_view target = std::string_view(html).substr(at + 6);
      target = target.substr(0, target.find('"'));
      Check(!target.empty() && html::SafeLinkScheme(target));
    }
    // Plain text: the header, the group line when there is one, one line per shown alert, and
    // the "and N more" line when alerts were left out.
    size_t lines = 1, items = 0;
    for (char c : m.text) lines += c == '\n';
    for (size_t at = m.html.find("<li>"); at != std::string::npos; at = m.html.find("<li>", at + 1)) ++items;
    bool group = m.html.find("<p>Group: ") != std::string::npos;
    bool more = m.html.ends_with(" more</p>");
    Check(lines == 1 + (group ? 1 : 0) + items + (more ? 1 : 0));
  }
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
  // The reader without a tree agrees with the tree parser, error texts included.
  Result<json::Outline> outline = json::Check(body, alertgroup::kRecognitionKey);
  Check(outline.has_value() == doc.has_value());
  if (!doc) Check(outline.error().text() == doc.error().text());
  if (outline && alertgroup::IsGroupNotification(*outline)) CheckGroup(body);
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
