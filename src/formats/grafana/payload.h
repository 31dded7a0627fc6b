// The alert that Grafana's legacy alerting sends as its webhook body, and its decoding.
//
//   Result<AlertPayload> p = grafana::DecodeAlertPayload(body);
//   if (p) log("alert received (" + p->FullRuleID() + ")");
//
// Decoding rules: one JSON value; null gives an empty payload; keys match exactly or by Unicode
// simple case folding ("RULEID", "ruleid"); unknown members are skipped; null members keep the
// empty value; wrong types and integers with fraction, exponent or beyond 64 bits are errors;
// the first error is reported. Values are plain and safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/json/json.h"

namespace pelorin::grafana {

struct EvalMatch {
  double Value = 0;
  std::string Metric;
  std::map<std::string, std::string> Tags;
};

struct AlertPayload {
  std::string Title;
  std::string Message;
  std::string State;
  std::string RuleName;
  std::string RuleURL;
  int64_t RuleID = 0;
  int64_t OrgID = 0;
  int64_t DashboardID = 0;
  int64_t PanelID = 0;
  std::vector<EvalMatch> EvalMatches;
  std::map<std::string, std::string> Tags;

  // "<org>.<dashboard>.<panel>.<rule>", the key under which a rule's message is remembered.
  std::string FullRuleID() const;
};

Result<AlertPayload> DecodeAlertPayload(std::string_view body);
// The same decoding of a body that is already parsed.
Result<AlertPayload> DecodeAlertPayload(const json::Value& doc);
// The same, for a caller that drops the tree afterwards: its texts are moved into the payload,
// so that the tree is left with empty texts in their place.
Result<AlertPayload> DecodeAlertPayload(json::Value&& doc);

}  // namespace pelorin::grafana
