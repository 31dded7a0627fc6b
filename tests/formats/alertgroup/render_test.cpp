/*
 * Exercises the rendering of alert group notifications into an HTML body and a plain-text body.
 * Notifications come from JSON passed through Decode or from structs filled in by hand or by Storm
 * and FromAlertmanager, and go to RenderGroupMessage with options such as rounding, budget and
 * current time. Small inputs are compared with whole expected strings, large ones by byte size and
 * by counting list items, which must agree between the two bodies. The GroupForward tests check
 * the relay notification, whose render callback must give the same message as a direct call.
 */
#include "formats/alertgroup/render.h"

#include <gtest/gtest.h>

#include "formats/alertgroup/forward.h"
#include "formats/alertgroup/lifecycle.h"
#include "support/process.h"

namespace pelorin::alertgroup {
namespace {

const std::string kBrokenHeart = "\xF0\x9F\x92\x94";
const std::string kGreenHeart = "\xF0\x9F\x92\x9A";

// On a decoding error the EXPECT records the failure with the parser's text and an empty
// notification is returned, so the calling test goes on to its own comparisons instead of
// dereferencing a result without a value.
GroupNotification Decode(const std::string& body) {
  Result<GroupNotification> g = DecodeGroupNotification(body);
  EXPECT_TRUE(g) << g.error().text();
  return g ? *g : GroupNotification{};
}

using testing::Count;

// A resolved alert listed before a firing one; a hidden label; a summary with a line break; an
// unsafe generator URL and silence URL; payload text with every character HTML escapes.
const std::string kSmall =
    R"j({"status":"firing","groupKey":"{}:{team=\"a&b\"}","truncatedAlerts":2,)j"
    R"j("groupLabels":{"team":"a&b","__hidden__":"x"},"alerts":[)j"
    R"j({"status":"resolved","labels":{"alertname":"Queue <slow>","__name__":"q","queue":"mail"},)j"
    R"j("annotations":{"description":"Backlog \"drained\" + 'done'"},)j"
    R"j("generatorURL":"javascript:alert(1)","values":null},)j"
    R"j({"status":"firing","labels":{"zone":"eu","alertname":"CPU high","host":"web-1"},)j"
    R"j("annotations":{"summary":"Load 5 > 4\nfor 10m","description":"unused",)j"
    R"j("runbook_url":"https://wiki/run?a=1&b=2"},"generatorURL":"https://g/alert?x=1",)j"
    R"j("silenceURL":"JavaScript:void(0)","dashboardURL":"https://g/d/1","panelURL":"",)j"
    R"j("values":{"B":4.56789,"A":0.5}}]})j";

// The header's 3 is the one firing alert plus the two from truncatedAlerts, and those same two
// make the closing "and 2 more".
TEST(RenderGroupMessage, SmallNotificationExactBodies) {
  RenderOptions o;
  // Two decimals turn 4.56789 into 4.57 and pad 0.5 to 0.50. The values come out by name, A before
  // B, although the JSON has B first.
  o.MetricRounding = 2;
  relay::Message m = RenderGroupMessage(Decode(kSmall), o);
  // The firing alert moves ahead of the resolved one, and host precedes zone because labels are
  // sorted by name. A summary wins over a description, which is used when there is no summary.
  // Both javascript URLs and the empty panelURL leave no trace: the queue alert's name stays
  // unlinked, and neither a silence nor a panel link appears.
  EXPECT_EQ(m.html,
            kBrokenHeart +
                " <b>FIRING</b>: 3 \xE2\x80\x94 1 resolved<p>Group: team=a&amp;b</p><ul>"
                "<li><b><a href=\"https://g/alert?x=1\">CPU high</a></b>: host=web-1, zone=eu"
                "<br>Load 5 &gt; 4\nfor 10m<br>A=0.50, B=4.57<br>"
                "<a href=\"https://g/d/1\">Dashboard</a> | "
                "<a href=\"https://wiki/run?a=1&amp;b=2\">Runbook</a></li>"
                "<li><b>Queue &lt;slow&gt;</b> (resolved): queue=mail"
                "<br>Backlog &#34;drained&#34; &#43; &#39;done&#39;</li>"
                "</ul><p>and 2 more</p>");
  // The text body has no entities and no links. The line break in the summary becomes a space,
  // because an alert has to stay on one line here.
  EXPECT_EQ(m.text, kBrokenHeart +
                        " FIRING: 3 \xE2\x80\x94 1 resolved\n"
                        "Group: team=a&b\n"
                        "- CPU high: host=web-1, zone=eu | Load 5 > 4 for 10m | A=0.50, B=4.57\n"
                        "- Queue <slow> (resolved): queue=mail | Backlog \"drained\" + 'done'\n"
                        "and 2 more");
}

TEST(RenderGroupMessage, ResolvedAndEmpty) {
  relay::Message r = RenderGroupMessage(
      Decode(R"({"status":"resolved","groupKey":"k","alerts":[{"status":"resolved",)"
             R"("labels":{"alertname":"X"},"values":{"A":1}}]})"),
      {});
  // Default options give three decimals, so the value 1 is written 1.000. In a resolved group the
  // items carry no "(resolved)" mark, unlike those in a group that is still firing.
  EXPECT_EQ(r.html, kGreenHeart + " <b>RESOLVED</b> (1 alert)<ul><li><b>X</b><br>A=1.000</li></ul>");
  EXPECT_EQ(r.text, kGreenHeart + " RESOLVED (1 alert)\n- X | A=1.000");

  // This alert has neither a status nor a name. It still counts as firing, hence the 1 in the
  // header, and a placeholder stands where the name would be.
  relay::Message none = RenderGroupMessage(
      Decode(R"({"status":"firing","groupKey":"k","alerts":[{"labels":{}}]})"), {});
  EXPECT_EQ(none.html, kBrokenHeart + " <b>FIRING</b>: 1<ul><li><b>(no alertname)</b></li></ul>");

  // Without alerts the header stands alone, with no empty list in the HTML and no trailing newline
  // in the text.
  relay::Message empty =
      RenderGroupMessage(Decode(R"({"status":"firing","groupKey":"k","alerts":[]})"), {});
  EXPECT_EQ(empty.html, kBrokenHeart + " <b>FIRING</b>: 0");
  EXPECT_EQ(empty.text, kBrokenHeart + " FIRING: 0");
}

TEST(RenderGroupMessage, OnlySafeNonEmptyLinks) {
  struct Case {
    std::string url;
    bool linked;
  } cases[] = {
      {"https://grafana.example.org/x", true},
      {"HTTP://upper.example.org/", true},
      {"/alerting/grafana/abc/view", true},
      {"mailto:ops@example.org", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"vbscript:msgbox", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    GroupNotification g;
    g.Status = "firing";
    Alert a;
    a.Status = "firing";
    a.LabelSet["alertname"] = "A";
    // The same URL goes into five fields here and into the runbook annotation below, six places
    // that can each become a link. An accepted URL must give six anchors and a refused one none,
    // so no place may apply a rule of its own.
    a.GeneratorURL = a.SilenceURL = a.DashboardURL = a.PanelURL = a.ImageURL = c.url;
    a.Annotations["runbook_url"] = c.url;
    g.Alerts.push_back(a);
    relay::Message m = RenderGroupMessage(g, {});
    EXPECT_EQ(Count(m.html, "<a href="), c.linked ? 6u : 0u) << m.html;
    EXPECT_EQ(Count(m.html, "#blockedlink"), 0u);
    EXPECT_EQ(m.html.find("script"), std::string::npos);
    // Searching for an empty string succeeds at position 0, so the case with the empty URL has to
    // skip this check.
    if (!c.url.empty()) {
      EXPECT_EQ(m.text.find(c.url), std::string::npos);  // no URLs in the plain text
    }
  }
}

TEST(RenderGroupMessage, PlainTextIsOneLinePerAlertWithoutReferences) {
  // The escapes sit in a raw string, so it is the JSON decoder that turns them into control
  // characters. In the text each becomes one space: the \r\n in the name gives two spaces, the tab
  // and the NUL in the summary one each.
  relay::Message m = RenderGroupMessage(
      Decode(R"({"status":"firing","groupKey":"k","groupLabels":{"g":"1\n2"},"alerts":[)"
             R"({"status":"firing","labels":{"alertname":"a\r\nb","x":"<&>"},)"
             R"("annotations":{"summary":"one\ntwo\tthree\u0000four"}},)"
             R"({"status":"firing","labels":{"alertname":"c"}}]})"),
      {});
  EXPECT_EQ(m.text, kBrokenHeart +
                        " FIRING: 2\nGroup: g=1 2\n- a  b: x=<&> | one two three four\n- c");
  EXPECT_EQ(m.html.find("<&>"), std::string::npos);
  EXPECT_NE(m.html.find("x=&lt;&amp;&gt;"), std::string::npos);
  // The literal is split after \xBD because f is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_NE(m.html.find("one\ntwo\tthree\xEF\xBF\xBD" "four"), std::string::npos);  // NUL: U+FFFD
}

// n alerts of about 400 bytes each, firing ones and resolved ones alternating.
GroupNotification Storm(size_t n, int64_t truncated) {
  GroupNotification g;
  g.Status = "firing";
  g.GroupKey = "{}:{alertname=\"Storm\"}";
  g.TruncatedAlerts = truncated;
  for (size_t i = 0; i < n; ++i) {
    Alert a;
    // Even indexes fire, so 500 alerts hold 250 firing ones and 40 hold 20. The budget test relies
    // on this half: with 25 of 40 shown, 25 - 20 = 5 must be marked resolved.
    a.Status = i % 2 == 0 ? "firing" : "resolved";
    a.LabelSet = {{"alertname", "Storm"}, {"instance", "host-" + std::to_string(i) + ":9100"},
                  {"job", "node"}};
    // The angle brackets and the ampersand grow when escaped, so a summary takes more bytes in the
    // HTML body than in the text body.
    a.Annotations = {{"summary", "Instance host-" + std::to_string(i) + " is <down> & out"}};
    a.GeneratorURL = "https://prometheus.example.org/graph?g0.expr=up+%3D%3D+0&i=" + std::to_string(i);
    a.SilenceURL = "https://alertmanager.example.org/#/silences/new?filter=%7Bi%3D" + std::to_string(i);
    a.Values = {{"A", 0.25 * static_cast<double>(i)}};
    g.Alerts.push_back(std::move(a));
  }
  return g;
}

TEST(RenderGroupMessage, ManyAlertsStayWithinTheBudget) {
  // At about 400 bytes each, 40 alerts come to some 16,000 bytes, twice the 8,000 allowed, so even
  // the smaller group has to be shortened. The group of three is the one that fits.
  struct Case {
    size_t alerts;
    int64_t truncated;
    size_t budget;
  } cases[] = {{500, 0, matrix::kEventBudget}, {500, 7, matrix::kEventBudget}, {40, 0, 8000}, {3, 0, matrix::kEventBudget}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alerts) + " alerts, budget " + std::to_string(c.budget));
    RenderOptions o;
    o.Budget = c.budget;
    relay::Message m = RenderGroupMessage(Storm(c.alerts, c.truncated), o);
    EXPECT_LE(relay::Budget::EventBytes(m), c.budget);
    size_t shown = Count(m.html, "<li>");
    EXPECT_EQ(Count(m.text, "\n- "), shown);
    // Alerts left out for lack of room and alerts already truncated in the notification are
    // reported as one number. With 500 alerts, 7 truncated and, say, 60 shown, both bodies must
    // say 500 + 7 - 60 = 447 more.
    size_t more = c.alerts + static_cast<size_t>(c.truncated) - shown;
    if (c.alerts == 3) {
      EXPECT_EQ(shown, 3u);
      EXPECT_EQ(m.text.find("more"), std::string::npos);
      continue;
    }
    EXPECT_GT(shown, 0u);
    EXPECT_LT(shown, c.alerts);
    ASSERT_GT(more, 0u);
    EXPECT_NE(m.html.find("</ul><p>and " + std::to_string(more) + " more</p>"), std::string::npos);
    EXPECT_TRUE(m.text.ends_with("\nand " + std::to_string(more) + " more")) << m.text;
    // Firing alerts come first: every shown item is a firing one until they run out.
    EXPECT_EQ(Count(m.html, "(resolved)"), shown > c.alerts / 2 ? shown - c.alerts / 2 : 0);
    // Close to the budget: one more item would not have fitted.
    EXPECT_GT(relay::Budget::EventBytes(m) + 1500, c.budget);
  }
}

TEST(RenderGroupMessage, HugeTextsAreCutSoTheAlertStillShows) {
  GroupNotification g;
  g.Status = "firing";
  // Escaped, each of these characters takes four bytes, so the group line alone would need 400,000
  // bytes of HTML if it were not cut.
  g.GroupLabels["alertname"] = std::string(100000, '<');
  Alert a;
  a.Status = "firing";
  a.LabelSet["alertname"] = "Big";
  a.LabelSet["pad"] = std::string(70000, 'x');
  // 3-byte characters, so that the cut has to find a character boundary.
  std::string summary;
  for (int i = 0; i < 50000; ++i) summary += "\xE2\x82\xAC";  // U+20AC
  a.Annotations["summary"] = summary;
  g.Alerts.push_back(a);
  relay::Message m = RenderGroupMessage(g, {});
  EXPECT_LE(relay::Budget::EventBytes(m), matrix::kEventBudget);
  EXPECT_EQ(Count(m.html, "<li>"), 1u);
  // The texts are shortened rather than the list: no alert may be reported as left out.
  EXPECT_EQ(m.text.find("more"), std::string::npos);
  // The summary: whole characters up to 1,000 bytes in all, ending in U+2026.
  std::string cut;
  // 332 characters of 3 bytes are 996 bytes, and the ellipsis brings them to 999. A 333rd
  // character would make 1,002, over the limit.
  for (int i = 0; i < 332; ++i) cut += "\xE2\x82\xAC";
  cut += "\xE2\x80\xA6";
  EXPECT_NE(m.text.find(" | " + cut), std::string::npos);
  // 0xE2 is the first byte of both U+20AC and U+2026, so finding it right after the cut text would
  // mean that the summary goes on.
  EXPECT_EQ(m.text.find(" | " + cut + "\xE2"), std::string::npos);
  // The limit covers the name as well as the value: 4 bytes for "pad=", 993 letters and 3 bytes
  // for the ellipsis make exactly 1,000.
  EXPECT_NE(m.text.find("pad=" + std::string(993, 'x') + "\xE2\x80\xA6"), std::string::npos);
}

TEST(GroupForward, KeyRoomResolveAndRender) {
  GroupNotification g = Decode(kSmall);
  relay::Notification n = GroupForward("!room:x", g, 3);
  // The room is preceded by its length, 7 for !room:x. As the room contains a colon itself, the
  // length is what tells where it ends and the group key begins.
  EXPECT_EQ(n.key, "7:!room:x{}:{team=\"a&b\"}");
  EXPECT_EQ(n.room, "!room:x");
  EXPECT_FALSE(n.resolved);
  EXPECT_TRUE(n.roomInKey);
  EXPECT_EQ(n.countedState, g.CountedState());
  EXPECT_EQ(n.logLine, "alert group received ({}:{team=\"a&b\"}) - forwarding to room: !room:x");
  relay::Message m = n.render({});
  EXPECT_EQ(m.html, RenderGroupMessage(g, {}).html);  // the notification owns its copy
  g.Status = "resolved";
  EXPECT_TRUE(GroupForward("!room:x", g, 3).resolved);
}

TEST(GroupForward, RendersWithinTheBudgetItIsHanded) {
  relay::Notification n = GroupForward("!r", Storm(500, 0), 3);
  relay::Message full = n.render({});
  relay::Message half = n.render({matrix::kEventBudget / 2});
  EXPECT_LE(relay::Budget::EventBytes(half), matrix::kEventBudget / 2);
  EXPECT_GT(Count(half.html, "<li>"), 0u);
  // Half the budget should hold roughly half the items; six tenths leaves some slack. If the full
  // message showed 50, the half one would have to show fewer than 30.
  EXPECT_LT(Count(half.html, "<li>"), Count(full.html, "<li>") * 6 / 10);
}

}  // namespace
}  // namespace pelorin::alertgroup

namespace pelorin::alertgroup {
namespace {

GroupNotification FromAlertmanager(Labels labels) {
  GroupNotification g;
  g.Status = "firing";
  // Version 4 without an organisation ID is what the tests below count as coming from
  // Alertmanager; the links built from ExternalURL depend on it.
  g.Version = "4";
  g.ExternalURL = "http://am.example.org:9093/";
  // The name has to be read before the labels are moved into the alert below.
  g.GroupLabels = {{"alertname", labels["alertname"]}};
  Alert a;
  a.Status = "firing";
  a.LabelSet = std::move(labels);
  a.StartsAt = "2026-12-21T06:24:00Z";
  g.Alerts.push_back(a);
  return g;
}

TEST(RenderGroupMessage, AlertmanagerSilenceAndGroupLinks) {
  struct Case {
    const char* name;
    Labels labels;
    std::string filter;  // the percent-encoded matchers of the silence link
  } cases[] = {
      {"plain", {{"alertname", "Down"}, {"job", "node"}}, "%7Balertname%3D%22Down%22%2C%20job%3D%22node%22%7D"},
      {"quotes and backslashes", {{"alertname", "a\"b\\c"}},
       "%7Balertname%3D%22a%5C%22b%5C%5Cc%22%7D"},
      {"commas and braces", {{"alertname", "x"}, {"q", "{a,b}=c"}},
       "%7Balertname%3D%22x%22%2C%20q%3D%22%7Ba%2Cb%7D%3Dc%22%7D"},
      {"non-ASCII", {{"alertname", "caf\xC3\xA9"}}, "%7Balertname%3D%22caf%C3%A9%22%7D"},
      {"hidden names left out", {{"alertname", "x"}, {"__name__", "up"}}, "%7Balertname%3D%22x%22%7D"},
  };
  // Decoded, the plain filter reads {alertname="Down", job="node"}. Quotes and backslashes in a
  // value are first escaped with a backslash and then percent-encoded, so a quote ends up as
  // %5C%22. Non-ASCII text is encoded byte by byte, two escapes for the one accented letter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay::Message m = RenderGroupMessage(FromAlertmanager(c.labels), {});
    // ExternalURL already ends in a slash, and the link must not contain a second one before the
    // #.
    EXPECT_NE(m.html.find("<a href=\"http://am.example.org:9093/#/silences/new?filter=" + c.filter +
                          "\">Silence</a>"),
              std::string::npos)
        << m.html;
    EXPECT_NE(m.html.find("<p>Group: <a href=\"http://am.example.org:9093/#/alerts?filter=%7Balertname"),
              std::string::npos)
        << m.html;
  }
  // Not from Alertmanager (Grafana sends its organisation and version 1), or an unsafe URL: none.
  GroupNotification grafana = FromAlertmanager({{"alertname", "x"}});
  grafana.OrgID = 1;
  grafana.Version = "1";
  // The alert has no URLs of its own, so the absence of any anchor covers both the silence link
  // and the group link.
  EXPECT_EQ(RenderGroupMessage(grafana, {}).html.find("<a href"), std::string::npos);
  GroupNotification unsafe = FromAlertmanager({{"alertname", "x"}});
  unsafe.ExternalURL = "javascript:alert(1)//";
  EXPECT_EQ(RenderGroupMessage(unsafe, {}).html.find("<a href"), std::string::npos);
}

TEST(RenderGroupMessage, HeaderCountsFiringAndTellsTheTimes) {
  GroupNotification g = FromAlertmanager({{"alertname", "Disk"}, {"host", "a"}});
  Alert gone = g.Alerts[0];
  gone.Status = "resolved";
  gone.LabelSet["host"] = "b";
  gone.StartsAt = "2026-12-21T06:00:00Z";
  gone.EndsAt = "2026-12-21T06:14:30Z";
  // Inserting at the front moves the firing alert to index 1, which the second half of the test
  // relies on.
  g.Alerts.insert(g.Alerts.begin(), gone);
  g.ExternalURL.clear();
  RenderOptions o;
  o.Now = *UnixSeconds("2026-12-21T08:29:00Z");
  // The header takes its start from the firing alert, not from the earlier resolved one: 06:24 to
  // 08:29 is 2 h 5 min. The resolved alert ran for 14 min 30 s, and the seconds are dropped.
  relay::Message m = RenderGroupMessage(g, o);
  EXPECT_EQ(m.text,
            "\xF0\x9F\x92\x94 FIRING: 1 \xE2\x80\x94 1 resolved \xE2\x80\x94 since 2026-12-21 06:24 UTC "
            "(2 h 5 min)\nGroup: alertname=Disk\n- Disk: host=a\n- Disk (resolved after 14 min): host=b");
  g.Status = "resolved";
  g.Alerts[1].Status = "resolved";
  g.Alerts[1].EndsAt = "2026-12-21T07:00:00Z";
  // Once everything is resolved, the span runs from the earliest start to the latest end, 06:00 to
  // 07:00. The second alert alone would give 36 min.
  m = RenderGroupMessage(g, o);
  EXPECT_EQ(m.text.substr(0, m.text.find('\n')),
            "\xF0\x9F\x92\x9A RESOLVED (2 alerts) \xE2\x80\x94 fired for 1 h");
}

TEST(RenderGroupMessage, GrafanaTextOnRequest) {
  GroupNotification g = FromAlertmanager({{"alertname", "x"}});
  g.Title = "[FIRING:1] x <Storage>";
  g.Message = "Line one & two\nLine <three>";
  RenderOptions o;
  o.GrafanaText = true;
  relay::Message m = RenderGroupMessage(g, o);
  EXPECT_EQ(m.html, "[FIRING:1] x &lt;Storage&gt;<p>Line one &amp; two<br>Line &lt;three&gt;</p>");
  EXPECT_EQ(m.text, "[FIRING:1] x <Storage>\nLine one & two\nLine <three>");
  g.Message = std::string(200000, '<');  // cut until it fits
  m = RenderGroupMessage(g, o);
  EXPECT_LE(relay::Budget::EventBytes(m), o.Budget);
  // More than 1,000 bytes must survive, so this message is not held to the limit that applies to a
  // single summary.
  EXPECT_GT(m.text.size(), 1000u);
  // GrafanaText is still set here; with both texts empty the option has no effect.
  g.Title.clear();
  g.Message.clear();  // nothing of its own: the usual rendering
  EXPECT_TRUE(RenderGroupMessage(g, o).text.starts_with("\xF0\x9F\x92\x94 FIRING: 1"));
}

}  // namespace
}  // namespace pelorin::alertgroup
