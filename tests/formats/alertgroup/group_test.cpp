/*
 * Runs JSON bodies through the group notification decoder and checks the fields, the exact error
 * texts and the identities that come out. A body, from a fixture or written inline, goes to
 * DecodeGroupNotification, whose Result is asserted before its value or its error is read.
 * Recognition is tested apart from decoding: json::Check makes an outline and IsGroupNotification
 * judges that. Later tests compare decodings with each other, to show that layout and member order
 * change nothing while a changed value does, even in labels that are counted and not kept. The
 * tests share no mutable state and can run in any order.
 */
#include "formats/alertgroup/group.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "formats/alertgroup/lifecycle.h"
#include "support/decode.h"
#include "support/fixture.h"

namespace pelorin::alertgroup {
namespace {

using pelorin::testing::Fixture;

TEST(DecodeGroupNotification, GrafanaFiringFixture) {
  Result<GroupNotification> g = DecodeGroupNotification(Fixture("grafana-group-firing.json"));
  // An ASSERT, since the lines below read through g, which holds no notification when decoding
  // failed; the streamed error text then says why.
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->Receiver, "ops-room");
  EXPECT_EQ(g->Status, "firing");
  EXPECT_FALSE(g->Resolved());
  EXPECT_EQ(g->OrgID, 1);
  EXPECT_EQ(g->State, "alerting");
  EXPECT_EQ(g->Version, "1");
  EXPECT_EQ(g->TruncatedAlerts, 0);
  EXPECT_EQ(g->GroupKey,
            "{}/{__grafana_receiver__=\"ops-room\"}:{alertname=\"Disk almost full\", "
            "grafana_folder=\"Storage\"}");
  EXPECT_EQ(g->GroupLabels, (Labels{{"alertname", "Disk almost full"}, {"grafana_folder", "Storage"}}));
  EXPECT_EQ(g->CommonLabels.size(), 3u);
  EXPECT_TRUE(g->CommonAnnotations.empty());
  EXPECT_EQ(g->Title, "[FIRING:2] Disk almost full Storage (/var)");
  // Asserted before the indexing below, so a short list ends the test instead of being read past
  // its end.
  ASSERT_EQ(g->Alerts.size(), 2u);
  const Alert& a = g->Alerts[0];
  EXPECT_EQ(a.Status, "firing");
  EXPECT_EQ(a.LabelSet.at("host"), "db-2");
  EXPECT_EQ(a.Annotations.at("summary"), "/var on db-2 is 91% full");
  // The year-one time, Go's zero time, stands for an alert that has not ended. It is kept as the
  // text received and not turned into an empty string.
  EXPECT_EQ(a.EndsAt, "0001-01-01T00:00:00Z");
  EXPECT_EQ(a.Fingerprint, "5e1f0a2b3c4d5e6f");
  EXPECT_EQ(a.PanelURL, "https://grafana.example.org/d/st0r4ge?orgId=1&viewPanel=4");
  // Compared exactly, without a tolerance: the decoder has to reach the same double as the
  // compiler does for 91.23456. The integer 1 is read into the same map of doubles.
  EXPECT_EQ(a.Values, (std::map<std::string, double>{{"B", 91.23456}, {"C", 1}}));
  EXPECT_EQ(g->Alerts[1].ImageURL, "https://grafana.example.org/public/img/attachments/d1sk-db-3.png");
  EXPECT_EQ(g->Alerts[1].DashboardURL, "");
}

TEST(DecodeGroupNotification, ResolvedAndAlertmanagerFixtures) {
  Result<GroupNotification> r = DecodeGroupNotification(Fixture("grafana-group-resolved.json"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Resolved());
  EXPECT_EQ(r->CountedState(), "ok");
  EXPECT_TRUE(r->Alerts[0].Values.empty());  // "values": null
  EXPECT_EQ(r->Alerts[0].EndsAt, "2024-05-06T07:38:09Z");

  Result<GroupNotification> am = DecodeGroupNotification(Fixture("alertmanager-group-firing.json"));
  ASSERT_TRUE(am) << am.error().text();
  EXPECT_EQ(am->Version, "4");
  EXPECT_EQ(am->State, "");
  EXPECT_EQ(am->OrgID, 0);
  // Alertmanager sends no state, so this word is derived from the status: "firing" counts as
  // "alerting". With a Grafana body the state itself would be used.
  EXPECT_EQ(am->CountedState(), "alerting");
  EXPECT_EQ(am->GroupKey, "{}/{team=\"web\"}:{alertname=\"EndpointDown\"}");
  ASSERT_EQ(am->Alerts.size(), 1u);
  EXPECT_EQ(am->Alerts[0].GeneratorURL,
            "http://prometheus.example.org:9090/graph?g0.expr=probe_success+%3D%3D+0&g0.tab=1");
  EXPECT_EQ(am->Alerts[0].SilenceURL, "");
}

// The answer depends on one thing: the top level is an object whose last "alerts" member is an
// array. What the array holds is not looked at, so {"x":1} passes as an element here although
// status and groupKey, which decoding requires, are absent.
TEST(IsGroupNotification, TopLevelObjectWithAlertsArray) {
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"alerts":[]})", true},
      {R"({"state":"ok","alerts":[{"x":1}]})", true},
      {R"({"alerts":{},"alerts":[]})", true},   // the last member counts, as for lookups
      {R"({"alerts":[],"alerts":null})", false},
      {R"({"alerts":null})", false},
      {R"({"alerts":{}})", false},
      {R"({"alerts":"[]"})", false},
      {R"({"Alerts":[]})", false},  // exact key
      {R"({"al\u0065rts":[]})", true},  // the key as decoded
      {R"({"x":{"alerts":[]}})", false},
      {R"([{"alerts":[]}])", false},
      {R"({"state":"alerting","ruleId":1})", false},
      {"null", false},
      {R"("alerts")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The outline must be made with kRecognitionKey, the key the recognizer asks about.
    Result<json::Outline> doc = json::Check(c.body, kRecognitionKey);
    // Every body in the table is valid JSON, even those that are refused, so a false answer below
    // comes from the recognizer and not from a syntax error.
    ASSERT_TRUE(doc);
    EXPECT_EQ(IsGroupNotification(*doc), c.want);
  }
}

// The texts are compared whole, so a change of wording or of the path to a field fails here. Paths
// count alerts from zero: the 1 in [{},1] is reported as alerts[1]. A null status is reported like
// an absent one, while a value of a wrong type names both types.
TEST(DecodeGroupNotification, Errors) {
  // The two required text members in valid form, appended to a row so that its only fault is the
  // one under test. The first such row becomes {"alerts":{},"status":"firing","groupKey":"k"}.
  const std::string ok = R"("status":"firing","groupKey":"k")";
  struct Case {
    // Owns its text, because many rows are joined at run time and a plain pointer would outlive
    // the temporary string.
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"alerts":[],"groupKey":"k"})", "group notification: member \"status\" is missing"},
      {R"({"alerts":[],"status":null,"groupKey":"k"})",
       "group notification: member \"status\" is missing"},
      {R"({"alerts":[],"status":"firing"})", "group notification: member \"groupKey\" is missing"},
      {R"({"status":"firing","groupKey":"k"})", "group notification: member \"alerts\" is missing"},
      {R"({"alerts":[],"status":"pending","groupKey":"k"})",
       "group notification: status is neither \"firing\" nor \"resolved\""},
      {R"({"alerts":{},)" + ok + "}",
       "group notification: cannot decode object into list field \"alerts\""},
      {R"({"alerts":[{},1],)" + ok + "}",
       "group notification: cannot decode number into alert field \"alerts[1]\""},
      {R"({"alerts":[{"labels":["a"]}],)" + ok + "}",
       "group notification: cannot decode array into map field \"alerts[0].labels\""},
      {R"({"alerts":[{"annotations":{"summary":7}}],)" + ok + "}",
       "group notification: cannot decode number into text field \"alerts[0].annotations value\""},
      {R"({"alerts":[{"values":{"B":"1"}}],)" + ok + "}",
       "group notification: cannot decode string into number field \"alerts[0].values value\""},
      {R"({"alerts":[{"values":{"B":1e999}}],)" + ok + "}",
       "group notification: number 1e999 is out of range for field \"alerts[0].values\""},
      {R"({"alerts":[{"generatorURL":{}}],)" + ok + "}",
       "group notification: cannot decode object into text field \"alerts[0].generatorURL\""},
      {R"({"alerts":[],"status":true,"groupKey":"k"})",
       "group notification: cannot decode boolean into text field \"status\""},
      {R"({"alerts":[],"status":"firing","groupKey":5})",
       "group notification: cannot decode number into text field \"groupKey\""},
      {R"({"alerts":[],"truncatedAlerts":"3",)" + ok + "}",
       "group notification: cannot decode string into integer field \"truncatedAlerts\""},
      {R"({"alerts":[],"truncatedAlerts":1.5,)" + ok + "}",
       "group notification: cannot decode number 1.5 into integer field \"truncatedAlerts\""},
      {R"({"alerts":[],"orgId":99999999999999999999,)" + ok + "}",
       "group notification: cannot decode number 99999999999999999999 into integer field "
       "\"orgId\""},
      {R"({"alerts":[],"groupLabels":"x",)" + ok + "}",
       "group notification: cannot decode string into map field \"groupLabels\""},
      {"[]", "group notification: cannot decode array into a group notification"},
      {R"({"alerts":[)", "json: unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<GroupNotification> g = DecodeGroupNotification(c.body);
    // Must hold before error() is read; a body that decodes by mistake ends the test here.
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), c.want);
  }
}

// Null and unknown members do not fail a notification. A null label keeps its name with an empty
// value, null annotations give an empty map, a null receiver gives an empty text, and members the
// decoder does not know are passed over whatever they nest.
TEST(DecodeGroupNotification, NullsAndUnknownMembers) {
  Result<GroupNotification> g = DecodeGroupNotification(
      R"({"alerts":[{"status":"firing","labels":{"alertname":"A","empty":null},"annotations":null,)"
      R"("values":{"B":-0.5e-3,"tiny":1e-400,"small":-0.000001e-320},"valueString":"[x]","extra":[1,{"deep":true}]}],)"
      R"("status":"resolved","groupKey":"","receiver":null,"truncatedAlerts":-2,"future":{}})");
  ASSERT_TRUE(g) << g.error().text();
  // Present but empty is accepted; only an absent groupKey is an error in the table above.
  EXPECT_EQ(g->GroupKey, "");
  EXPECT_EQ(g->Receiver, "");
  // The count is taken as sent, with no check that it is not negative.
  EXPECT_EQ(g->TruncatedAlerts, -2);
  ASSERT_EQ(g->Alerts.size(), 1u);
  EXPECT_EQ(g->Alerts[0].LabelSet, (Labels{{"alertname", "A"}, {"empty", ""}}));
  EXPECT_TRUE(g->Alerts[0].Annotations.empty());
  // -0.5e-3 is -0.0005, so sign, fraction and exponent all take part.
  EXPECT_EQ(g->Alerts[0].Values.at("B"), -0.0005);
  // Numbers that underflow are zero, as Go reads them (and as the legacy decoder does).
  EXPECT_EQ(g->Alerts[0].Values.at("tiny"), 0.0);
  EXPECT_EQ(g->Alerts[0].Values.at("small"), 0.0);
  // -0.000001e-320 is -1e-326, too small for a double, and becomes negative zero. The comparison
  // above cannot see the sign, as -0.0 equals 0.0. Overflow is treated differently: 1e999 is an
  // error.
  EXPECT_TRUE(std::signbit(g->Alerts[0].Values.at("small")));
}

// Every field, so that two decodings can be compared whole.
bool Same(const GroupNotification& a, const GroupNotification& b) {
  // std::tie holds references, so the texts and maps are compared by value without being copied.
  // Alerts are not in this tuple, as they are compared one by one below. A field counts in the
  // comparison only if it is listed here or in the alert tuple.
  auto fields = [](const GroupNotification& g) {
    return std::tie(g.Receiver, g.Status, g.GroupLabels, g.CommonLabels, g.CommonAnnotations,
                    g.ExternalURL, g.Version, g.GroupKey, g.TruncatedAlerts, g.OrgID, g.Title,
                    g.State, g.Message);
  };
  auto alert = [](const Alert& x) {
    return std::tie(x.Status, x.LabelSet, x.Annotations, x.StartsAt, x.EndsAt, x.GeneratorURL,
                    x.Fingerprint, x.SilenceURL, x.DashboardURL, x.PanelURL, x.ImageURL, x.Values);
  };
  // The sizes are compared first, so the loop can index both lists with the same i.
  if (fields(a) != fields(b) || a.Alerts.size() != b.Alerts.size()) return false;
  for (size_t i = 0; i < a.Alerts.size(); ++i) {
    if (alert(a.Alerts[i]) != alert(b.Alerts[i])) return false;
  }
  return true;
}

// The walk without a tree reads the body whatever its layout.
TEST(DecodeGroupNotification, LayoutDoesNotChangeTheDecoding) {
  const std::string ok = R"("status":"firing","groupKey":"k")";
  // Good and failing bodies together. The last three do not decode: a number as an annotation, an
  // object as generatorURL and an array at the top. In the one with repeated keys, label a goes
  // from "1" to null to the long text, the alert's status ends as resolved and B as 2.
  const std::string bodies[] = {
      Fixture("grafana-group-firing.json"),
      Fixture("alertmanager-group-firing.json"),
      // Repeated keys (the last wins), in the notification, an alert and a label map.
      R"({"alerts":[{"labels":{"a":"1","b":null,"a":"long enough to leave the small buffer"},)"
      R"("status":"firing","status":"resolved","values":{"B":1,"B":2}}],"groupKey":"first",)"
      R"("status":"resolved","groupKey":"a group key longer than any small-string buffer"})",
      R"({"alerts":[{"annotations":{"summary":"text","n":7}}],)" + ok + "}",
      R"({"alerts":[{"generatorURL":{}}],)" + ok + "}",
      "[]",
  };
  testing::ExpectSpacedBodiesDecodeAlike(
      bodies, [](std::string_view body) { return DecodeGroupNotification(body); },
      [](const GroupNotification& a, const GroupNotification& b) { return Same(a, b); });
}

// A state that is not empty is returned as it is; otherwise firing gives "alerting" and resolved
// gives "ok". The fields are set by hand, so the rule is tested without the decoder.
TEST(GroupNotification, CountedState) {
  struct Case {
    std::string status, state, want;
  } cases[] = {
      {"firing", "", "alerting"},
      {"resolved", "", "ok"},
      {"firing", "alerting", "alerting"},
      {"resolved", "ok", "ok"},
      {"firing", "pending", "pending"},  // Grafana's own word wins, counted as "other"
  };
  for (const Case& c : cases) {
    GroupNotification g;
    g.Status = c.status;
    g.State = c.state;
    EXPECT_EQ(g.CountedState(), c.want) << c.status << " " << c.state;
  }
}

// The identity tells every change of what a notification says, and nothing else: the same body
// with its members in another order and other spacing has the same one.
TEST(GroupNotification, IdentityTellsEveryMember) {
  const GroupNotification base = *DecodeGroupNotification(Fixture("grafana-group-firing.json"));
  // The reference for both halves of the test: every edit below must move away from it, and the
  // reformatted body must come back to it.
  const std::string id = Identity(base);
  using Change = void (*)(GroupNotification&);
  // One edit per row, made on the decoded struct, so Identity has to follow the fields as they
  // stand. The lambdas capture nothing, which lets them convert to plain function pointers. Small
  // changes count too: a label with an empty value, or 1e-9 added to a value, which six decimals
  // would not show. A new field needs a row here.
  const std::pair<const char*, Change> changes[] = {
      {"receiver", [](GroupNotification& g) { g.Receiver += "x"; }},
      {"status", [](GroupNotification& g) { g.Status = "resolved"; }},
      {"externalURL", [](GroupNotification& g) { g.ExternalURL += "x"; }},
      {"version", [](GroupNotification& g) { g.Version = "4"; }},
      {"groupKey", [](GroupNotification& g) { g.GroupKey += "x"; }},
      {"title", [](GroupNotification& g) { g.Title += "x"; }},
      {"state", [](GroupNotification& g) { g.State = "ok"; }},
      {"message", [](GroupNotification& g) { g.Message += "x"; }},
      {"truncatedAlerts", [](GroupNotification& g) { g.TruncatedAlerts = 1; }},
      {"orgId", [](GroupNotification& g) { g.OrgID = 2; }},
      {"groupLabels", [](GroupNotification& g) { g.GroupLabels["x"] = ""; }},
      {"commonLabels", [](GroupNotification& g) { g.CommonLabels.begin()->second += "x"; }},
      {"commonAnnotations", [](GroupNotification& g) { g.CommonAnnotations["a"] = "b"; }},
      {"an alert less", [](GroupNotification& g) { g.Alerts.pop_back(); }},
      {"alerts in another order", [](GroupNotification& g) { std::swap(g.Alerts[0], g.Alerts[1]); }},
      {"alert status", [](GroupNotification& g) { g.Alerts[1].Status = "resolved"; }},
      {"labels", [](GroupNotification& g) { g.Alerts[0].LabelSet["host"] = "db-9"; }},
      {"a label moved to the annotations",
       [](GroupNotification& g) {
         // The same name and text in another map: an identity that only strung the pairs together,
         // without telling labels from annotations, would miss this.
         g.Alerts[0].LabelSet.erase("host");
         g.Alerts[0].Annotations["host"] = "db-2";
       }},
      {"startsAt", [](GroupNotification& g) { g.Alerts[0].StartsAt += "x"; }},
      {"endsAt", [](GroupNotification& g) { g.Alerts[0].EndsAt += "x"; }},
      {"generatorURL", [](GroupNotification& g) { g.Alerts[0].GeneratorURL += "x"; }},
      {"fingerprint", [](GroupNotification& g) { g.Alerts[0].Fingerprint += "x"; }},
      {"silenceURL", [](GroupNotification& g) { g.Alerts[0].SilenceURL += "x"; }},
      {"dashboardURL", [](GroupNotification& g) { g.Alerts[0].DashboardURL += "x"; }},
      {"panelURL", [](GroupNotification& g) { g.Alerts[0].PanelURL += "x"; }},
      {"imageURL", [](GroupNotification& g) { g.Alerts[0].ImageURL += "x"; }},
      {"a value", [](GroupNotification& g) { g.Alerts[0].Values.begin()->second += 1e-9; }},
      {"a value's name", [](GroupNotification& g) { g.Alerts[0].Values["Z"] = 0; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy each time, so that an edit is judged alone and cannot be hidden or helped by an
    // earlier one.
    GroupNotification g = base;
    change(g);
    EXPECT_NE(Identity(g), id) << name;
  }
  // The same notification in other words: members sorted by name, indented.
  const std::string reformatted = nlohmann::json::parse(Fixture("grafana-group-firing.json")).dump(2);
  // If the fixture already had this form, the check below would compare a body with itself and
  // prove nothing.
  ASSERT_NE(reformatted, Fixture("grafana-group-firing.json"));
  Result<GroupNotification> same = DecodeGroupNotification(reformatted);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(Identity(*same), id);
}

// One alert of `n` labels "l<i>" (all "v", but `odd` for l<odd>), in ascending or descending
// order, with an alertname whose name sorts after them all.
std::string ManyLabels(size_t n, size_t odd, bool descending) {
  std::string labels;
  for (size_t k = 0; k < n; ++k) {
    // Both directions visit each index once: with n = 3, descending gives 2, 1, 0. The set of
    // labels is therefore the same and only its order differs.
    const size_t i = descending ? n - 1 - k : k;
    // ManyLabels(3, 1, false) yields "l0":"v","l1":"w","l2":"v", with a comma at the end, so
    // another member has to follow wherever this text is inserted.
    labels += "\"l" + std::to_string(i) + "\":\"" + (i == odd ? "w" : "v") + "\",";
  }
  // The same labels go into the group and the alert. With the fixed ones added, the group has n +
  // 1 labels and the alert n + 3, the totals the test below counts on.
  return R"({"status":"firing","groupKey":"k","groupLabels":{)" + labels +
         R"("z":"v"},"alerts":[{"status":"firing","labels":{)" + labels +
         R"("zz":"v","matrix_mentions":"@a:x","alertname":"Big"}}]})";
}

TEST(DecodeGroupNotification, HugeLabelMapsAreCappedAndStillTellAlertsApart) {
  const size_t n = 20000;
  Result<GroupNotification> g = DecodeGroupNotification(ManyLabels(n, n - 1, false));
  ASSERT_TRUE(g) << g.error().text();
  const Alert& a = g->Alerts.at(0);
  // Recomputes what the cap is measured in: the bytes of name and value plus kEntryCost for each
  // entry.
  size_t cost = 0;
  for (const auto& [name, value] : a.LabelSet) cost += name.size() + value.size() + kEntryCost;
  EXPECT_LE(cost, kMapCost);
  // The upper bound alone would also pass for a map cut far too short; this one demands that the
  // room is used to within 100.
  EXPECT_GT(cost, kMapCost - 100);
  EXPECT_EQ(a.LabelSet.at("alertname"), "Big");  // kept though it sorts late
  // Sorts after every l name and still stays, while zz, which also sorts after them, goes.
  EXPECT_EQ(a.LabelSet.at("matrix_mentions"), "@a:x");
  EXPECT_TRUE(a.LabelSet.contains("l0"));   // the first names stay
  EXPECT_FALSE(a.LabelSet.contains("zz"));  // the last go
  // Nothing vanishes uncounted: kept and dropped labels add up to the 20,003 that were sent.
  EXPECT_EQ(a.LabelSet.size() + a.LabelsDropped.count, n + 3);
  EXPECT_EQ(g->GroupLabels.size() + g->GroupLabelsDropped.count, n + 1);
  EXPECT_EQ(AlertTitle(a).size(), relay::kMaxTextBytes);  // cut as every title is

  // The same labels in the other order: the same alert. One dropped label's value differs: another.
  Result<GroupNotification> reordered = DecodeGroupNotification(ManyLabels(n, n - 1, true));
  // Moves the one "w" from l19999 to l19998. Both values are one byte long, so names, costs and
  // counts stay equal and only the values can tell the two alerts apart.
  Result<GroupNotification> other = DecodeGroupNotification(ManyLabels(n, n - 2, false));
  ASSERT_TRUE(reordered && other);
  EXPECT_EQ(AlertID(reordered->Alerts.at(0)), AlertID(a));
  EXPECT_EQ(Identity(*reordered), Identity(*g));
  EXPECT_NE(AlertID(other->Alerts.at(0)), AlertID(a));
  EXPECT_NE(Identity(*other), Identity(*g));
  EXPECT_EQ(AlertTitle(other->Alerts.at(0)), AlertTitle(a));

  // A map within the cap is kept whole and its identity is as it always was.
  Result<GroupNotification> small = DecodeGroupNotification(ManyLabels(3, 1, false));
  ASSERT_TRUE(small);
  // Three l labels plus zz, matrix_mentions and alertname.
  EXPECT_EQ(small->Alerts.at(0).LabelSet.size(), 6u);
  EXPECT_EQ(small->Alerts.at(0).LabelsDropped.count, 0u);
  EXPECT_EQ(AlertID(small->Alerts.at(0)).find('+'), std::string::npos);
}

// Hidden labels ("__" names) are not kept with an alert, which no rendering shows them in; the
// alert's mark keeps its identity as decoded, and alerts that differ only there stay apart.
TEST(DecodeGroupNotification, HiddenLabelsAreCountedNotKept) {
  // The two bodies made from this differ only in the value of __a.
  auto body = [](const std::string& hidden) {
    return R"({"status":"firing","groupKey":"k","alerts":[{"status":"firing","labels":{"alertname":"A","__a":")" +
           hidden + R"(","host":"h","__z__":"2"}}]})";
  };
  Result<GroupNotification> g = DecodeGroupNotification(body("1"));
  Result<GroupNotification> other = DecodeGroupNotification(body("9"));
  ASSERT_TRUE(g && other);
  const Alert& a = g->Alerts.at(0);
  EXPECT_EQ(a.LabelSet, (Labels{{"alertname", "A"}, {"host", "h"}}));
  // Hidden labels are counted in the same place as those cut by the cap: here __a and __z__,
  // though the map is tiny.
  EXPECT_EQ(a.LabelsDropped.count, 2u);
  ASSERT_EQ(g->AlertMarks.size(), 1u);
  // Pairs stand in name order, not in the body's order, and the underscore sorts before the
  // lowercase letters, so the hidden ones come first.
  EXPECT_EQ(g->AlertMarks[0].id(), R"(labels:"__a""1""__z__""2""alertname""A""host""h")");
  EXPECT_NE(other->AlertMarks[0].id(), g->AlertMarks[0].id());
  // Kept labels and dropped count are the same in both, so the identity has to take in the hidden
  // values themselves.
  EXPECT_NE(Identity(*other), Identity(*g));
  EXPECT_EQ(g->AlertMarks[0].title(), "A (host=h)");
}

// The key is the room's length in bytes, a colon, the room, then the group key. The length is what
// separates the parts, since both may contain colons: ("a", "bc") gives 1:abc and ("ab", "c")
// gives 2:abc, which would otherwise both read abc. Changing this form would change the key of
// every group.
TEST(GroupStoreKey, NamesRoomAndGroupUnambiguously) {
  EXPECT_EQ(GroupStoreKey("!r:example.org", "{}:{}"), "14:!r:example.org{}:{}");
  EXPECT_EQ(GroupStoreKey("", ""), "0:");
  EXPECT_NE(GroupStoreKey("a", "bc"), GroupStoreKey("ab", "c"));
  EXPECT_NE(GroupStoreKey("1", ""), GroupStoreKey("", "1"));
}

}  // namespace
}  // namespace pelorin::alertgroup
