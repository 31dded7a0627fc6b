/*
 * Checks the decoding of legacy Grafana alert bodies: which JSON is accepted, how texts and
 * numbers are converted, and what is kept of an oversized payload. Most cases go through
 * DecodeAlertPayload and compare fields or the FullRuleID built from the four IDs. The last test
 * works the other way round: it fills in a payload, has Body write it as JSON, decodes that, and
 * requires the result to render like the payload it started from.
 */
#include "formats/grafana/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <utility>

#include "base/json/json.h"
#include "formats/grafana/render.h"
#include "support/decode.h"
#include "support/fixture.h"

namespace pelorin::grafana {
namespace {

using testing::Fixture;

TEST(DecodeAlertPayload, GrafanaLegacyAlertingBody) {
  Result<AlertPayload> p = DecodeAlertPayload(Fixture("grafana-legacy-alerting.json"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Title, "[Alerting] CPU load");
  EXPECT_EQ(p->Message, "Load > 90% on web-1 & web-2");
  EXPECT_EQ(p->State, "alerting");
  EXPECT_EQ(p->RuleName, "CPU load");
  EXPECT_EQ(p->RuleURL, "https://grafana.example.org/d/x1/servers?tab=alert&editPanel=3&orgId=1");
  EXPECT_EQ(p->FullRuleID(), "1.12.3.7");
  ASSERT_EQ(p->EvalMatches.size(), 2u);
  EXPECT_EQ(p->EvalMatches[0].Value, 93.45678);
  EXPECT_EQ(p->EvalMatches[0].Metric, "web-1");
  EXPECT_EQ(p->EvalMatches[0].Tags.at("instance"), "web-1:9100");
  EXPECT_EQ(p->EvalMatches[1].Value, 91.2);
  EXPECT_TRUE(p->EvalMatches[1].Tags.empty());
  EXPECT_EQ(p->Tags.at("severity"), "page");
}

// The defaults are what a body that sets no state and no IDs must give, so an accepted row needs
// them spelled out just where it differs. Refused rows do not use them.
struct Case {
  const char* name;
  std::string body;
  bool ok;
  std::string want_state = "";
  std::string want_key = "0.0.0.0";
};

TEST(DecodeAlertPayload, Rules) {
  // Member names match in any case and the last one wins, so RULEID 7 followed by ruleid 8 gives
  // 8. IDs must be plain 64-bit integers: even 5.0 is refused. Members the decoder does not know
  // are skipped, but their JSON still has to be well formed and not nested too deeply.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"null body", " null ", true},
      {"key order", R"({"ruleId":5,"orgId":1,"dashboardId":2,"panelId":3})", true, "", "1.2.3.5"},
      {"negative ids", R"({"orgId":-1,"dashboardId":2,"panelId":3,"ruleId":4})", true, "",
       "-1.2.3.4"},
      {"int64 limits", R"({"orgId":9223372036854775807,"ruleId":-9223372036854775808})", true, "",
       "9223372036854775807.0.0.-9223372036854775808"},
      {"STATE in capitals", R"({"STATE":"ok"})", true, "ok"},
      {"ruleid any case", R"({"RULEID":7,"ruleid":8})", true, "", "0.0.0.8"},
      {"long s folds to s", "{\"\xC5\xBFtate\":\"alerting\"}", true, "alerting"},
      {"Kelvin sign folds to k", "{\"dashboardId\":1,\"ran\xE2\x84\xAA\":1}", true, "", "0.1.0.0"},
      {"unknown members skipped", R"({"imageUrl":"x","extra":{"a":[1,{"b":null}]},"state":"ok"})",
       true, "ok"},
      {"null members", R"({"message":null,"evalMatches":null,"tags":null,"ruleId":null})", true},
      {"escapes", R"({"state":"\u006fk"})", true, "ok"},
      {"ruleId as text", R"({"ruleId":"5"})", false},
      {"ruleId with fraction", R"({"ruleId":5.0})", false},
      {"ruleId with exponent", R"({"ruleId":1e3})", false},
      {"ruleId beyond 64 bits", R"({"ruleId":9223372036854775808})", false},
      {"number as title", R"({"title":5})", false},
      {"bool as message", R"({"message":true})", false},
      {"evalMatches object", R"({"evalMatches":{}})", false},
      {"evalMatches element not object", R"({"evalMatches":[1]})", false},
      {"tags as list", R"({"tags":["a"]})", false},
      {"tag value a number", R"({"tags":{"a":1}})", false},
      {"value as text", R"({"evalMatches":[{"value":"1"}]})", false},
      {"value too large", R"({"evalMatches":[{"value":1e309}]})", false},
      {"error then later members", R"({"title":1,"state":"ok"})", false},
      {"array body", "[]", false},
      {"string body", "\"x\"", false},
      {"number body", "1", false},
      {"empty body", "", false},
      {"blank body", "  \n", false},
      {"not JSON", "state=ok", false},
      {"trailing object", "{}{}", false},
      {"trailing comma", R"({"state":"ok",})", false},
      {"unknown member malformed", R"({"extra":[1,]})", false},
      {"unterminated", R"({"state":"ok")", false},
      {"raw control in string", "{\"state\":\"o\nk\"}", false},
      {"nested 10000 deep", R"({"extra":)" + std::string(10000, '[') + std::string(10000, ']') + "}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AlertPayload> p = DecodeAlertPayload(c.body);
    // The error text is read just for a failed result. The ASSERT also keeps the lines below from
    // dereferencing an empty one.
    ASSERT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().text());
    if (!c.ok) {
      // Searching backwards from position 0 can match at the very start and nowhere else, so this
      // tests for the prefix.
      EXPECT_EQ(p.error().text().rfind("json: ", 0), 0u) << p.error().text();
      continue;
    }
    EXPECT_EQ(p->State, c.want_state);
    EXPECT_EQ(p->FullRuleID(), c.want_key);
  }
}

TEST(DecodeAlertPayload, ValuesAndTexts) {
  // Numbers too small for a double become zero and are accepted, while Rules has 1e309 refused for
  // being too large. A value may also exceed 64 bits, unlike an ID, since it is read as a double.
  Result<AlertPayload> p = DecodeAlertPayload(
      R"({"evalMatches":[{"value":93.45678,"metric":"a"},{"value":1e-400},{"value":-1e-400},)"
      R"({"Value":12345678901234567890,"tags":{"k":null,"k2":"v"}}],)"
      R"("message":"\ud83d\ude00 \ud800 \udc00x \u00e9","title":"\u0000"})");
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->EvalMatches.size(), 4u);
  EXPECT_EQ(p->EvalMatches[0].Value, 93.45678);
  EXPECT_EQ(p->EvalMatches[1].Value, 0.0);
  // Negative zero compares equal to 0.0, so the sign bit is the way to tell that the minus
  // survived.
  EXPECT_TRUE(std::signbit(p->EvalMatches[2].Value));
  EXPECT_EQ(p->EvalMatches[3].Value, 12345678901234567890.0);
  EXPECT_EQ(p->EvalMatches[3].Tags.at("k"), "");
  // A surrogate pair is one character; lone surrogates become U+FFFD.
  EXPECT_EQ(p->Message, "\xF0\x9F\x98\x80 \xEF\xBF\xBD \xEF\xBF\xBDx \xC3\xA9");
  // The length is given because a string built from the bare literal would stop at the NUL and be
  // empty.
  EXPECT_EQ(p->Title, std::string("\0", 1));
}

TEST(DecodeAlertPayload, InvalidUtf8BecomesReplacementPerByte) {
  // A stray continuation byte, a truncated sequence, and an encoded surrogate.
  Result<AlertPayload> p = DecodeAlertPayload("{\"state\":\"a\x80" "b\xE2\x9C" "c\xED\xA0\x80\"}");
  ASSERT_TRUE(p) << p.error().text();
  const std::string r = "\xEF\xBF\xBD";
  // The replacements count the bad bytes: one for the stray 0x80, two for the truncated sequence
  // and three for the surrogate. The valid letters between them must not be swallowed.
  EXPECT_EQ(p->State, "a" + r + "b" + r + r + "c" + r + r + r);
}

// Every field, so that two decodings can be compared whole.
bool Same(const AlertPayload& a, const AlertPayload& b) {
  // std::tie holds references, so the lambdas take their argument by reference; a copy would be
  // gone before the comparison.
  auto fields = [](const AlertPayload& p) {
    return std::tie(p.Title, p.Message, p.State, p.RuleName, p.RuleURL, p.RuleID, p.OrgID,
                    p.DashboardID, p.PanelID, p.Tags);
  };
  auto match = [](const EvalMatch& m) { return std::tie(m.Value, m.Metric, m.Tags); };
  // The sizes are compared first because the loop below indexes both lists with the same counter.
  if (fields(a) != fields(b) || a.EvalMatches.size() != b.EvalMatches.size()) return false;
  for (size_t i = 0; i < a.EvalMatches.size(); ++i) {
    if (match(a.EvalMatches[i]) != match(b.EvalMatches[i])) return false;
  }
  return true;
}

// The walk without a tree reads the body whatever its layout.
TEST(DecodeAlertPayload, LayoutDoesNotChangeTheDecoding) {
  // Refused bodies belong here too: the fractional ruleId, the numeric tag value and the array
  // must be refused in whatever layout they come.
  const std::string bodies[] = {
      Fixture("grafana-legacy-alerting.json"),
      // Repeated keys in any case (the last wins), in the payload, a match and a tag map.
      R"({"message":"a message longer than a small-string buffer","MESSAGE":"second",)"
      R"("tags":{"k":"long enough to leave the small buffer","k":null,"j":"v"},)"
      R"("evalMatches":[{"metric":"m1","Metric":"metric two, long enough to allocate",)"
      R"("tags":{"x":"y","x":"z"}}],"ruleUrl":"https://grafana.example.org/d/x"})",
      R"({"title":"kept?","ruleId":1.5})",
      R"({"tags":{"a":"b","c":1}})",
      "null",
      "[]",
  };
  testing::ExpectSpacedBodiesDecodeAlike(
      bodies, [](std::string_view body) { return DecodeAlertPayload(body); },
      [](const AlertPayload& a, const AlertPayload& b) { return Same(a, b); });
}

}  // namespace
}  // namespace pelorin::grafana

namespace pelorin::grafana {
namespace {

// The body that carries `p`.
std::string Body(const AlertPayload& p) {
  std::string out = "{\"state\":";
  json::AppendString(out, p.State);
  // The list holds pointers to the texts, so the large ones are not copied on their way into the
  // body.
  for (const auto& [name, text] :
       {std::pair{"ruleName", &p.RuleName}, {"ruleUrl", &p.RuleURL}, {"message", &p.Message}}) {
    out += ",\"" + std::string(name) + "\":";
    json::AppendString(out, *text);
  }
  out += ",\"ruleId\":" + std::to_string(p.RuleID) + ",\"evalMatches\":[";
  for (const EvalMatch& m : p.EvalMatches) {
    // The opening bracket is still the last character before the first match and a closing brace
    // before the later ones, so commas go between matches.
    if (out.back() != '[') out += ',';
    // std::to_string writes six decimals. The test's values are multiples of 0.25, such as
    // 0.250000, and so survive the round trip exactly.
    out += "{\"value\":" + std::to_string(m.Value) + ",\"metric\":";
    json::AppendString(out, m.Metric);
    // This tag is written to the body but is not in p, so the comparison of renderings also
    // requires that tags of matches do not show in the message.
    out += ",\"tags\":{\"t\":\"v\"}}";
  }
  out += "]}";
  return out;
}

// Of a large payload the decoder keeps what a message can show (payload.h): the message of
// what it keeps is the message of the whole payload, put together by hand.
TEST(DecodeAlertPayload, WhatIsKeptRendersAsTheWholePayload) {
  struct Large {
    const char* name;
    size_t matches, message, url;
  } cases[] = {
      {"matches past the most a message shows", kMostEvalMatches + 100, 10, 10},
      {"a message and a rule URL past any event", 3, 100000, 70000},
      {"a few of each", 3, 30, 30},
  };
  for (const Large& c : cases) {
    SCOPED_TRACE(c.name);
    AlertPayload whole;
    whole.State = "alerting";
    whole.RuleID = 7;
    whole.RuleName = "CPU <high>";
    // Multi-byte characters across every cut.
    for (size_t i = 0; whole.Message.size() < c.message; ++i) whole.Message += i % 5 ? "a&" : "\xE2\x82\xAC";
    whole.RuleURL = "https://grafana.example.org/d/" + std::string(c.url, 'u');
    for (size_t i = 0; i < c.matches; ++i) {
      EvalMatch m;
      m.Value = static_cast<double>(i) / 4;
      m.Metric = "web-" + std::to_string(i);
      whole.EvalMatches.push_back(m);
    }
    Result<AlertPayload> kept = DecodeAlertPayload(Body(whole));
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_LE(kept->EvalMatches.size(), kMostEvalMatches);
    // What is dropped must still be counted: with 100 matches beyond the limit, kMostEvalMatches
    // are kept and MoreEvalMatches is 100, which lets the message report the true total.
    EXPECT_EQ(kept->EvalMatches.size() + kept->MoreEvalMatches, c.matches);
    EXPECT_LE(kept->Message.size(), kKeptTextBytes);
    EXPECT_LE(kept->Tags.size() + kept->EvalMatches.size(), kMostTags + kMostEvalMatches);
    // The decoder cuts without being told the budget, so what it keeps has to be enough for the
    // full budget as well as for half of it.
    for (size_t budget : {relay::kEventBudget, relay::kEventBudget / 2}) {
      relay::Message a = RenderAlertMessage(whole, 3, relay::Budget{budget});
      relay::Message b = RenderAlertMessage(*kept, 3, relay::Budget{budget});
      EXPECT_EQ(a.html, b.html);
      EXPECT_EQ(a.text, b.text);
    }
  }
  // Tags are kept up to kMostTags in all, and every one is checked.
  std::string tags = R"({"evalMatches":[)";
  // 300 matches with two tags each, plus the one on the payload, make 601 tags. The payload's own
  // tags come last.
  for (int i = 0; i < 300; ++i) tags += std::string(i ? "," : "") + R"({"tags":{"a":"1","b":"2"}})";
  Result<AlertPayload> p = DecodeAlertPayload(tags + R"(],"tags":{"c":"3"}})");
  ASSERT_TRUE(p);
  size_t kept_tags = p->Tags.size();
  for (const EvalMatch& m : p->EvalMatches) kept_tags += m.Tags.size();
  EXPECT_EQ(kept_tags, kMostTags);
  // The same body with a number as its very last tag is refused, although more than enough tags
  // have been read by then.
  EXPECT_FALSE(DecodeAlertPayload(tags + R"(],"tags":{"c":3}})"));
}

}  // namespace
}  // namespace pelorin::grafana
