// The alert that Grafana's legacy alerting sends as its webhook body, and its decoding.
//
//   Result<AlertPayload> p = grafana::DecodeAlertPayload(body);
//   if (p) log("alert received (" + p->FullRuleID() + ")");
//
// Decoding rules: one JSON value; null gives an empty payload; keys match exactly or by Unicode
// simple case folding ("RULEID", "ruleid"); unknown members are skipped; null members keep the
// empty value; wrong types and integers with fraction, exponent or beyond 64 bits are errors;
// the first error is reported (an error of the JSON text before any other). Values are plain
// and safe to copy between threads.
//
// The body is walked without a tree, and what is kept is what a message can show, so that the
// memory a request takes follows that and not the body's size: the rule name, rule URL, message
// and metric names up to kKeptTextBytes (a longer one can never fit an event whole, and its cut
// form is shorter), the first kMostEvalMatches matches (more can never fit) with a count of the
// others, and kMostTags tag entries in all (tags are not shown). Everything is checked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "relay/notification.h"

namespace pelorin::grafana {

// A longer text is kept cut to at most this many bytes, before a character: more than any event
// takes.
using relay::kKeptTextBytes;
// The fewest bytes a match adds to a message (its list item with an empty metric name and a
// one-digit value, and its text), and so the most matches a message can show, plus one.
inline constexpr size_t kLeastMatchBytes = sizeof("<li><b></b>: 0</li>") - 1 + sizeof(": 0") - 1;
inline constexpr size_t kMostEvalMatches = relay::kEventBudget / kLeastMatchBytes + 1;
// Tag entries kept in a payload, its matches' included.
inline constexpr size_t kMostTags = 256;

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
  std::vector<EvalMatch> EvalMatches;  // the first kMostEvalMatches
  uint64_t MoreEvalMatches = 0;         // the matches after those, left out
  std::map<std::string, std::string> Tags;

  // "<org>.<dashboard>.<panel>.<rule>", the key under which a rule's message is remembered.
  std::string FullRuleID() const;
};

Result<AlertPayload> DecodeAlertPayload(std::string_view body);
// The same in one walk: a body that is not one JSON value fails with the reader's error, unless
// an error of the payload comes first (DecodeAlertPayload checks the text before).
Result<AlertPayload> DecodeAlertPayloadOnce(std::string_view body);

}  // namespace pelorin::grafana
