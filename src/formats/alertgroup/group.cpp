// Hand-written mapping from JSON to the group notification, on the project's JSON reader (which
// keeps numbers as their text, so that integers are checked exactly).
#include "formats/alertgroup/group.h"

#include <charconv>
#include <optional>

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

// Field names in errors are this decoder's own texts (never keys taken from the payload), so an
// error can go to the log as it is. A decoder that consumes the tree (the caller gave it up)
// moves the texts and map keys out of it instead of copying them; the tree is not const then,
// only seen through json::Value's const accessors, and every value of it is read at most once.
class Decoder {
 public:
  explicit Decoder(bool consume) : consume_(consume) {}

  std::optional<Error> first_error;

  void Fail(std::string text) {
    if (!first_error) first_error = Error("group notification: " + std::move(text));
  }

  void TypeError(const Value& v, const std::string& field, const char* want) {
    Fail("cannot decode " + std::string(json::TypeName(v.type())) + " into " + want + " field \"" +
         field + "\"");
  }

  void Text(const Value& v, Field field, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return TypeError(v, field.Text(), "text");
    out = json::TextFrom(v.text(), consume_);
  }

  void Integer(const Value& v, Field field, int64_t& out) {
    if (v.is_null()) return;
    if (v.type() != Value::Type::kNumber) return TypeError(v, field.Text(), "integer");
    const std::string& t = v.text();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) {
      return Fail("cannot decode number " + t + " into integer field \"" + field.Text() + "\"");
    }
    out = n;
  }

  void TextMap(const Value& v, Field field, Labels& out) {
    if (v.is_null()) return out.clear();
    if (!v.is_object()) return TypeError(v, field.Text(), "map");
    Labels map;
    for (const auto& [key, item] : v.members()) {
      if (item.is_null()) {
        map[json::TextFrom(key, consume_)].clear();
      } else if (item.is_string()) {
        map[json::TextFrom(key, consume_)] = json::TextFrom(item.text(), consume_);
      } else {
        return TypeError(item, field.Text() + " value", "text");
      }
    }
    out = std::move(map);
  }

  void NumberMap(const Value& v, Field field, std::map<std::string, double>& out) {
    if (v.is_null()) return out.clear();
    if (!v.is_object()) return TypeError(v, field.Text(), "map");
    std::map<std::string, double> map;
    for (const auto& [key, item] : v.members()) {
      if (item.type() != Value::Type::kNumber) {
        return TypeError(item, field.Text() + " value", "number");
      }
      const std::string& t = item.text();
      std::optional<double> d = json::NumberAsDouble(t);  // one that underflows is zero
      if (!d) return Fail("number " + t + " is out of range for field \"" + field.Text() + "\"");
      map[json::TextFrom(key, consume_)] = *d;
    }
    out = std::move(map);
  }

  void AlertItem(const Value& v, const std::string& at, Alert& a) {
    if (!v.is_object()) return TypeError(v, at, "alert");
    for (const auto& [key, item] : v.members()) {
      if (key == "status") Text(item, {at, "status"}, a.Status);
      else if (key == "labels") TextMap(item, {at, "labels"}, a.LabelSet);
      else if (key == "annotations") TextMap(item, {at, "annotations"}, a.Annotations);
      else if (key == "startsAt") Text(item, {at, "startsAt"}, a.StartsAt);
      else if (key == "endsAt") Text(item, {at, "endsAt"}, a.EndsAt);
      else if (key == "generatorURL") Text(item, {at, "generatorURL"}, a.GeneratorURL);
      else if (key == "fingerprint") Text(item, {at, "fingerprint"}, a.Fingerprint);
      else if (key == "silenceURL") Text(item, {at, "silenceURL"}, a.SilenceURL);
      else if (key == "dashboardURL") Text(item, {at, "dashboardURL"}, a.DashboardURL);
      else if (key == "panelURL") Text(item, {at, "panelURL"}, a.PanelURL);
      else if (key == "imageURL") Text(item, {at, "imageURL"}, a.ImageURL);
      else if (key == "values") NumberMap(item, {at, "values"}, a.Values);
      if (first_error) return;
    }
  }

  void Alerts(const Value& v, std::vector<Alert>& out) {
    if (v.type() != Value::Type::kArray) return TypeError(v, "alerts", "list");
    std::vector<Alert> alerts(v.items().size());
    for (size_t i = 0; i < alerts.size() && !first_error; ++i) {
      AlertItem(v.items()[i], "alerts[" + std::to_string(i) + "]", alerts[i]);
    }
    out = std::move(alerts);
  }

  void Notification(const Value& v, GroupNotification& g) {
    bool alerts = false, status = false, group_key = false;
    for (const auto& [key, item] : v.members()) {
      if (key == "alerts") {
        alerts = true;
        Alerts(item, g.Alerts);
      } else if (key == "status") {
        status = status || !item.is_null();
        Text(item, "status", g.Status);
      } else if (key == "groupKey") {
        group_key = group_key || !item.is_null();
        Text(item, "groupKey", g.GroupKey);
      }
      else if (key == "receiver") Text(item, "receiver", g.Receiver);
      else if (key == "groupLabels") TextMap(item, "groupLabels", g.GroupLabels);
      else if (key == "commonLabels") TextMap(item, "commonLabels", g.CommonLabels);
      else if (key == "commonAnnotations") TextMap(item, "commonAnnotations", g.CommonAnnotations);
      else if (key == "externalURL") Text(item, "externalURL", g.ExternalURL);
      else if (key == "version") Text(item, "version", g.Version);
      else if (key == "truncatedAlerts") Integer(item, "truncatedAlerts", g.TruncatedAlerts);
      else if (key == "orgId") Integer(item, "orgId", g.OrgID);
      else if (key == "title") Text(item, "title", g.Title);
      else if (key == "state") Text(item, "state", g.State);
      else if (key == "message") Text(item, "message", g.Message);
      if (first_error) return;
    }
    if (!alerts) return Fail("member \"alerts\" is missing");
    if (!status) return Fail("member \"status\" is missing");
    if (!group_key) return Fail("member \"groupKey\" is missing");
    if (g.Status != "firing" && g.Status != "resolved") {
      return Fail("status is neither \"firing\" nor \"resolved\"");
    }
  }

 private:
  const bool consume_;
};

// Decoded straight into the result, so that the notification is not moved on its way out.
Result<GroupNotification> Decode(const Value& doc, bool consume) {
  Decoder decoder(consume);
  Result<GroupNotification> g{GroupNotification()};
  if (!doc.is_object()) {
    decoder.Fail("cannot decode " + std::string(json::TypeName(doc.type())) +
                 " into a group notification");
  } else {
    decoder.Notification(doc, *g);
  }
  if (decoder.first_error) return std::move(*decoder.first_error);
  return g;
}

}  // namespace

std::string_view GroupNotification::CountedState() const {
  if (!State.empty()) return State;
  return Resolved() ? "ok" : "alerting";
}

bool IsGroupNotification(const json::Value& doc) {
  if (!doc.is_object()) return false;
  const json::Value* alerts = doc.find("alerts");
  return alerts != nullptr && alerts->type() == json::Value::Type::kArray;
}

Result<GroupNotification> DecodeGroupNotification(const json::Value& doc) {
  return Decode(doc, false);
}

Result<GroupNotification> DecodeGroupNotification(json::Value&& doc) { return Decode(doc, true); }

Result<GroupNotification> DecodeGroupNotification(std::string_view body) {
  Result<json::Value> doc = json::Parse(body);
  if (!doc) return doc.error();
  return DecodeGroupNotification(std::move(*doc));
}

namespace {

void AppendNumber(std::string& out, int64_t n) { out.append(std::to_string(n)).append(","); }

void AppendText(std::string& out, std::string_view text) {
  json::AppendString(out, text);
  out += ',';
}

void AppendLabels(std::string& out, const Labels& labels) {
  out += '{';
  for (const auto& [name, value] : labels) {
    AppendText(out, name);
    AppendText(out, value);
  }
  out += "},";
}

}  // namespace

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
  AppendLabels(out, g.GroupLabels);
  AppendLabels(out, g.CommonLabels);
  AppendLabels(out, g.CommonAnnotations);
  out += '[';
  for (const Alert& a : g.Alerts) {
    for (std::string_view t :
         {std::string_view(a.Status), std::string_view(a.StartsAt), std::string_view(a.EndsAt),
          std::string_view(a.GeneratorURL), std::string_view(a.Fingerprint),
          std::string_view(a.SilenceURL), std::string_view(a.DashboardURL),
          std::string_view(a.PanelURL), std::string_view(a.ImageURL)}) {
      AppendText(out, t);
    }
    AppendLabels(out, a.LabelSet);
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
