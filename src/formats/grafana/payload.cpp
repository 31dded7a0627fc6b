// Hand-written mapping from JSON to the payload, walked with the pull reader (no tree): the
// webhook's decoding rules (case-folded keys, integer forms, null handling, first error wins)
// are this service's own.
#include "formats/grafana/payload.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/json/json.h"
#include "base/json/reader.h"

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

// Walks a checked body into a payload, keeping what a rendering can use (payload.h). Field
// names in errors are this decoder's own texts, never keys from the body.
class Decoder {
 public:
  explicit Decoder(std::string_view body) : r_(body) {}

  std::optional<Error> first_error;

  Result<AlertPayload> Decode() {
    Result<AlertPayload> payload{AlertPayload()};  // decoded in place, not moved on its way out
    Value::Type type = r_.Peek();
    if (type == Value::Type::kNull && !r_.failed()) {
      r_.Null();
    } else if (type != Value::Type::kObject) {
      Fail("cannot decode " + std::string(json::TypeName(type)) + " into an alert payload");
    } else {
      Payload(*payload);
    }
    if (!first_error && (r_.failed() || !r_.End())) Fail(r_.error(), /*syntax=*/true);
    if (first_error) return std::move(*first_error);
    return payload;
  }

 private:
  // Keeps the first error; the walk stops there (the body was checked before).
  void Fail(std::string text, bool syntax = false) {
    if (!first_error) first_error = Error(syntax ? std::move(text) : "json: " + text);
  }
  bool failed() const { return first_error.has_value() || r_.failed(); }

  void TypeError(Value::Type type, std::string_view field, const char* want) {
    Fail("cannot decode " + std::string(json::TypeName(type)) + " into " + want + " field \"" +
         std::string(field) + "\"");
  }

  void Text(std::string_view field, std::string& out, bool clip = false) {
    Value::Type type = r_.Peek();
    if (type == Value::Type::kNull) {
      r_.Null();
    } else if (type != Value::Type::kString) {
      TypeError(type, field, "text");
    } else {
      // Kept up to kKeptTextBytes, or within its own text (see json::Reader::String).
      r_.String(out, clip ? kKeptTextBytes : std::string::npos);
    }
  }

  // The number's text; false for null (read and left as it is), another type (an error) or a
  // failed read.
  bool NumberText(std::string_view field, const char* want, std::string_view& t) {
    Value::Type type = r_.Peek();
    if (type == Value::Type::kNull) return r_.Null(), false;
    if (type != Value::Type::kNumber) return TypeError(type, field, want), false;
    return r_.Number(t);
  }

  void Integer(std::string_view field, int64_t& out) {
    std::string_view t;
    if (!NumberText(field, "integer", t)) return;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) {
      return Fail("cannot decode number " + std::string(t) + " into integer field \"" +
                  std::string(field) + "\"");
    }
    out = n;
  }

  void Double(std::string_view field, double& out) {
    std::string_view t;
    if (!NumberText(field, "number", t)) return;
    std::optional<double> d = json::NumberAsDouble(t);
    if (!d) {
      return Fail("number " + std::string(t) + " is too large for field \"" + std::string(field) + "\"");
    }
    out = *d;
  }

  // A tag map; its entries are kept while the payload holds fewer than kMostTags in all.
  void Tags(std::string_view field, std::map<std::string, std::string>& out) {
    Value::Type type = r_.Peek();
    if (type == Value::Type::kNull) {
      r_.Null();
      tags_ -= out.size();
      out.clear();
      return;
    }
    if (type != Value::Type::kObject) return TypeError(type, field, "map");
    size_t before = out.size();
    std::map<std::string, std::string> tags;
    r_.EnterObject();
    std::string_view key;
    while (!failed() && r_.NextMember(key)) {
      Value::Type item = r_.Peek();
      if (item != Value::Type::kNull && item != Value::Type::kString) {
        return TypeError(item, field, "text");
      }
      std::string name(key);
      auto it = tags.find(name);
      if (it == tags.end() && tags_ - before + tags.size() >= kMostTags) {
        r_.Skip();  // past the cap: checked, not kept
        continue;
      }
      if (it == tags.end()) it = tags.emplace(std::move(name), std::string()).first;
      if (item == Value::Type::kNull) {
        r_.Null();
        it->second.clear();
      } else {
        r_.String(it->second, kKeptTextBytes);
      }
    }
    tags_ = tags_ - before + tags.size();
    out = std::move(tags);
  }

  void Match(EvalMatch* out) {
    Value::Type type = r_.Peek();
    if (type != Value::Type::kObject) return TypeError(type, "evalMatches", "object");
    EvalMatch dropped;  // a match past the cap is checked into this
    EvalMatch& m = out != nullptr ? *out : dropped;
    r_.EnterObject();
    while (!failed() && r_.NextMember(key_)) {
      FoldedKey k(key_);
      if (k == "value") Double("value", m.Value);
      else if (k == "metric") Text("metric", m.Metric, /*clip=*/true);
      else if (k == "tags") Tags("tags", m.Tags);
      else r_.Skip();
    }
    if (out == nullptr) tags_ -= dropped.Tags.size();
  }

  void Matches(AlertPayload& p) {
    Value::Type type = r_.Peek();
    if (type == Value::Type::kNull) {
      r_.Null();
    } else if (type != Value::Type::kArray) {
      return TypeError(type, "evalMatches", "list");
    }
    for (const EvalMatch& m : p.EvalMatches) tags_ -= m.Tags.size();
    p.EvalMatches.clear();
    p.MoreEvalMatches = 0;
    if (type == Value::Type::kNull) return;
    r_.EnterArray();
    while (!failed() && r_.NextItem()) {
      if (p.EvalMatches.size() < kMostEvalMatches) {
        if (p.EvalMatches.empty()) p.EvalMatches.reserve(2);  // the usual few, one allocation
        Match(&p.EvalMatches.emplace_back());
      } else {
        Match(nullptr);
        ++p.MoreEvalMatches;
      }
    }
  }

  void Payload(AlertPayload& p) {
    r_.EnterObject();
    while (!failed() && r_.NextMember(key_)) {
      FoldedKey k(key_);
      if (k == "title") Text("title", p.Title);
      else if (k == "message") Text("message", p.Message, /*clip=*/true);
      else if (k == "state") Text("state", p.State);
      else if (k == "rulename") Text("ruleName", p.RuleName, /*clip=*/true);
      else if (k == "ruleurl") Text("ruleUrl", p.RuleURL, /*clip=*/true);
      else if (k == "ruleid") Integer("ruleId", p.RuleID);
      else if (k == "orgid") Integer("orgId", p.OrgID);
      else if (k == "dashboardid") Integer("dashboardId", p.DashboardID);
      else if (k == "panelid") Integer("panelId", p.PanelID);
      else if (k == "evalmatches") Matches(p);
      else if (k == "tags") Tags("tags", p.Tags);
      else r_.Skip();
    }
  }

  json::Reader r_;
  std::string_view key_;  // the member's key
  size_t tags_ = 0;     // tag entries kept in the payload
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

Result<AlertPayload> DecodeAlertPayload(std::string_view body) {
  // Checked whole first, so that an error of the text anywhere wins over a decoding error.
  if (Result<json::Outline> checked = json::Check(body, {}); !checked) return checked.error();
  return DecodeAlertPayloadOnce(body);
}

Result<AlertPayload> DecodeAlertPayloadOnce(std::string_view body) {
  return Decoder(body).Decode();
}

}  // namespace pelorin::grafana
