// Renders a group notification into the two bodies of one Matrix message, in the style of the
// legacy messages: a header with the status (U+1F494 FIRING with the number of firing alerts,
// how many resolved and since when the group fires; U+1F49A RESOLVED with the number of alerts
// and for how long the group fired), the group labels (a link to the group in Alertmanager when
// the notification names its externalURL), then one item per alert, firing ones first, a
// resolved one marked with how long it fired. Alertmanager's alerts get a Silence link to its
// own form (`<externalURL>/#/silences/new?filter={name="value", ...}`), Grafana's keep theirs.
//
//   relay::Message m = alertgroup::RenderGroupMessage(group, {settings.MetricRounding});
//
// HTML body, every payload text escaped and every link through the safe-link rule (a link whose
// scheme is not http, https or mailto, or whose URL is empty, is left out, its text kept):
//   💔 <b>FIRING</b>: 2 — since 2026-12-21 06:24 UTC (14 min)<p>Group: alertname=Disk full</p><ul>
//   <li><b><a href="GENERATOR">Disk full</a></b>: host=db-2<br>SUMMARY<br>B=91.235, C=1.000<br>
//   <a href="SILENCE">Silence</a> | <a href="DASHBOARD">Dashboard</a> | ...Panel, Runbook, Image</li>
//   ...</ul><p>and 3 more</p>
// (without the line breaks). An item shows the alert's `alertname` label, the alert's status in
// parentheses when it differs from the notification's, its other labels sorted by name (names
// beginning with "__" left out), its `summary` annotation (else `description`), its values by
// the metric rounding, and its links. The plain-text body has the same parts, one line each,
// payload texts as they came (control characters as blanks), no tags and no references:
//   💔 FIRING: 2 — since 2026-12-21 06:24 UTC (14 min)
//   Group: alertname=Disk full
//   - Disk full: host=db-2 | SUMMARY | B=91.235, C=1.000
//   and 3 more
//
// Size: the alerts go in, in order, as long as the event (relay::Budget::EventBytes) stays within
// the budget; "and N more" counts the ones left out and the notification's own
// `truncatedAlerts`. Texts of the group line, the labels, the summary and the values are cut at
// relay::kMaxTextBytes (at a character boundary, with "…"), so that no single alert or header
// crowds out the rest.
//
// With GrafanaText and a notification that has a title or a message, the bodies are those
// instead: the title, then the message (escaped, its line breaks kept), cut to the budget.
//
// Reentrant; no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/alertgroup/group.h"
#include "relay/notification.h"

namespace pelorin::alertgroup {

struct RenderOptions {
  int64_t MetricRounding = 3;  // the metric rounding setting
  // The alerts are fitted into this; the header is always rendered, and with its group line cut
  // at relay::kMaxTextBytes it takes at most about 16,000 bytes, so a budget above 20,000 always
  // holds.
  size_t Budget = relay::kEventBudget;
  int64_t Now = 0;           // Unix seconds, for "(14 min)" after the start; 0 leaves it out
  bool GrafanaText = false;  // the notification's own title and message instead (see below)
};

relay::Message RenderGroupMessage(const GroupNotification& group, const RenderOptions& options);

// "name=value, name=value" in name order, without names that begin with "__", without
// matrix_mentions (shown as pills instead) and without `skip`, cut at relay::kMaxTextBytes.
std::string LabelText(const Labels& labels, std::string_view skip = {});
// Payload text for a plain body: control characters (line breaks among them) become blanks.
void AppendPlain(std::string& out, std::string_view text);

}  // namespace pelorin::alertgroup
