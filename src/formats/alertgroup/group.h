// The group notification that Grafana 9 and later (its webhook contact point) and Prometheus
// Alertmanager (webhook_configs) send: one group of alerts per request, and its decoding.
//
//   Result<json::Value> doc = json::Parse(body);
//   if (doc && alertgroup::IsGroupNotification(*doc)) {
//     Result<alertgroup::GroupNotification> g = alertgroup::DecodeGroupNotification(*doc);
//     if (g) key = alertgroup::GroupStoreKey(room, g->GroupKey);
//   }
//
// Decoding rules: keys match exactly; unknown members are skipped; a null member keeps the empty
// value (a null label value reads as ""); `alerts`, `status` and `groupKey` must be present and
// not null, and `status` must be "firing" or "resolved"; a member of the wrong type, a map value
// that is not text (a `values` entry that is not a number), an integer with fraction or exponent
// or beyond 64 bits is an error; the first error is reported. Nesting is bounded by the JSON
// reader. Values are plain and safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/json/json.h"

namespace pelorin::alertgroup {

using Labels = std::map<std::string, std::string>;  // sorted by name, byte order

struct Alert {
  std::string Status;  // "firing" or "resolved"; other texts are kept as they came
  Labels LabelSet;     // "labels"; `alertname` is one of them
  Labels Annotations;  // `summary`, `description`, `runbook_url` are the usual ones
  std::string StartsAt;
  std::string EndsAt;  // "0001-01-01T00:00:00Z" while firing
  std::string GeneratorURL;
  std::string Fingerprint;
  // Grafana only:
  std::string SilenceURL;
  std::string DashboardURL;
  std::string PanelURL;
  std::string ImageURL;
  std::map<std::string, double> Values;  // query letter to value; empty when null or absent
};

struct GroupNotification {
  std::string Receiver;
  std::string Status;  // "firing" or "resolved" (resolved only when every alert is)
  std::vector<Alert> Alerts;
  Labels GroupLabels;
  Labels CommonLabels;
  Labels CommonAnnotations;
  std::string ExternalURL;
  std::string Version;  // Alertmanager "4", Grafana "1"
  std::string GroupKey;
  int64_t TruncatedAlerts = 0;  // alerts the sender left out
  // Grafana only:
  int64_t OrgID = 0;
  std::string Title;
  std::string State;  // "alerting" if any alert fires, else "ok"
  std::string Message;

  bool Resolved() const { return Status == "resolved"; }
  // The state the notification counts under: Grafana's `state` when given, else "alerting"
  // for "firing" and "ok" for "resolved".
  std::string_view CountedState() const;
};

// Whether the parsed body is a group notification: an object whose (last) `alerts` member is an
// array. Every other body is a legacy alert.
bool IsGroupNotification(const json::Value& doc);

Result<GroupNotification> DecodeGroupNotification(const json::Value& doc);
// The same, for a caller that drops the tree afterwards: its texts are moved into the
// notification, so that the tree is left with empty texts in their place.
Result<GroupNotification> DecodeGroupNotification(json::Value&& doc);
// Parses and decodes; a body that is not a group notification is an error.
Result<GroupNotification> DecodeGroupNotification(std::string_view body);

// Every member of the decoded notification in one text, each quoted (numbers in their shortest
// exact form), in a fixed order: equal for two notifications exactly when what they decode to
// is, whatever the order or spacing of the bodies' members.
std::string Identity(const GroupNotification& g);

// The store key of a group in a room: the room's length in decimal, ":", the room, then the
// group key. The length makes the split unambiguous (room "a", group "bc" never meets room "ab",
// group "c"), and the ":" keeps it apart from every legacy key ("<org>.<dash>.<panel>.<rule>",
// digits, signs and dots only).
std::string GroupStoreKey(std::string_view room, std::string_view groupKey);

}  // namespace pelorin::alertgroup
