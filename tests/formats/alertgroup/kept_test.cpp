// The decoder keeps of a large notification only what its renderings use (the alerts a message
// can show, counts of the rest, a mark per alert): every rendering of what it keeps is the
// rendering of the whole notification, put together by hand.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "formats/alertgroup/forward.h"
#include "formats/alertgroup/group.h"
#include "formats/alertgroup/lifecycle.h"
#include "formats/alertgroup/render.h"

namespace pelorin::alertgroup {
namespace {

void AppendMap(std::string& out, const Labels& map) {
  out += '{';
  for (const auto& [k, v] : map) {
    if (out.back() != '{') out += ',';
    json::AppendString(out, k);
    out += ':';
    json::AppendString(out, v);
  }
  out += '}';
}

// The body that carries `g` (its alerts' texts and labels).
std::string Body(const GroupNotification& g) {
  std::string out = "{\"status\":";
  json::AppendString(out, g.Status);
  out += ",\"groupKey\":\"k\",\"externalURL\":";
  json::AppendString(out, g.ExternalURL);
  out += ",\"truncatedAlerts\":" + std::to_string(g.TruncatedAlerts) + ",\"groupLabels\":";
  AppendMap(out, g.GroupLabels);
  out += ",\"alerts\":[";
  for (const Alert& a : g.Alerts) {
    if (out.back() != '[') out += ',';
    out += "{\"status\":";
    json::AppendString(out, a.Status);
    out += ",\"labels\":";
    AppendMap(out, a.LabelSet);
    out += ",\"annotations\":";
    AppendMap(out, a.Annotations);
    for (const auto& [name, text] : {std::pair{"startsAt", &a.StartsAt}, {"endsAt", &a.EndsAt},
                                     {"generatorURL", &a.GeneratorURL},
                                     {"fingerprint", &a.Fingerprint}}) {
      out += ",\"" + std::string(name) + "\":";
      json::AppendString(out, *text);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

std::string At(int minute) {
  char t[32];
  std::snprintf(t, sizeof t, "2026-12-21T%02d:%02d:00Z", 6 + minute / 60, minute % 60);
  return t;
}

// `n` alerts: `firing` of every `period` fire, the others resolved, a run of equal ones now and
// then; some mention a user, some carry a fingerprint; every `wide`-th one (none when 0) has 300
// labels more, one in ten of them hidden.
GroupNotification Many(size_t n, size_t firing, size_t period, const std::string& status,
                       size_t wide = 0) {
  GroupNotification g;
  g.Status = status;
  g.GroupKey = "k";
  g.ExternalURL = "https://alertmanager.example.org";
  g.TruncatedAlerts = 3;
  g.GroupLabels = {{"alertname", "Many"}};
  for (size_t i = 0; i < n; ++i) {
    Alert a;
    const bool fires = i % period < firing;
    a.Status = fires ? "firing" : "resolved";
    size_t host = i % 7 == 3 ? i - 1 : i;  // a run of two equal alerts
    a.LabelSet = {{"alertname", "Many"}, {"host", "h" + std::to_string(host)}};
    for (size_t l = 0; wide > 0 && i % wide == 0 && l < 300; ++l) {
      a.LabelSet[(l % 10 == 0 ? "__l" : "l") + std::to_string(l)] = "v" + std::to_string(l % 7);
    }
    if (host % 500 == 0) a.LabelSet["matrix_mentions"] = "@u" + std::to_string(host) + ":x.org";
    a.Annotations = {{"summary", "host " + std::to_string(host) + " <down>"}};
    a.StartsAt = At(static_cast<int>(host % 300) + 5);
    a.EndsAt = fires ? "0001-01-01T00:00:00Z" : At(static_cast<int>(host % 300) + 400);
    a.GeneratorURL = "https://prometheus.example.org/graph?i=" + std::to_string(host);
    if (host % 3 == 0) a.Fingerprint = "f" + std::to_string(host);
    g.Alerts.push_back(std::move(a));
  }
  return g;
}

GroupNotification Decoded(const std::string& body) {
  Result<GroupNotification> g = DecodeGroupNotification(body);
  EXPECT_TRUE(g) << g.error().text();
  return g ? std::move(*g) : GroupNotification();
}

void ExpectSame(const relay::Message& a, const relay::Message& b) {
  EXPECT_EQ(a.html, b.html);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.mentions.has_value(), b.mentions.has_value());
  if (a.mentions && b.mentions) {
    EXPECT_EQ(a.mentions->userIDs, b.mentions->userIDs);
    EXPECT_EQ(a.mentions->room, b.mentions->room);
  }
}

TEST(KeptAlerts, EveryRenderingIsThatOfTheWholeNotification) {
  struct Case {
    const char* name;
    GroupNotification whole;
  } cases[] = {
      {"6,000 alerts, half of them firing", Many(6000, 1, 2, "firing")},
      {"3,000 firing, then resolved ones", Many(4000, 3000, 4000, "firing")},
      {"resolved, 5,000 alerts", Many(5000, 0, 1, "resolved")},
      {"10 alerts", Many(10, 1, 2, "firing")},
      {"1,000 alerts of 300 labels, half firing", Many(1000, 1, 2, "firing", 1)},
      {"1,000 alerts, every third of 300 labels", Many(1000, 2, 3, "firing", 3)},
      {"resolved, 800 alerts of 300 labels", Many(800, 0, 1, "resolved", 1)},
  };
  // What was filed with the root before: the first 1,000 alerts of the first case, all firing.
  GroupNotification before = Many(1000, 1, 1, "firing");
  const std::string filed = EncodeSnapshot(TakeSnapshot(before, 1766300000));
  const int64_t now = 1766305000;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GroupNotification kept = Decoded(Body(c.whole));
    ASSERT_EQ(kept.AlertCount(), c.whole.Alerts.size());
    EXPECT_LE(kept.Alerts.size(), 2 * kMostShownAlerts);
    // The labels kept stay near what a message can show of them, however many there are.
    size_t labels = 0;
    for (const Alert& a : kept.Alerts) {
      for (const auto& [name, value] : a.LabelSet) labels += name.size() + value.size();
    }
    EXPECT_LE(labels, 4 * relay::kEventBudget);
    for (size_t budget : {relay::kEventBudget, relay::kEventBudget / 2, size_t{8000}}) {
      RenderOptions o;
      o.Budget = budget;
      o.Now = now;
      ExpectSame(RenderGroupMessage(kept, o), RenderGroupMessage(c.whole, o));
    }
    relay::Notification a = GroupForward("!r", c.whole, GroupOptions(), now);
    relay::Notification b = GroupForward("!r", kept, GroupOptions(), now);
    ExpectSame(a.live->firstPost(relay::Budget{}), b.live->firstPost(relay::Budget{}));
    ExpectSame(a.live->resolveReply(filed), b.live->resolveReply(filed));
    for (const std::string& state : {filed, a.live->firstState(), std::string()}) {
      relay::Update whole = a.live->update(state), part = b.live->update(state);
      ASSERT_EQ(whole.thread.size(), part.thread.size());
      for (size_t i = 0; i < whole.thread.size(); ++i) ExpectSame(whole.thread[i], part.thread[i]);
      // The states filed read back alike: the same changes against the next notification.
      MarkList made;
      const MarkList& next = before.Marks(made);
      Change x = Diff(DecodeSnapshot(whole.state), next), y = Diff(DecodeSnapshot(part.state), next);
      EXPECT_EQ(x.fired.size(), y.fired.size());
      EXPECT_EQ(x.resolved.size(), y.resolved.size());
      EXPECT_EQ(x.repeat, y.repeat);
    }
  }
}

TEST(KeptAlerts, EqualAlertsInARowAreOneMark) {
  std::string body = R"({"status":"firing","groupKey":"k","alerts":[)";
  for (int i = 0; i < 5000; ++i) body += i == 0 ? "{}" : ",{}";
  body += R"(,{"status":"firing"},{"status":"firing"},{}]})";
  const GroupNotification g = Decoded(body);
  ASSERT_EQ(g.AlertMarks.size(), 3u);
  EXPECT_EQ(g.AlertMarks[0].repeats, 5000u);
  EXPECT_EQ(g.AlertMarks[1].repeats, 2u);
  EXPECT_EQ(g.AlertMarks[2].repeats, 1u);
  EXPECT_EQ(g.Alerts.size(), kMostShownAlerts);  // the firing two, and as many more as can show
  EXPECT_EQ(g.Left.count, 5003 - kMostShownAlerts);
  const relay::Message m = RenderGroupMessage(g, RenderOptions());
  EXPECT_NE(m.text.find(": 5003\n"), std::string::npos) << m.text.substr(0, 40);  // none resolved
  // An alert's item is never smaller than this, so no message shows kMostShownAlerts of them.
  EXPECT_EQ(relay::Budget::PieceBytes("<li><b>x</b></li>") + relay::Budget::PieceBytes("\n- x"),
            kLeastItemBytes);
}

}  // namespace
}  // namespace pelorin::alertgroup
