// Renders an alert into the bodies of a Matrix message: the HTML body, the plain-text body made
// from it, and the formatted body of the reply that marks an earlier message resolved.
//
//   Result<std::string> html = buildFormattedMessageBodyFromAlert(payload, settings);
//   std::string text = stripHtmlTagsFromString(*html);
//
// Every function here is reentrant and takes no lock; the renderings are fixed at build time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cfg/cfg.h"
#include "error/result.h"
#include "grafana/payload.h"

namespace pelorin::grafana {

// What the alert message rendering is given.
struct alertMessageData {
  int64_t MetricRounding = 0;
  std::string StateStr;
  std::string StateEmoji;
  const AlertPayload* Payload = nullptr;
};

// A prepared rendering: the alert message ("alertMessage") or the resolved reply ("resolveReply").
struct AlertRendering {
  const char* name;
  void (*render)(const alertMessageData&, std::string& out);
};
struct TextRendering {
  const char* name;
  void (*render)(std::string_view, std::string& out);
};
const AlertRendering& AlertMessageRendering();
const TextRendering& ResolveReplyRendering();

Result<std::string> executeAlertTemplate(const AlertRendering& rendering,
                                         const alertMessageData& data);
Result<std::string> executeTextTemplate(const TextRendering& rendering, std::string_view text);

// Picks the state's label and emoji (logging an unknown state) and renders the HTML body.
Result<std::string> buildFormattedMessageBodyFromAlert(const AlertPayload& payload,
                                                       const cfg::AppSettings& settings);

// The plain-text body: "<p>" and "</p>" become blanks, then every other tag is removed.
std::string stripHtmlTagsFromString(std::string_view html);

// Rounding n >= 0: fixed notation with n decimals, correctly rounded (ties to even). Negative n:
// the shortest text that reads back as the same double. Roundings above kMaxMetricRounding are
// treated as kMaxMetricRounding: at 1074 decimals every double is exact, so more could only add
// zeros, and the bound keeps a huge setting from making every render allocate without limit.
inline constexpr int64_t kMaxMetricRounding = 1074;
std::string roundMetricValue(double value, int64_t rounding);

// HTML escaping of a text value: NUL, ", &, ', +, <, >.
void AppendEscapedText(std::string& out, std::string_view text);
// A rule URL as a link target: scheme filter, byte normalisation, attribute escaping.
void AppendLinkTarget(std::string& out, std::string_view url);
inline constexpr std::string_view kUnsafeLinkMarker = "#blockedlink";

// The fixed plain-text body of a resolved reply: U+1F49A, blank, U+FE0F, "RESOLVED".
inline constexpr std::string_view kResolvedReplyBody = "\xF0\x9F\x92\x9A \xEF\xB8\x8FRESOLVED";

}  // namespace pelorin::grafana
