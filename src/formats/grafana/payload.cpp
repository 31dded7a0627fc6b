// Hand-written mapping from JSON to the payload: the webhook's decoding rules (case-folded keys,
// integer forms, null handling, first error wins) are this service's own.
#include "formats/grafana/payload.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/json/json.h"

namespace pelorin::grafana {
namespace {

using json::Value;

// The key under simple case folding, as far as it can match a field: ASCII letters in lower
// case, and the two non-ASCII letters that fold to ASCII (U+017F long s, U+212A Kelvin sign);
// so on purpose not textio's ASCII folding.
// Folded into a buffer of its own; a key too long to fold to any field name folds to "".
class FoldedKey {
 public:
  explicit FoldedKey(std::string_view key) {
    if (key.size() > sizeof text_) return;  // a field name is 11 letters, 3 bytes each at most
    size_t n = 0;  // counted here, not in size_, as the stores into text_ could change size_
    for (size_t i = 0; i < key.size(); ++i) {
      unsigned char c = kAsciiLower[static_cast<unsigned char>(key[i])];
      if (c < 0x80) {
        // ASCII: folded by the table
      } else if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
        c = 's';
        ++i;
      } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
                 static_cast<unsigned char>(key[i + 2]) == 0xAA) {
        c = 'k';
        i += 2;
      }
      text_[n++] = static_cast<char>(c);
    }
    size_ = n;
  }
  bool operator==(std::string_view field) const { return std::string_view(text_, size_) == field; }

 private:
  // Every byte as itself, but A-Z in lower case.
  static constexpr std::array<unsigned char, 256> kAsciiLower = [] {
    std::array<unsigned char, 256> t{};
    for (size_t c = 0; c < t.size(); ++c) {
      t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return t;
  }();

  char text_[40];
  size_t size_ = 0;
};

// Decodes a tree into a payload. A decoder that consumes the tree (the caller gave it up) moves
// the texts and tag names out of it instead of copying them; the tree is not const then, only
// seen through json::Value's const accessors, and every value of it is read at most once.
class Decoder {
 public:
  explicit Decoder(bool consume) : consume_(consume) {}

  std::optional<Error> first_error;

  void Fail(std::string text) {
    if (!first_error) first_error = Error("json: " + text);
  }

  void TypeError(const Value& v, std::string_view field, const char* want) {
    Fail("cannot decode " + std::string(json::TypeName(v.type())) + " into " + want +
         " field \"" + std::string(field) + "\"");
  }

  void Text(const Value& v, std::string_view field, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return TypeError(v, field, "text");
    out = json::TextFrom(v.text(), consume_);
  }

  void Integer(const Value& v, std::string_view field, int64_t& out) {
    if (v.is_null()) return;
    if (v.type() != Value::Type::kNumber) return TypeError(v, field, "integer");
    const std::string& t = v.text();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) {
      return Fail("cannot decode number " + t + " into integer field \"" + std::string(field) +
                  "\"");
    }
    out = n;
  }

  void Double(const Value& v, std::string_view field, double& out) {
    if (v.is_null()) return;
    if (v.type() != Value::Type::kNumber) return TypeError(v, field, "number");
    const std::string& t = v.text();
    std::optional<double> d = json::NumberAsDouble(t);
    if (!d) return Fail("number " + t + " is too large for field \"" + std::string(field) + "\"");
    out = *d;
  }

  void Tags(const Value& v, std::string_view field, std::map<std::string, std::string>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) return TypeError(v, field, "map");
    std::map<std::string, std::string> tags;
    for (const auto& [key, item] : v.members()) {
      if (item.is_null()) {
        tags[json::TextFrom(key, consume_)].clear();
      } else if (item.is_string()) {
        tags[json::TextFrom(key, consume_)] = json::TextFrom(item.text(), consume_);
      } else {
        TypeError(item, field, "text");
      }
    }
    out = std::move(tags);
  }

  void Match(const Value& v, EvalMatch& out) {
    if (!v.is_object()) return TypeError(v, "evalMatches", "object");
    for (const auto& [key, item] : v.members()) {
      FoldedKey k(key);
      if (k == "value") Double(item, "value", out.Value);
      else if (k == "metric") Text(item, "metric", out.Metric);
      else if (k == "tags") Tags(item, "tags", out.Tags);
    }
  }

  void Matches(const Value& v, std::vector<EvalMatch>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (v.type() != Value::Type::kArray) return TypeError(v, "evalMatches", "list");
    std::vector<EvalMatch> matches(v.items().size());
    for (size_t i = 0; i < matches.size(); ++i) Match(v.items()[i], matches[i]);
    out = std::move(matches);
  }

  void Payload(const Value& v, AlertPayload& p) {
    for (const auto& [key, item] : v.members()) {
      FoldedKey k(key);
      if (k == "title") Text(item, "title", p.Title);
      else if (k == "message") Text(item, "message", p.Message);
      else if (k == "state") Text(item, "state", p.State);
      else if (k == "rulename") Text(item, "ruleName", p.RuleName);
      else if (k == "ruleurl") Text(item, "ruleUrl", p.RuleURL);
      else if (k == "ruleid") Integer(item, "ruleId", p.RuleID);
      else if (k == "orgid") Integer(item, "orgId", p.OrgID);
      else if (k == "dashboardid") Integer(item, "dashboardId", p.DashboardID);
      else if (k == "panelid") Integer(item, "panelId", p.PanelID);
      else if (k == "evalmatches") Matches(item, p.EvalMatches);
      else if (k == "tags") Tags(item, "tags", p.Tags);
    }
  }

 private:
  const bool consume_;
};

}  // namespace

std::string AlertPayload::FullRuleID() const {
  char text[4 * 20 + 3];  // four 64-bit integers (up to 20 characters each) and three points
  char* end = text;
  for (int64_t n : {OrgID, DashboardID, PanelID, RuleID}) {
    if (end != text) *end++ = '.';
    end = std::to_chars(end, text + sizeof text, n).ptr;
  }
  return std::string(text, end);
}

namespace {

// Decoded straight into the result, so that the payload is not moved on its way out.
Result<AlertPayload> Decode(const Value& doc, bool consume) {
  Result<AlertPayload> payload{AlertPayload()};
  if (doc.is_null()) return payload;
  Decoder decoder(consume);
  if (!doc.is_object()) {
    decoder.Fail("cannot decode " + std::string(json::TypeName(doc.type())) +
                 " into an alert payload");
  } else {
    decoder.Payload(doc, *payload);
  }
  if (decoder.first_error) return std::move(*decoder.first_error);
  return payload;
}

}  // namespace

Result<AlertPayload> DecodeAlertPayload(std::string_view body) {
  Result<Value> doc = json::Parse(body);
  if (!doc) return doc.error();
  return DecodeAlertPayload(std::move(*doc));
}

Result<AlertPayload> DecodeAlertPayload(const Value& doc) { return Decode(doc, false); }

Result<AlertPayload> DecodeAlertPayload(Value&& doc) { return Decode(doc, true); }

}  // namespace pelorin::grafana
