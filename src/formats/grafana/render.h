// Renders a legacy alert into the bodies of a Matrix message: the HTML body and the plain-text
// body made from it (the reply that marks an earlier message resolved is the core's,
// relay::RenderResolveReply).
//
//   relay::Message m = grafana::RenderAlertMessage(payload, metricRounding, budget);
//   // m.text == stripHtmlTagsFromString(m.html), written in the same pass
//
// Size: a message whose event would pass the budget is cut as a group message is: the rule
// name and message cut at relay::kMaxTextBytes (at a character boundary, with U+2026; a longer
// rule URL is left out), the metrics shown in order as long as they fit, and "and N more" for
// the ones left out.
//
// Every function here is reentrant and takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "formats/grafana/payload.h"
#include "base/numfmt/round.h"
#include "relay/notification.h"
#include "relay/relay.h"

namespace pelorin::grafana {

// What the alert message rendering is given. The state texts are fixed labels with static
// storage; the payload must outlive the rendering.
struct alertMessageData {
  int64_t MetricRounding = 0;
  std::string_view StateStr;
  std::string_view StateEmoji;
  const AlertPayload* Payload = nullptr;
};

// The alert message: state line, rule link and message, then one item per metric.
void renderAlertMessage(const alertMessageData& data, std::string& out);
// The same, and with it into `text` the plain text that stripHtmlTagsFromString makes of that
// HTML (every tag of the message is ours, as outside text is escaped), in the same pass.
void renderAlertMessage(const alertMessageData& data, std::string& out, std::string& text);

// The formatted body of a resolved reply, quoting `html`.
inline std::string executeTextTemplate(std::string_view html) {
  return relay::RenderResolveReply(html);
}

// Picks the state's label and emoji (logging an unknown state) and renders the HTML body.
std::string buildFormattedMessageBodyFromAlert(const AlertPayload& payload, int64_t metricRounding);
// Both bodies: the HTML body above and its plain text, as stripHtmlTagsFromString makes it.
relay::Message buildMessageBodiesFromAlert(const AlertPayload& payload, int64_t metricRounding);
// Both bodies within `budget`: as buildMessageBodiesFromAlert when they fit, else cut (above).
relay::Message RenderAlertMessage(const AlertPayload& payload, int64_t metricRounding,
                                  const relay::Budget& budget);

// The plain-text body: "<p>" and "</p>" become blanks, then every other tag is removed.
std::string stripHtmlTagsFromString(std::string_view html);

// A metric value by the rounding setting (see numfmt/round.h).
inline constexpr int64_t kMaxMetricRounding = numfmt::kMaxRounding;
inline std::string roundMetricValue(double value, int64_t rounding) {
  return numfmt::Rounded(value, rounding);
}

using relay::kResolvedReplyBody;

}  // namespace pelorin::grafana
