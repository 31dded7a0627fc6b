// Hand-written mapping from JSON to the group notification, walked with the project's pull
// reader (no tree; numbers come as their text, so that integers are checked exactly).
#include "formats/alertgroup/group.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include "formats/alertgroup/lifecycle.h"

namespace pelorin::alertgroup {
namespace {

using json::Value;

// A field's name as errors give it: `name`, or inside an alert `at` "." `name`
// ("alerts[0].labels"). Put together only for an error.
struct Field {
  Field(const char* n) : name(n) {}  // NOLINT: implicit, for the top-level fields
  Field(std::string_view a, const char* n) : at(a), name(n) {}

  std::string Text() const {
    std::string t(at);
    if (!t.empty()) t += '.';
    t += name;
    return t;
  }

  std::string_view at;
  std::string_view name;
};

// Walks a checked body into a notification (group.h says what is kept). Field names in errors
// are this decoder's own texts (never keys taken from the payload), so an error can go to the
// log as it is. The walk stops at the first error.
class Decoder {
 public:
  explicit Decoder(std::string_view body) : r_(body) {}

  Result<GroupNotification> Decode() {
    Result<GroupNotification> g{GroupNotification()};  // decoded in place, not moved out
    Value::Type type = r_.Peek();
    if (r_.failed()) {
      // reported below
    } else if (type != Value::Type::kObject) {
      Fail("cannot decode " + std::string(json::TypeName(type)) + " into a group notification");
    } else {
      Notification(*g);
    }
    if (!first_error && (r_.failed() || !r_.End())) first_error = Error(r_.error());
    if (first_error) return std::move(*first_error);
    return g;
  }

 private:
  void Fail(std::string text) {
    if (!first_error) first_error = Error("group notification: " + std::move(text));
  }
  bool failed() const { return first_error.has_value() || r_.failed(); }

  void TypeError(Value::Type type, const std::string& field, const char* want) {
    Fail("cannot decode " + std::string(json::TypeName(type)) + " into " + want + " field \"" +
         field + "\"");
  }

  // A text member: null keeps `out` as it is.
  void Text(Field field, std::string& out) {
    Value::Type type = r_.Peek();
    if (type == Value::Type::kNull) return void(r_.Null());
    if (type != Value::Type::kString) return TypeError(type, field.Text(), "text");
    r_.String(out, std::string::npos);  // within its own text (see json::Reader::String)
  }

  void Integer(Field field, int64_t& out) {
    Value::Type type = r_.Peek();
    if (type == Value::Type::kNull) return void(r_.Null());
    if (type != Value::Type::kNumber) return TypeError(type, field.Text(), "integer");
    std::string_view t;
    if (!r_.Number(t)) return;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) {
      return Fail("cannot decode number " + std::string(t) + " into integer field \"" +
                  field.Text() + "\"");
    }
    out = n;
  }

  // A map of texts; `keep` says which keys are kept (all when null), the rest are checked, and
  // `cut` which values are kept cut at relay::kKeptTextBytes. Capped at kMapCost, what goes
  // counted in `dropped`.
  void TextMap(Field field, Labels& out, Dropped& dropped,
               bool (*keep)(std::string_view) = nullptr, bool (*cut)(std::string_view) = nullptr) {
    Value::Type type = r_.Peek();
    if (type == Value::Type::kNull) {
      r_.Null();
      dropped = Dropped();
      return out.clear();
    }
    if (type != Value::Type::kObject) return TypeError(type, field.Text(), "map");
    Labels map;
    Dropped left;
    size_t cost = 0;
    r_.EnterObject();
    std::string_view key;
    while (!failed() && r_.NextMember(key)) {
      Value::Type item = r_.Peek();
      if (item != Value::Type::kNull && item != Value::Type::kString) {
        return TypeError(item, field.Text() + " value", "text");
      }
      if (keep != nullptr && !keep(key)) {
        r_.Skip();
        continue;
      }
      const bool clip = cut != nullptr && cut(key);
      auto [at, added] = map.try_emplace(std::string(key));
      std::string& value = at->second;
      cost -= added ? 0 : at->first.size() + value.size() + kEntryCost;
      if (item == Value::Type::kNull) {
        r_.Null();
        value.clear();
      } else {
        r_.String(value, clip ? relay::kKeptTextBytes : std::string::npos);
      }
      cost += at->first.size() + value.size() + kEntryCost;
      // Over the cap: the last names go first, as a rendering shows the first ones.
      for (auto last = map.end(); cost > kMapCost && last != map.begin();) {
        --last;
        if (last->first == "alertname" || last->first == "matrix_mentions") continue;
        cost -= last->first.size() + last->second.size() + kEntryCost;
        left.Add(last->first, last->second);
        last = map.erase(last);
      }
    }
    if (!failed()) {
      out = std::move(map);
      dropped = left;
    }
  }

  void NumberMap(Field field, std::map<std::string, double>& out) {
    Value::Type type = r_.Peek();
    if (type == Value::Type::kNull) {
      r_.Null();
      return out.clear();
    }
    if (type != Value::Type::kObject) return TypeError(type, field.Text(), "map");
    std::map<std::string, double> map;
    r_.EnterObject();
    std::string_view key;
    while (!failed() && r_.NextMember(key)) {
      Value::Type item = r_.Peek();
      if (item != Value::Type::kNumber) return TypeError(item, field.Text() + " value", "number");
      std::string_view t;
      if (!r_.Number(t)) return;
      std::optional<double> d = json::NumberAsDouble(t);  // one that underflows is zero
      if (!d) {
        return Fail("number " + std::string(t) + " is out of range for field \"" + field.Text() +
                    "\"");
      }
      map[std::string(key)] = *d;
    }
    if (!failed()) out = std::move(map);
  }

  static bool Shown(std::string_view annotation) {
    return annotation == "summary" || annotation == "description" || annotation == "runbook_url";
  }
  // Shown as text, cut at relay::kMaxTextBytes (the runbook is a link, kept whole).
  static bool ShownAsText(std::string_view annotation) {
    return annotation == "summary" || annotation == "description";
  }

  void AlertItem(const std::string& at, Alert& a) {
    Value::Type type = r_.Peek();
    if (type != Value::Type::kObject) return TypeError(type, at, "alert");
    r_.EnterObject();
    while (!failed() && r_.NextMember(key_)) {
      const std::string_view key = key_;
      if (key == "status") Text({at, "status"}, a.Status);
      else if (key == "labels") TextMap({at, "labels"}, a.LabelSet, a.LabelsDropped);
      else if (key == "annotations") TextMap({at, "annotations"}, a.Annotations, unused_, Shown, ShownAsText);
      else if (key == "startsAt") Text({at, "startsAt"}, a.StartsAt);
      else if (key == "endsAt") Text({at, "endsAt"}, a.EndsAt);
      else if (key == "generatorURL") Text({at, "generatorURL"}, a.GeneratorURL);
      else if (key == "fingerprint") Text({at, "fingerprint"}, a.Fingerprint);
      else if (key == "silenceURL") Text({at, "silenceURL"}, a.SilenceURL);
      else if (key == "dashboardURL") Text({at, "dashboardURL"}, a.DashboardURL);
      else if (key == "panelURL") Text({at, "panelURL"}, a.PanelURL);
      else if (key == "imageURL") Text({at, "imageURL"}, a.ImageURL);
      else if (key == "values") NumberMap({at, "values"}, a.Values);
      else r_.Skip();
    }
  }

  // The fewest bytes an alert's labels add to its list item and text line: the "name=value"
  // text of the labels shown (not alertname, not hidden ones) is in both, cut at
  // relay::kMaxTextBytes, and never shrinks there (escaping, JSON encoding).
  static size_t LeastShown(const Alert& a) {
    size_t bytes = 0;
    for (const auto& [name, value] : a.LabelSet) {
      if (name == "alertname" || name == "matrix_mentions" || name.compare(0, 2, "__") == 0) continue;
      bytes += name.size() + value.size();
    }
    return 2 * std::min(bytes, relay::kMaxTextBytes / 2);
  }

  // The hidden labels ("__" names, one run in name order) of an alert to keep: no rendering shows
  // them and its mark holds its identity already, so they are counted in LabelsDropped, which
  // keeps the notification's identity apart from one that differs only there.
  static void DropHidden(Alert& a) {
    auto it = a.LabelSet.lower_bound("__");
    while (it != a.LabelSet.end() && it->first.starts_with("__")) {
      a.LabelsDropped.Add(it->first, it->second);
      it = a.LabelSet.erase(it);
    }
  }

  void Alerts(GroupNotification& g) {
    Value::Type type = r_.Peek();
    if (type != Value::Type::kArray) return TypeError(type, "alerts", "list");
    // A later `alerts` member replaces an earlier one.
    g.Alerts.clear();
    g.Left = LeftOut();
    g.AlertMarks.clear();
    // Firing alerts show first, the others after them: of the firing ones the first
    // kMostShownAlerts are kept, of the others the first that fit beside those.
    // An alert is also left out when the labels the kept ones before it show (LeastShown)
    // already pass the event budget: the rendering stops before it, so that the kept label
    // maps stay near the budget whatever the number of labels.
    std::vector<Alert> others;
    size_t firing_shown = 0, other_shown = 0;
    r_.EnterArray();
    for (size_t i = 0; !failed() && r_.NextItem(); ++i) {
      Alert a;
      AlertItem("alerts[" + std::to_string(i) + "]", a);
      if (failed()) return;
      AddMark(g.AlertMarks, a);
      const bool firing = a.Status == "firing";
      if ((firing ? firing_shown : firing_shown + other_shown) > relay::kEventBudget) {
        g.Left.Add(a);
        continue;
      }
      const size_t shown = LeastShown(a);
      DropHidden(a);
      if (g.Alerts.size() + others.size() < kMostShownAlerts) {
        if (firing) {
          firing_shown += shown;
          g.Alerts.push_back(std::move(a));
        } else {
          other_shown += shown;
          others.push_back(std::move(a));
        }
      } else if (firing && g.Alerts.size() < kMostShownAlerts) {
        g.Left.Add(others.back());  // makes room: the last other one no longer fits
        other_shown -= LeastShown(others.back());
        others.pop_back();
        firing_shown += shown;
        g.Alerts.push_back(std::move(a));
      } else {
        g.Left.Add(a);
      }
    }
    for (Alert& a : others) g.Alerts.push_back(std::move(a));
  }

  void Notification(GroupNotification& g) {
    bool alerts = false, status = false, group_key = false;
    r_.EnterObject();
    while (!failed() && r_.NextMember(key_)) {
      const std::string_view key = key_;
      if (key == "alerts") {
        alerts = true;
        Alerts(g);
      } else if (key == "status") {
        status = status || r_.Peek() != Value::Type::kNull;
        Text("status", g.Status);
      } else if (key == "groupKey") {
        group_key = group_key || r_.Peek() != Value::Type::kNull;
        Text("groupKey", g.GroupKey);
      }
      else if (key == "receiver") Text("receiver", g.Receiver);
      else if (key == "groupLabels") TextMap("groupLabels", g.GroupLabels, g.GroupLabelsDropped);
      else if (key == "commonLabels") TextMap("commonLabels", g.CommonLabels, g.CommonLabelsDropped);
      else if (key == "commonAnnotations") TextMap("commonAnnotations", g.CommonAnnotations, g.CommonAnnotationsDropped);
      else if (key == "externalURL") Text("externalURL", g.ExternalURL);
      else if (key == "version") Text("version", g.Version);
      else if (key == "truncatedAlerts") Integer("truncatedAlerts", g.TruncatedAlerts);
      else if (key == "orgId") Integer("orgId", g.OrgID);
      else if (key == "title") Text("title", g.Title);
      else if (key == "state") Text("state", g.State);
      else if (key == "message") Text("message", g.Message);
      else r_.Skip();
    }
    if (failed()) return;
    if (!alerts) return Fail("member \"alerts\" is missing");
    if (!status) return Fail("member \"status\" is missing");
    if (!group_key) return Fail("member \"groupKey\" is missing");
    if (g.Status != "firing" && g.Status != "resolved") {
      return Fail("status is neither \"firing\" nor \"resolved\"");
    }
  }

  json::Reader r_;
  std::optional<Error> first_error;
  std::string_view key_;  // a member's key
  Dropped unused_;        // an alert's annotations: three names at most are kept
};

}  // namespace

std::string_view GroupNotification::CountedState() const {
  if (!State.empty()) return State;
  return Resolved() ? "ok" : "alerting";
}

bool IsGroupNotification(const json::Outline& doc) {
  return doc.type == json::Value::Type::kObject && doc.keyed == json::Value::Type::kArray;
}

Result<GroupNotification> DecodeGroupNotification(std::string_view body) {
  // Checked whole first, so that an error of the text anywhere wins over a decoding error.
  // (A body that is not a group notification fails the walk: it is no object, or its last
  // `alerts` member is missing or no list.)
  if (Result<json::Outline> doc = json::Check(body, {}); !doc) return doc.error();
  return DecodeGroupNotificationOnce(body);
}

Result<GroupNotification> DecodeGroupNotificationOnce(std::string_view body) {
  return Decoder(body).Decode();
}

namespace {

void AppendNumber(std::string& out, int64_t n) { out.append(std::to_string(n)).append(","); }

void AppendText(std::string& out, std::string_view text) {
  json::AppendString(out, text);
  out += ',';
}

void AppendLabels(std::string& out, const Labels& labels, const Dropped& dropped = {}) {
  out += '{';
  for (const auto& [name, value] : labels) {
    AppendText(out, name);
    AppendText(out, value);
  }
  dropped.AppendTo(out);
  out += "},";
}

// FNV-1a over the name's length, the name and the value, from `basis`; mixed (splitmix64's
// finish) so that the sum of many spreads over all bits.
uint64_t EntryHash(uint64_t basis, std::string_view name, std::string_view value) {
  uint64_t h = basis;
  auto byte = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (size_t n = name.size(), i = 0; i < 8; ++i, n >>= 8) byte(static_cast<unsigned char>(n));
  for (char c : name) byte(static_cast<unsigned char>(c));
  for (char c : value) byte(static_cast<unsigned char>(c));
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

}  // namespace

void LeftOut::Add(const Alert& a) {
  ++count;
  const bool isResolved = a.Status == "resolved";
  (isResolved ? resolved : notResolved) += 1;
  auto earlier = [](std::optional<int64_t>& most, int64_t t) {
    if (!most || t < *most) most = t;
  };
  if (std::optional<int64_t> start = UnixSeconds(a.StartsAt); start && *start > 0) {
    earlier(anyStart, *start);
    if (!isResolved) earlier(notResolvedStart, *start);
  }
  if (std::optional<int64_t> end = UnixSeconds(a.EndsAt); end && *end > 0) {
    if (!lastEnd || *end > *lastEnd) lastEnd = end;
  }
}

void Dropped::Add(std::string_view name, std::string_view value) {
  ++count;
  digest[0] += EntryHash(0xcbf29ce484222325ULL, name, value);
  digest[1] += EntryHash(0x84222325cbf29ce4ULL, name, value);
}

void Dropped::AppendTo(std::string& out) const {
  if (count == 0) return;
  char text[64];
  std::snprintf(text, sizeof text, "+%llu:%016llx%016llx", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(digest[0]),
                static_cast<unsigned long long>(digest[1]));
  out += text;
}

std::string Identity(const GroupNotification& g) {
  std::string out;
  for (std::string_view t : {std::string_view(g.Receiver), std::string_view(g.Status),
                             std::string_view(g.ExternalURL), std::string_view(g.Version),
                             std::string_view(g.GroupKey), std::string_view(g.Title),
                             std::string_view(g.State), std::string_view(g.Message)}) {
    AppendText(out, t);
  }
  AppendNumber(out, g.TruncatedAlerts);
  AppendNumber(out, g.OrgID);
  AppendLabels(out, g.GroupLabels, g.GroupLabelsDropped);
  AppendLabels(out, g.CommonLabels, g.CommonLabelsDropped);
  AppendLabels(out, g.CommonAnnotations, g.CommonAnnotationsDropped);
  out += '[';
  for (const Alert& a : g.Alerts) {
    for (std::string_view t :
         {std::string_view(a.Status), std::string_view(a.StartsAt), std::string_view(a.EndsAt),
          std::string_view(a.GeneratorURL), std::string_view(a.Fingerprint),
          std::string_view(a.SilenceURL), std::string_view(a.DashboardURL),
          std::string_view(a.PanelURL), std::string_view(a.ImageURL)}) {
      AppendText(out, t);
    }
    AppendLabels(out, a.LabelSet, a.LabelsDropped);
    AppendLabels(out, a.Annotations);
    out += '{';
    for (const auto& [name, value] : a.Values) {
      AppendText(out, name);
      char digits[32];
      auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
      out.append(digits, end).append(",");
    }
    out += "}],";
  }
  out += ']';
  return out;
}

std::string GroupStoreKey(std::string_view room, std::string_view groupKey) {
  std::string key = std::to_string(room.size());
  key.reserve(key.size() + 1 + room.size() + groupKey.size());
  key += ':';
  key += room;
  key += groupKey;
  return key;
}

}  // namespace pelorin::alertgroup
