// The group notification that Grafana 9 and later (its webhook contact point) and Prometheus
// Alertmanager (webhook_configs) send: one group of alerts per request, and its decoding.
//
//   Result<json::Outline> doc = json::Check(body, alertgroup::kRecognitionKey);
//   if (doc && alertgroup::IsGroupNotification(*doc)) {
//     Result<alertgroup::GroupNotification> g = alertgroup::DecodeGroupNotificationOnce(body);
//     if (g) key = alertgroup::GroupStoreKey(room, g->GroupKey);
//   }
//
// Decoding rules: keys match exactly; unknown members are skipped; a null member keeps the empty
// value (a null label value reads as ""); `alerts`, `status` and `groupKey` must be present and
// not null, and `status` must be "firing" or "resolved"; a member of the wrong type, a map value
// that is not text (a `values` entry that is not a number), an integer with fraction or exponent
// or beyond 64 bits is an error; the first error is reported (an error of the JSON text before
// any other). Nesting is bounded by the JSON reader. Values are plain and safe to copy between
// threads.
//
// The body is walked without a tree, and what is kept is what the renderings use, so that the
// memory a request takes follows what a message can show and not the body's size: of the alerts
// with status "firing" the first kMostShownAlerts (a message cannot show more), of the others
// (shown after those) as many more as make kMostShownAlerts, fewer once the labels the kept ones
// show pass the event budget, the rest counted (Left); of every alert its mark (identity, state, start, title and
// mentions, as the lifecycle reads them; equal marks in a row once, with a count); of a kept
// alert's labels those not hidden (hidden ones, "__" names, counted in LabelsDropped); of the
// annotations only those a rendering shows (`summary`, `description`, `runbook_url`), the first two
// cut at relay::kKeptTextBytes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/json/reader.h"
#include "relay/notification.h"

namespace pelorin::alertgroup {

using Labels = std::map<std::string, std::string>;  // sorted by name, byte order

// What a decoded map of texts kept is capped at: kMapCost, counting each entry as its name and
// value and kEntryCost for its place in the map. Past it, the entries of the last names go
// (never `alertname` or `matrix_mentions`): a rendering shows a map in name order, cut at
// relay::kMaxTextBytes, so what it shows of the map stays the same.
inline constexpr size_t kEntryCost = 64;
inline constexpr size_t kMapCost = 48 << 10;

// The entries a map left out: how many, and a digest of them whatever their order (the sum of
// one per name and value), so that two maps that differ only in what was left out stay apart.
struct Dropped {
  uint64_t count = 0;
  uint64_t digest[2] = {0, 0};

  void Add(std::string_view name, std::string_view value);
  // Nothing when none went; else "+<count>:<32 hex digits>".
  void AppendTo(std::string& out) const;
};

struct Alert {
  std::string Status;  // "firing" or "resolved"; other texts are kept as they came
  Labels LabelSet;     // "labels"; `alertname` is one of them
  Dropped LabelsDropped;  // those left out of LabelSet (see kMapCost; decoded: hidden ones too)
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

// The title of an alert without an `alertname` label (or with an empty one) and no other
// labels shown; a mark holds it without a copy.
inline constexpr std::string_view kNoAlertName = "(no alertname)";

// An alert as the lifecycle tells it apart (lifecycle.h): its identity (AlertID), whether its
// status is "firing", its start, its title ("Disk full (host=db-2)") and its `matrix_mentions`
// label; `repeats` alerts in a row with equal marks. Its texts are kept by its MarkList.
class Mark {
 public:
  std::string_view id() const { return {text_, id_}; }
  std::string_view startsAt() const { return {text_ + id_, starts_}; }
  std::string_view title() const {
    return title_ == 0 ? kNoAlertName : std::string_view(text_ + id_ + starts_, title_);
  }
  std::string_view mentions() const { return {text_ + id_ + starts_ + title_, mentions_}; }
  bool firing() const { return firing_; }

 private:
  friend class MarkList;
  Mark(const char* text, uint32_t id, uint32_t starts, uint32_t title, uint32_t mentions,
       bool firing)
      : text_(text), id_(id), starts_(starts), title_(title), mentions_(mentions), firing_(firing) {}

  const char* text_;
  uint32_t id_, starts_, title_, mentions_;  // the lengths of the four texts, one after another

 public:
  // Placed here, and 32 bits, so that a mark takes 32 bytes (one per alert of many small ones).
  uint32_t repeats = 1;

 private:
  bool firing_;
};
static_assert(sizeof(Mark) <= 32);

// A notification's marks, in order, and their texts in blocks of its own: a mark keeps its place
// and its texts while marks are added (Diff points at them). A copy copies the texts.
class MarkList {
 public:
  MarkList() = default;
  MarkList(const MarkList& o) { *this = o; }
  MarkList& operator=(const MarkList& o);
  MarkList(MarkList&&) = default;
  MarkList& operator=(MarkList&&) = default;

  // Appends a mark of these texts, or counts it in the last one when that one is equal (and its
  // count stays within 32 bits).
  void Add(std::string_view id, std::string_view startsAt, std::string_view title,
           std::string_view mentions, bool firing, uint32_t repeats = 1);

  bool empty() const { return marks_.empty(); }
  size_t size() const { return marks_.size(); }
  const Mark& operator[](size_t i) const { return marks_[i]; }
  std::deque<Mark>::const_iterator begin() const { return marks_.begin(); }
  std::deque<Mark>::const_iterator end() const { return marks_.end(); }
  void clear();

 private:
  static constexpr size_t kBlockBytes = 64 << 10;

  std::deque<Mark> marks_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last block
  size_t room_ = 0;       // its size
  size_t block_ = 0;      // the size of the last block made for marks (not for one long text)
};

// Adds the mark of `a` to `marks` (see MarkList::Add).
void AddMark(MarkList& marks, const Alert& a);

// Alerts left out of a notification's Alerts, counted as the rendering counts them.
struct LeftOut {
  uint64_t count = 0;
  uint64_t notResolved = 0;  // with a status other than "resolved"
  uint64_t resolved = 0;     // with status "resolved"
  std::optional<int64_t> notResolvedStart;  // the earliest start (Unix seconds, above 0) of those
  std::optional<int64_t> anyStart;          // the earliest start of any
  std::optional<int64_t> lastEnd;           // the latest end (above 0)

  // Counts one more alert, as the rendering counts every alert.
  void Add(const Alert& a);
};

// The fewest bytes an alert's list item and text line add to a message (relay::Budget's
// PieceBytes of "<li><b>x</b></li>" and "\n- x"), and so the most of one kind it can show, plus one.
inline constexpr size_t kLeastItemBytes = 62;
inline constexpr size_t kMostShownAlerts = relay::kEventBudget / kLeastItemBytes + 1;

struct GroupNotification {
  std::string Receiver;
  std::string Status;  // "firing" or "resolved" (resolved only when every alert is)
  std::vector<Alert> Alerts;  // as decoded: those a message can show, the firing ones first
  LeftOut Left;               // the alerts decoded but left out of Alerts
  // Every alert's mark, in order, as decoded; empty for a notification put together by hand
  // (its marks are then those of Alerts: see Marks).
  MarkList AlertMarks;
  Labels GroupLabels;
  Labels CommonLabels;
  Labels CommonAnnotations;
  Dropped GroupLabelsDropped, CommonLabelsDropped, CommonAnnotationsDropped;  // see kMapCost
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
  // Every alert's mark: AlertMarks, or when that is empty those of Alerts, made into `made`.
  const MarkList& Marks(MarkList& made) const;
  // The number of alerts in the notification (not those the sender left out).
  uint64_t AlertCount() const { return Alerts.size() + Left.count; }
};

// The top-level member a group notification is recognised by.
inline constexpr std::string_view kRecognitionKey = "alerts";

// Whether a checked body (its outline made with kRecognitionKey) is a group notification: an
// object whose (last) `alerts` member is an array. Every other body is a legacy alert.
bool IsGroupNotification(const json::Outline& doc);

// Parses and decodes; a body that is not a group notification is an error.
Result<GroupNotification> DecodeGroupNotification(std::string_view body);
// The same in one walk: a body that is not one JSON value fails with the reader's error, unless
// an error of the payload comes first (DecodeGroupNotification checks the text before).
Result<GroupNotification> DecodeGroupNotificationOnce(std::string_view body);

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
