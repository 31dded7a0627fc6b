// Group notifications (Grafana 9 and later, Alertmanager) end to end: requests to the real binary,
// messages at the development homeserver.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const std::string kBrokenHeart = "\xF0\x9F\x92\x94";
const std::string kGreenHeart = "\xF0\x9F\x92\x9A";

int Post(Service& s, const std::string& room, const std::string& body, const std::string& headers = "") {
  auto r = s.Request("POST", "/api/v0/forward?roomId=" + room, body, headers);
  return r ? r->status : -1;
}

// The Grafana fixture as firing or resolved, under another group key when one is given, with
// another notification message when one is given (a notification of its own, not the same one
// sent again).
std::string Group(bool resolved, const std::string& key = "", const std::string& message = "") {
  json g = json::parse(Fixture(resolved ? "grafana-group-resolved.json" : "grafana-group-firing.json"));
  if (!key.empty()) g["groupKey"] = key;
  if (!message.empty()) g["message"] = message;
  return g.dump();
}

TEST(GroupForward, FixturesArriveAsMessages) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  ASSERT_EQ(Post(s, "%21ops%3Aexample.org", Fixture("grafana-group-firing.json")), 200);
  json events = s.Events("!ops:example.org");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "m.room.message");
  const json& c = events[0]["content"];
  EXPECT_EQ(c["msgtype"], "m.text");
  EXPECT_EQ(c["format"], "org.matrix.custom.html");
  // The header says since when the group fires, and for how long by now.
  const std::string body = c["body"];
  const std::string head = kBrokenHeart + " FIRING: 2 \xE2\x80\x94 since 2024-05-06 07:08 UTC (";
  ASSERT_EQ(body.rfind(head, 0), 0u) << body;
  EXPECT_EQ(body.substr(body.find('\n')),
            "\nGroup: alertname=Disk almost full, grafana_folder=Storage\n"
                           "- Disk almost full: grafana_folder=Storage, host=db-2, mount=/var | /var "
                           "on db-2 is 91% full | B=91.235, C=1.000\n"
                           "- Disk almost full: grafana_folder=Storage, host=db-3, mount=/var | Free "
                           "space on /var of db-3 is below 10% | B=93.500, C=1.000");
  const std::string html = c["formatted_body"];
  EXPECT_TRUE(html.starts_with(kBrokenHeart + " <b>FIRING</b>: 2 \xE2\x80\x94 since 2024-05-06 07:08 UTC ("))
      << html;
  EXPECT_NE(html.find("<p>Group: alertname=Disk almost full, grafana_folder=Storage</p>"),
            std::string::npos);  // Grafana's externalURL is no Alertmanager: no group link
  EXPECT_NE(html.find("<li><b><a href=\"https://grafana.example.org/alerting/grafana/d1sk/view?"
                      "orgId=1\">Disk almost full</a></b>"),
            std::string::npos);
  EXPECT_NE(html.find("<a href=\"https://grafana.example.org/d/st0r4ge?orgId=1&amp;viewPanel=4\">"
                      "Panel</a> | <a href=\"https://wiki.example.org/runbooks/disk\">Runbook</a>"),
            std::string::npos);
  EXPECT_NE(html.find("<a href=\"https://grafana.example.org/public/img/attachments/d1sk-db-3.png\">"
                      "Image</a></li></ul>"),
            std::string::npos);

  ASSERT_EQ(Post(s, "!am", Fixture("alertmanager-group-firing.json")), 200);
  json am = s.Events("!am");
  ASSERT_EQ(am.size(), 1u);
  const std::string amBody = am[0]["content"]["body"];
  ASSERT_EQ(amBody.rfind(kBrokenHeart + " FIRING: 1 \xE2\x80\x94 since 2024-05-06 07:10 UTC (", 0), 0u) << amBody;
  EXPECT_EQ(amBody.substr(amBody.find('\n')),
            "\nGroup: alertname=EndpointDown\n- EndpointDown: "
                           "instance=https://shop.example.org/health, job=blackbox, severity=page, "
                           "team=web | https://shop.example.org/health has not answered for 5 minutes");
  // Alertmanager's resolved notification counts as "ok".
  json resolved = json::parse(Fixture("alertmanager-group-firing.json"));
  resolved["status"] = "resolved";
  resolved["alerts"][0]["status"] = "resolved";
  ASSERT_EQ(Post(s, "!am", resolved.dump()), 200);
  am = s.Events("!am");
  ASSERT_EQ(am.size(), 2u);
  EXPECT_TRUE(am[1]["content"]["body"].get<std::string>().starts_with(kGreenHeart + " RESOLVED (1 alert)"));

  EXPECT_EQ(s.Metric("vok_alerts{state=\"alerting\"}"), "2");
  EXPECT_EQ(s.Metric("vok_alerts{state=\"ok\"}"), "1");
  EXPECT_EQ(s.Metric("vok_alerts{state=\"total\"}"), "3");
  EXPECT_EQ(s.Metric("vok_forwards{result=\"success\"}"), "3");
  EXPECT_EQ(s.Interrupt()->status, 0);
  std::string log = s.Log();
  EXPECT_NE(log.find("alert group received ({}/{__grafana_receiver__=\"ops-room\"}:{alertname=\"Disk "
                     "almost full\", grafana_folder=\"Storage\"}) - forwarding to room: "
                     "!ops:example.org\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("alert group received ({}/{team=\"web\"}:{alertname=\"EndpointDown\"}) - "
                     "forwarding to room: !am\n"),
            std::string::npos);
}

// Two groups in room !a, the first one also in room !b: each group keeps one root per room; a
// repeat posts nothing (no reminder is due); a resolve answers the root in the mode, once (the
// same resolve sent again posts nothing), and a later resolve, without an entry, is a RESOLVED
// message that is not filed.
TEST(GroupForward, ResolveModesAnswerThatGroupsRoot) {
  for (std::string mode : {"message", "reply", "reaction", "edit"}) {
    SCOPED_TRACE(mode);
    Service s(Env{{"VOK_RESOLVE_MODE", mode}});
    ASSERT_TRUE(s.WaitReady());
    const std::string other = "{}:{alertname=\"Other\"}";
    ASSERT_EQ(Post(s, "!a", Group(false)), 200);         // !a[0], the root
    ASSERT_EQ(Post(s, "!a", Group(false, other)), 200);  // !a[1], the other group's root
    ASSERT_EQ(Post(s, "!b", Group(false)), 200);         // !b[0]
    ASSERT_EQ(Post(s, "!a", Group(false)), 200);         // a repeat: nothing
    ASSERT_EQ(s.Events("!a").size(), 2u);
    ASSERT_EQ(Post(s, "!a", Group(true)), 200);          // !a[2], the answer on !a[0]
    ASSERT_EQ(Post(s, "!a", Group(true)), 200);          // the same again: answered already
    ASSERT_EQ(s.Events("!a").size(), 3u);
    ASSERT_EQ(Post(s, "!a", Group(true, "", "later")), 200);    // !a[3]: the entry is consumed
    ASSERT_EQ(Post(s, "!a", Group(true, "", "later 2")), 200);  // !a[4]: not filed either
    ASSERT_EQ(Post(s, "!a", Group(true, other)), 200);   // !a[5], the answer on !a[1]
    json a = s.Events("!a");
    json b = s.Events("!b");
    ASSERT_EQ(a.size(), 6u);
    ASSERT_EQ(b.size(), 1u);  // the resolve in !a leaves !b alone
    for (size_t i : {0u, 1u}) {
      EXPECT_EQ(a[i]["type"], "m.room.message");
      EXPECT_EQ(a[i]["content"]["m.mentions"], json::object());  // nobody is meant
    }
    const std::string resolvedStart = kGreenHeart + " RESOLVED (2 alerts)";
    for (size_t at : {3u, 4u}) {  // without an entry: a new message, the resolved rendering
      EXPECT_EQ(a[at]["type"], "m.room.message");
      EXPECT_TRUE(a[at]["content"]["body"].get<std::string>().starts_with(resolvedStart));
      EXPECT_FALSE(a[at]["content"].contains("m.relates_to"));
    }
    for (auto [at, root] : {std::pair<size_t, size_t>{2, 0}, std::pair<size_t, size_t>{5, 1}}) {
      const json& e = a[at];
      if (mode == "message") {
        EXPECT_EQ(e["type"], "m.room.message");
        EXPECT_TRUE(e["content"]["body"].get<std::string>().starts_with(resolvedStart));
        EXPECT_FALSE(e["content"].contains("m.relates_to"));
      } else if (mode == "edit") {
        EXPECT_EQ(e["type"], "m.room.message");
        EXPECT_EQ(e["content"]["m.relates_to"]["rel_type"], "m.replace");
        EXPECT_EQ(e["content"]["m.relates_to"]["event_id"], a[root]["event_id"]) << at;
        EXPECT_TRUE(e["content"]["m.new_content"]["body"].get<std::string>().starts_with(resolvedStart));
        EXPECT_EQ(e["content"]["m.mentions"], json::object());
      } else if (mode == "reaction") {
        EXPECT_EQ(e["type"], "m.reaction");
        EXPECT_EQ(e["content"]["m.relates_to"]["event_id"], a[root]["event_id"]) << at;
        EXPECT_EQ(e["content"]["m.relates_to"]["key"], "\xE2\x9C\x85");
      } else {
        EXPECT_EQ(e["type"], "m.room.message");
        EXPECT_EQ(e["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], a[root]["event_id"]);
        // What resolved, in both bodies, without the variation selector.
        const std::string body = e["content"]["body"];
        EXPECT_TRUE(body.starts_with(kGreenHeart + " RESOLVED: alertname=")) << body;
        EXPECT_NE(body.find(" \xE2\x80\x94 2 alerts"), std::string::npos) << body;
        EXPECT_EQ(body.find("\xEF\xB8\x8F"), std::string::npos);
        EXPECT_NE(e["content"]["formatted_body"].get<std::string>().find("<b>RESOLVED</b>: alertname="),
                  std::string::npos);
        EXPECT_EQ(e["content"]["m.mentions"], json::object());
      }
    }
    // The group in !b still has its entry: its resolve answers !b[0].
    ASSERT_EQ(Post(s, "!b", Group(true)), 200);
    b = s.Events("!b");
    ASSERT_EQ(b.size(), 2u);
    if (mode == "reaction" || mode == "edit") {
      EXPECT_EQ(b[1]["content"]["m.relates_to"]["event_id"], b[0]["event_id"]);
    }
    if (mode == "reply") {
      EXPECT_EQ(b[1]["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], b[0]["event_id"]);
    }
    EXPECT_EQ(s.Metric("vok_alerts{state=\"alerting\"}"), "4");
    EXPECT_EQ(s.Metric("vok_alerts{state=\"ok\"}"), "6");
    s.Interrupt();
  }
}

// The Grafana fixture's group with the hosts given, each firing or resolved.
std::string Hosts(const std::vector<std::pair<std::string, bool>>& hosts) {
  json g = json::parse(Fixture("grafana-group-firing.json"));
  json first = g["alerts"][0];
  g["alerts"] = json::array();
  bool any = false;
  for (const auto& [host, firing] : hosts) {
    json a = first;
    a["labels"]["host"] = host;
    a["fingerprint"] = "fp-" + host;
    a["status"] = firing ? "firing" : "resolved";
    if (host == "db-9") a["labels"]["matrix_mentions"] = "@alice:example.org, @room bogus";
    g["alerts"].push_back(a);
    any = any || firing;
  }
  g["status"] = any ? "firing" : "resolved";
  return g.dump();
}

// The group's life in each mode: two fire (one root), a third joins (the root edited, one "new"
// reply in its thread, with its mentions), one resolves (edited, one "resolved" reply), a repeat
// (one reminder, as VOK_GROUP_REMINDER_SECONDS is 0), then all resolve (the mode's answer on the
// root). The room holds one root.
TEST(GroupForward, OneRootKeptTrueWithRepliesInItsThread) {
  for (std::string mode : {"message", "reply", "reaction", "edit"}) {
    SCOPED_TRACE(mode);
    Service s(Env{{"VOK_RESOLVE_MODE", mode}, {"VOK_GROUP_REMINDER_SECONDS", "0"}});
    ASSERT_TRUE(s.WaitReady());
    ASSERT_EQ(Post(s, "!life", Hosts({{"db-1", true}, {"db-2", true}})), 200);
    ASSERT_EQ(Post(s, "!life", Hosts({{"db-1", true}, {"db-2", true}, {"db-9", true}})), 200);
    ASSERT_EQ(Post(s, "!life", Hosts({{"db-1", false}, {"db-2", true}, {"db-9", true}})), 200);
    ASSERT_EQ(Post(s, "!life", Hosts({{"db-1", false}, {"db-2", true}, {"db-9", true}})), 200);
    ASSERT_EQ(Post(s, "!life", Hosts({{"db-1", false}, {"db-2", false}, {"db-9", false}})), 200);
    json events = s.Events("!life");
    ASSERT_GE(events.size(), 1u);
    const json& root = events[0];
    const std::string rootID = root["event_id"];
    EXPECT_EQ(root["content"]["m.mentions"], json::object());
    std::vector<std::string> kinds;  // what each later event is to the root
    for (size_t i = 1; i < events.size(); ++i) {
      const json& c = events[i]["content"];
      std::string kind = events[i]["type"] == "m.reaction" ? "reaction" : "message";
      if (c.contains("m.relates_to")) {
        const json& rel = c["m.relates_to"];
        if (rel.value("rel_type", "") == "m.replace") kind = "edit";
        if (rel.value("rel_type", "") == "m.thread") kind = "thread";
        if (rel.contains("m.in_reply_to") && rel.value("rel_type", "") != "m.thread") kind = "reply";
        if (events[i]["type"] == "m.reaction") kind = "reaction";
        EXPECT_EQ(rel.contains("event_id") ? rel["event_id"] : rel["m.in_reply_to"]["event_id"],
                  rootID) << i;
      }
      kinds.push_back(kind);
    }
    std::vector<std::string> want = {"edit", "thread", "edit", "thread", "thread"};
    want.push_back(mode == "edit" ? "edit" : mode == "message" ? "message" : mode);
    EXPECT_EQ(kinds, want);
    ASSERT_EQ(events.size(), 7u);
    const json& added = events[2]["content"];
    EXPECT_EQ(added["body"].get<std::string>().rfind("\xF0\x9F\x94\xA5 1 new: Disk almost full (", 0), 0u)
        << added["body"];
    EXPECT_NE(added["body"].get<std::string>().find("host=db-9"), std::string::npos);
    EXPECT_EQ(added["m.mentions"], json({{"user_ids", {"@alice:example.org"}}, {"room", true}}));
    EXPECT_NE(added["formatted_body"].get<std::string>().find(
                  "<a href=\"https://matrix.to/#/@alice:example.org\">@alice:example.org</a>"),
              std::string::npos);
    EXPECT_EQ(added["m.relates_to"]["is_falling_back"], true);
    EXPECT_EQ(events[1]["content"]["m.mentions"], json::object());  // edits notify nobody
    const std::string gone = events[4]["content"]["body"];
    EXPECT_EQ(gone.rfind("\xE2\x9C\x85 1 resolved: Disk almost full (", 0), 0u) << gone;
    EXPECT_NE(gone.find("host=db-1"), std::string::npos);
    EXPECT_EQ(events[4]["content"]["m.mentions"], json::object());
    // Each thread reply's fallback answers the thread's latest event: the root, then the last
    // reply before it; the homeserver lists the three in the root's thread.
    EXPECT_EQ(added["m.relates_to"]["m.in_reply_to"]["event_id"], rootID);
    EXPECT_EQ(events[4]["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], events[2]["event_id"]);
    EXPECT_EQ(events[5]["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], events[4]["event_id"]);
    for (size_t at : {4u, 5u}) EXPECT_EQ(events[at]["content"]["m.relates_to"]["is_falling_back"], true);
    MatrixUser bot = s.homeserver().Login("pelorin", "pelorin-dev-password");
    Reply listed = s.homeserver().Call(
        "GET", "/_matrix/client/v1/rooms/!life/relations/" + rootID + "/m.thread", bot.access_token);
    ASSERT_EQ(listed.status, 200) << listed.body;
    ASSERT_EQ(listed.body["chunk"].size(), 3u) << listed.body;
    const std::string reminder = events[5]["content"]["body"];
    EXPECT_EQ(reminder.rfind("\xF0\x9F\x94\x81 still firing: 2 alerts since 2024-05-06 07:08 UTC", 0), 0u)
        << reminder;
    s.Interrupt();
    EXPECT_NE(s.Log().find("ignoring matrix_mentions entry that is neither a user ID nor @room: bogus\n"),
              std::string::npos);
  }
}

// With the SQLite store the lifecycle goes on across restarts, on the same root: every step
// below runs in a pelorin started afresh on the same file.
TEST(GroupForward, LifecycleGoesOnAcrossRestarts) {
  char dir[] = "/tmp/pelorin-group-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string db = std::string(dir) + "/state.db";
  DevHomeserver hs;
  const std::vector<std::string> steps = {
      Hosts({{"db-1", true}, {"db-2", true}}),
      Hosts({{"db-1", true}, {"db-2", true}, {"db-3", true}}),
      Hosts({{"db-1", false}, {"db-2", true}, {"db-3", true}}),
      Hosts({{"db-1", false}, {"db-2", false}, {"db-3", false}}),
  };
  for (const std::string& body : steps) {
    Service s(hs, {{"VOK_STATE_URL", db}, {"VOK_RESOLVE_MODE", "edit"}});
    ASSERT_TRUE(s.WaitReady());
    ASSERT_EQ(Post(s, "!restart", body), 200);
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
  Service last(hs, {{"VOK_STATE_URL", db}});
  ASSERT_TRUE(last.WaitReady());
  json events = last.Events("!restart");
  ASSERT_EQ(events.size(), 6u);  // root; edit, new; edit, resolved; the resolving edit
  const std::string root = events[0]["event_id"];
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["content"]["m.relates_to"]["event_id"], root) << i;
  }
  EXPECT_EQ(events[2]["content"]["m.relates_to"]["rel_type"], "m.thread");
  EXPECT_EQ(events[4]["content"]["m.relates_to"]["rel_type"], "m.thread");
  // The thread's latest reply was filed with the entry: the second reply answers the first.
  EXPECT_EQ(events[2]["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], root);
  EXPECT_EQ(events[4]["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], events[2]["event_id"]);
  EXPECT_TRUE(events[5]["content"]["m.new_content"]["body"].get<std::string>().starts_with(
      kGreenHeart + " RESOLVED"));
  last.Interrupt();
  std::filesystem::remove_all(dir);
}

// Eight first notifications of one new group at once, while the homeserver takes 100 ms per
// post: one root, and every other event (edits, thread replies) relates to it.
TEST(GroupForward, ConcurrentFirstNotificationsPostOneRoot) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  s.homeserver().Script({{"method", "PUT"}, {"path", "/_matrix/client/"}, {"delay_ms", 100}, {"times", -1}});
  constexpr int kAtOnce = 8;
  std::vector<int> statuses(kAtOnce, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kAtOnce; ++i) {
    senders.emplace_back([&, i] {  // each one a different set of firing hosts of the group
      std::vector<std::pair<std::string, bool>> hosts = {{"db-1", true}};
      hosts.push_back({"db-" + std::to_string(10 + i), true});
      statuses[static_cast<size_t>(i)] = Post(s, "!race", Hosts(hosts));
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(statuses, std::vector<int>(kAtOnce, 200));
  json events = s.Events("!race");
  ASSERT_GE(events.size(), 1u);
  size_t roots = 0;
  for (const json& e : events) if (!e["content"].contains("m.relates_to")) ++roots;
  EXPECT_EQ(roots, 1u) << events.dump(1);
  const std::string root = events[0]["event_id"];
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["content"]["m.relates_to"]["event_id"], root) << i;
  }
  EXPECT_GT(events.size(), 1u);  // the later ones edited it
  EXPECT_EQ(s.Interrupt()->status, 0);
}

// With VOK_GROUP_TEXT=grafana the root shows the notification's own title as its header and its
// message as its body, escaped, with its line breaks; the resolving edit shows the resolved
// notification's own texts. Grafana's fixture as sent, and one whose texts carry markup.
TEST(GroupForward, GrafanaTextShowsTheNotificationsTitleAndMessage) {
  struct Case {
    std::string name, title, message, wantHtml;
  };
  const std::vector<Case> cases = {
      {"as Grafana sends it", "", "",
       "[FIRING:2] Disk almost full Storage (/var)<p>**Firing**<br><br>Value: B=91.23456, C=1<br>"
       "Labels:<br> - alertname = Disk almost full<br> - host = db-2<br></p>"},
      {"markup in both", "<b>Disk</b> & \"full\" 'now' +1",
       "line 1 <script>x</script>\n\nline 3 \xC3\xA9 &amp;",
       "&lt;b&gt;Disk&lt;/b&gt; &amp; &#34;full&#34; &#39;now&#39; &#43;1<p>line 1 "
       "&lt;script&gt;x&lt;/script&gt;<br><br>line 3 \xC3\xA9 &amp;amp;</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(Env{{"VOK_GROUP_TEXT", "grafana"}, {"VOK_RESOLVE_MODE", "edit"}});
    ASSERT_TRUE(s.WaitReady());
    json firing = json::parse(Fixture("grafana-group-firing.json"));
    if (!c.title.empty()) firing["title"] = c.title;
    if (!c.message.empty()) firing["message"] = c.message;
    ASSERT_EQ(Post(s, "!own", firing.dump()), 200);
    ASSERT_EQ(Post(s, "!own", Group(true)), 200);
    json events = s.Events("!own");
    ASSERT_EQ(events.size(), 2u);
    const json& root = events[0]["content"];
    EXPECT_EQ(root["body"], firing["title"].get<std::string>() + "\n" + firing["message"].get<std::string>());
    EXPECT_EQ(root["formatted_body"], c.wantHtml);
    EXPECT_EQ(root["m.mentions"], json::object());
    const json& edit = events[1]["content"];
    EXPECT_EQ(edit["m.relates_to"]["event_id"], events[0]["event_id"]);
    EXPECT_EQ(edit["m.new_content"]["body"],
              "[RESOLVED] Disk almost full Storage (/var)\n**Resolved**\n\nLabels:\n - alertname = Disk almost full\n");
    EXPECT_EQ(edit["m.new_content"]["formatted_body"],
              "[RESOLVED] Disk almost full Storage (/var)<p>**Resolved**<br><br>Labels:<br> - alertname = "
              "Disk almost full<br></p>");
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
}

TEST(GroupForward, LegacyAndGroupKeysStayApart) {
  Service s(Env{{"VOK_RESOLVE_MODE", "reaction"}});
  ASSERT_TRUE(s.WaitReady());
  // A legacy rule and a group whose key reads like a legacy key, in one room.
  ASSERT_EQ(Post(s, "!r", R"({"state":"alerting","ruleName":"r","orgId":1,"ruleId":7})"), 200);
  ASSERT_EQ(Post(s, "!r", Group(false, "1.0.0.7")), 200);
  ASSERT_EQ(Post(s, "!r", R"({"state":"ok","ruleName":"r","orgId":1,"ruleId":7})"), 200);
  ASSERT_EQ(Post(s, "!r", Group(true, "1.0.0.7")), 200);
  json r = s.Events("!r");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2]["content"]["m.relates_to"]["event_id"], r[0]["event_id"]);
  EXPECT_EQ(r[3]["content"]["m.relates_to"]["event_id"], r[1]["event_id"]);
  s.Interrupt();
}

std::string StormBody(bool resolved) {
  json g = json::parse(Fixture("alertmanager-group-firing.json"));
  g["groupKey"] = "{}:{alertname=\"NodeDown\"}";
  g["status"] = resolved ? "resolved" : "firing";
  json alerts = json::array();
  for (int i = 0; i < 500; ++i) {
    std::string n = std::to_string(i);
    alerts.push_back({{"status", g["status"]},
                      {"labels", {{"alertname", "NodeDown"}, {"instance", "node-" + n + ".example.org:9100"},
                                  {"job", "node"}, {"severity", "page"}}},
                      {"annotations", {{"summary", "node-" + n + " has been <unreachable> for 5 minutes & more"},
                                       {"runbook_url", "https://wiki.example.org/runbooks/node-down?n=" + n}}},
                      {"startsAt", "2024-05-06T07:10:00Z"},
                      {"endsAt", resolved ? "2024-05-06T08:10:00Z" : "0001-01-01T00:00:00Z"},
                      {"generatorURL", "http://prometheus.example.org:9090/graph?g0.expr=up%7Binstance%3D%22node-" +
                                           n + "%22%7D+%3D%3D+0&g0.tab=1"},
                      {"fingerprint", "f" + n}});
  }
  g["alerts"] = alerts;
  return g.dump();
}

TEST(GroupForward, StormOf500AlertsArrivesAsOneEventUnderTheLimit) {
  // The resolve quotes the whole message in mode reply, and carries it twice in mode edit.
  for (std::string mode : {"reply", "edit"}) {
    SCOPED_TRACE(mode);
    Service s(Env{{"VOK_RESOLVE_MODE", mode}});
    ASSERT_TRUE(s.WaitReady());
    const std::string firing = StormBody(false);
    ASSERT_GT(firing.size(), 200000u);
    ASSERT_EQ(Post(s, "!storm", firing), 200);
    ASSERT_EQ(Post(s, "!storm", StormBody(true)), 200);
    json events = s.Events("!storm");
    ASSERT_GE(events.size(), 1u);
    const json& content = events[0]["content"];
    const std::string body = content["body"], html = content["formatted_body"];
    size_t shown = Count(body, "\n- ");
    EXPECT_EQ(Count(html, "<li>"), shown);
    EXPECT_GT(shown, 20u);
    EXPECT_LT(shown, 500u);
    EXPECT_TRUE(body.starts_with(kBrokenHeart + " FIRING: 500 \xE2\x80\x94 since 2024-05-06 07:10 UTC ("));
    EXPECT_TRUE(body.ends_with("\nand " + std::to_string(500 - shown) + " more")) << body;
    EXPECT_TRUE(html.ends_with("</ul><p>and " + std::to_string(500 - shown) + " more</p>"));
    // The events' content as pelorin sent it stays under the 48,000 bytes the rendering aims
    // for (room for encryption), well under the 65,536 of a whole event (which the homeserver
    // checks, answering 413).
    std::vector<std::string> sent;
    for (const json& r : s.homeserver().Requests()) {
      if (r["method"] == "PUT") sent.push_back(r["body"]);
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_LT(sent[0].size(), 48000u);
    EXPECT_GT(sent[0].size(), 43000u);  // and the alerts fill it
    EXPECT_LT(sent[1].size(), 48000u);
    json resolve = json::parse(sent[1]);
    if (mode == "reply") {
      EXPECT_EQ(resolve["m.relates_to"]["m.in_reply_to"]["event_id"], events[0]["event_id"]);
    } else {
      EXPECT_EQ(resolve["m.relates_to"]["rel_type"], "m.replace");
      EXPECT_EQ(resolve["m.relates_to"]["event_id"], events[0]["event_id"]);
      const std::string edited = resolve["m.new_content"]["body"];
      EXPECT_TRUE(edited.starts_with(kGreenHeart + " RESOLVED (500 alerts) \xE2\x80\x94 fired for 1 h\n"));
      EXPECT_NE(edited.find(" more"), std::string::npos);
    }
    std::cout << "[ measured ] mode " << mode << ", 500 alerts: request " << firing.size()
              << " bytes; message content " << sent[0].size() << " bytes with " << shown
              << " alerts shown; resolve content " << sent[1].size() << " bytes\n";
    s.Interrupt();
  }
}

TEST(GroupForward, EscapingAndLinks) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  json g = json::parse(Fixture("alertmanager-group-firing.json"));
  g["groupLabels"] = {{"alertname", "<img src=x onerror=alert(1)>"}};
  json& a = g["alerts"][0];
  a["labels"] = {{"alertname", "<img src=x onerror=alert(1)>"}, {"team", "R&D \"core\""}};
  a["annotations"] = {{"summary", "Tom & 'Jerry' <script>alert(2)</script>"},
                      {"runbook_url", "jAvAsCrIpT:alert(3)"}};
  a["generatorURL"] = "javascript:alert(document.cookie)";
  a["silenceURL"] = "JAVASCRIPT:alert(4)";
  a["dashboardURL"] = "https://grafana.example.org/d/x?a=1&b=<2>";
  ASSERT_EQ(Post(s, "!esc", g.dump()), 200);
  json events = s.Events("!esc");
  ASSERT_EQ(events.size(), 1u);
  const std::string html = events[0]["content"]["formatted_body"];
  const std::string text = events[0]["content"]["body"];
  std::string lower = html;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("javascript"), std::string::npos) << html;
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // Only the dashboard link and the group's link into Alertmanager, its matchers encoded.
  EXPECT_EQ(Count(html, "<a href="), 2u) << html;
  EXPECT_NE(html.find("<p>Group: <a href=\"http://alertmanager.example.org:9093/#/alerts?filter="
                      "%7Balertname%3D%22%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%7D\">"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<a href=\"https://grafana.example.org/d/x?a=1&amp;b=%3c2%3e\">Dashboard</a>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<li><b>&lt;img src=x onerror=alert(1)&gt;</b>: team=R&amp;D &#34;core&#34;"
                      "<br>Tom &amp; &#39;Jerry&#39; &lt;script&gt;alert(2)&lt;/script&gt;<br>"),
            std::string::npos)
      << html;
  EXPECT_EQ(text.substr(text.find('\n')), "\nGroup: alertname=<img src=x onerror=alert(1)>\n"
                                 "- <img src=x onerror=alert(1)>: team=R&D \"core\" | Tom & 'Jerry' "
                                 "<script>alert(2)</script>");
  s.Interrupt();
}

TEST(GroupForward, MalformedBodiesAnswer400AndTheServiceGoesOn) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  const std::string ok = R"("status":"firing","groupKey":"k")";
  struct Case {
    std::string body;
    std::string log;
  } cases[] = {
      {R"({"alerts":[],"groupKey":"k"})", "group notification: member \"status\" is missing\n"},
      {R"({"alerts":[],"status":"firing"})", "group notification: member \"groupKey\" is missing\n"},
      {R"({"alerts":[],"status":"pending","groupKey":"k"})",
       "group notification: status is neither \"firing\" nor \"resolved\"\n"},
      {R"({"alerts":["x"],)" + ok + "}",
       "group notification: cannot decode string into alert field \"alerts[0]\"\n"},
      {R"({"alerts":[{"labels":{"alertname":["A"]}}],)" + ok + "}",
       "group notification: cannot decode array into text field \"alerts[0].labels value\"\n"},
      {R"({"alerts":[{"values":{"B":null}}],)" + ok + "}",
       "group notification: cannot decode null into number field \"alerts[0].values value\"\n"},
      {R"({"alerts":[],"truncatedAlerts":"many",)" + ok + "}",
       "group notification: cannot decode string into integer field \"truncatedAlerts\"\n"},
      {R"({"alerts":[],"status":{"x\ny":1},"groupKey":"k"})",
       "group notification: cannot decode object into text field \"status\"\n"},
      {R"({"alerts":[{"status":"firing",)", "json: unexpected end of input"},
      {R"({"alerts":[]]})", "json: invalid character ']'"},
      {"{\"alerts\":[" + std::string(600, '[') + std::string(600, ']') + "]," + ok + "}",
       "json: nesting deeper than 512 levels\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = s.Request("POST", "/api/v0/forward?roomId=!m", c.body);
    ASSERT_TRUE(r);
    // A group body that cannot be decoded: 400 with the reason (the sender would only fail
    // again); one that is not JSON is no group notification, and stays a 500.
    const bool json_error = c.log.rfind("json: ", 0) == 0;
    EXPECT_EQ(r->status, json_error ? 500 : 400);
    if (!json_error) {
      EXPECT_EQ(r->body, c.log);
    }
    EXPECT_TRUE(s.process().WaitForErr(c.log)) << s.Log();
  }
  // Bodies without an "alerts" array are legacy alerts, decoded as before.
  EXPECT_EQ(Post(s, "!m", R"({"status":"firing","groupKey":"k"})"), 200);
  EXPECT_EQ(Post(s, "!m", R"({"alerts":null,"state":"alerting"})"), 200);
  EXPECT_EQ(Post(s, "!m", R"({"alerts":{},"state":"alerting","ruleId":"7"})"), 500);
  EXPECT_TRUE(s.process().WaitForErr("json: cannot decode string into integer field \"ruleId\"\n"));
  // The service is unharmed: a valid notification goes through; its key is logged escaped.
  EXPECT_EQ(Post(s, "!m", Group(false, "g\nforged line")), 200);
  json events = s.Events("!m");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0]["content"]["body"].get<std::string>().find("UNKNOWN"), std::string::npos);
  EXPECT_NE(events[2]["content"]["body"].get<std::string>().find("FIRING: 2"), std::string::npos);
  const size_t failed = std::size(cases) + 1;
  EXPECT_EQ(s.Metric("vok_forwards{result=\"error\"}"), std::to_string(failed));
  EXPECT_EQ(s.Metric("vok_forwards{result=\"success\"}"), "3");
  // Failed decodings count no state; the two legacy alerts count as "other" and "alerting".
  EXPECT_EQ(s.Metric("vok_alerts{state=\"alerting\"}"), "2");
  EXPECT_EQ(s.Metric("vok_alerts{state=\"other\"}"), "1");
  EXPECT_EQ(s.Interrupt()->status, 0);
  const std::string log = s.Log();
  EXPECT_NE(log.find("alert group received (g\\nforged line) - forwarding to room: !m\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\nforged"), std::string::npos);
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Sign(const std::string& secret, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &size);
  return Hex(mac, size);
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a group notification's sender is told: 400 for a request without a room, 502 for a
// homeserver's refusal (with its errcode), 503 with Retry-After for a 429 that outlasts the
// resend budget, 500 for a homeserver's 5xx; legacy alerts keep their bare 500.
TEST(GroupForward, AnswersSayWhatHappened) {
  Service s(Env{{"VOK_MATRIX_RETRY_SECONDS", "1"}});
  ASSERT_TRUE(s.WaitReady());
  auto r = s.Request("POST", "/api/v0/forward", Group(false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "url param 'roomId' is missing\n");
  r = s.Request("POST", "/api/v0/forward", R"({"state":"alerting"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  const std::string send = "/_matrix/client/r0/rooms/";  // the prefix of every event post
  struct Case {
    const char* name;
    json rule;
    int status;
    std::string body_start, retry_after;
  } cases[] = {
      {"403", {{"status", 403}, {"body", R"({"errcode":"M_FORBIDDEN","error":"not in room"})"}}, 502,
       "failed to PUT /_matrix/client/r0/rooms/!x/send/m.room.message/", ""},
      {"429 past the budget",
       {{"status", 429}, {"body", R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":5500})"}}, 503,
       "failed to PUT", "6"},
      {"500", {{"status", 500}, {"body", R"({"errcode":"M_UNKNOWN","error":"oops"})"}}, 500,
       "failed to PUT", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.homeserver().Reset();
    c.rule["method"] = "PUT";
    c.rule["path"] = send;
    c.rule["times"] = 1;
    s.homeserver().Script(c.rule);
    r = s.Request("POST", "/api/v0/forward?roomId=!x", Group(false, c.name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.rfind(c.body_start, 0), 0u) << r->body;
    EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), 1);
    EXPECT_EQ(r->headers.count("retry-after") ? r->headers["retry-after"] : "", c.retry_after);
  }
  s.Interrupt();
}

TEST(GroupForward, SignatureWithoutTimestamp) {
  const std::string secret = "hmac-s3cret-for-tests";
  Service s(Env{{"VOK_WEBHOOK_HMAC_SECRET", secret}, {"VOK_LOG_PAYLOAD", "1"}});
  ASSERT_TRUE(s.WaitReady());
  const std::string body = Group(false);
  const std::string legacy = R"({"state":"alerting","ruleName":"r","orgId":1,"ruleId":7})";
  struct Case {
    const char* name;
    std::string body, headers;
    int status;
  } cases[] = {
      {"current name", body, "X-Grafana-Alerting-Signature: " + Sign(secret, body) + "\r\n", 200},
      {"earlier name", body, "X-Grafana-Alert-Signature: " + Sign(secret, body) + "\r\n", 200},
      {"legacy body", legacy, "X-Grafana-Alerting-Signature: " + Sign(secret, legacy) + "\r\n", 200},
      {"wrong secret", body, "X-Grafana-Alerting-Signature: " + Sign(secret + "x", body) + "\r\n", 401},
      {"other body", body, "X-Grafana-Alerting-Signature: " + Sign(secret, legacy) + "\r\n", 401},
      {"no signature", body, "", 401},
      {"basic auth instead", body, "Authorization: Basic Z3JhZmFuYTpobWFjLXMzY3JldC1mb3ItdGVzdHM=\r\n", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Request("POST", "/api/v0/forward?roomId=!h", c.body, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r->headers["www-authenticate"], "Basic realm=\"pelorin\"");
      EXPECT_EQ(r->body, "");
    }
  }
  EXPECT_EQ(s.Events("!h").size(), 2u);  // the group's root (its repeat posts nothing), the legacy alert
  EXPECT_EQ(s.Metric("vok_forwards{result=\"error\"}"), "4");
  EXPECT_EQ(s.Metric("vok_alerts{state=\"alerting\"}"), "3");
  s.Interrupt();
  const std::string log = s.Log();
  EXPECT_EQ(Count(log, "unauthorized request\n"), 4u);
  // Refused requests are not dumped; the secret appears nowhere.
  EXPECT_EQ(Count(log, "request received at URL"), 3u);
  EXPECT_EQ(s.process().Out().find(secret), std::string::npos);
  EXPECT_EQ(s.process().Err().find(secret), std::string::npos);
}

TEST(GroupForward, SignatureWithTimestampAndWebhookSecret) {
  const std::string secret = "hmac-s3cret-for-tests";
  Service s(Env{{"VOK_WEBHOOK_HMAC_SECRET", secret},
                {"VOK_WEBHOOK_HMAC_HEADER", "X-Pelorin-Signature"},
                {"VOK_WEBHOOK_HMAC_TIMESTAMP_HEADER", "X-Pelorin-Timestamp"},
                {"VOK_WEBHOOK_SECRET", "basic-secret"}});
  ASSERT_TRUE(s.WaitReady());
  const std::string body = Group(false);
  const std::string basic = "Authorization: Bearer basic-secret\r\n";
  auto headers = [&](int64_t time, const std::string& signed_text, const std::string& name = "X-Pelorin-Signature") {
    return name + ": " + Sign(secret, signed_text) + "\r\nX-Pelorin-Timestamp: " + std::to_string(time) + "\r\n";
  };
  const int64_t now = Now();
  const std::string fresh = std::to_string(now);
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {"fresh and both checks", basic + headers(now, fresh + ":" + body), 200},
      {"a minute old", basic + headers(now - 60, std::to_string(now - 60) + ":" + body), 200},
      {"stale", basic + headers(now - 1000, std::to_string(now - 1000) + ":" + body), 401},
      {"from the future", basic + headers(now + 1000, std::to_string(now + 1000) + ":" + body), 401},
      {"time not signed", basic + headers(now, body), 401},
      {"time not a number", basic + "X-Pelorin-Signature: " + Sign(secret, "soon:" + body) +
                                "\r\nX-Pelorin-Timestamp: soon\r\n", 401},
      {"no time", basic + "X-Pelorin-Signature: " + Sign(secret, body) + "\r\n", 401},
      {"default header name", basic + headers(now, fresh + ":" + body, "X-Grafana-Alerting-Signature"), 401},
      {"signature without the webhook secret", headers(now, fresh + ":" + body), 401},
      {"webhook secret without signature", basic, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Request("POST", "/api/v0/forward?roomId=!t", body, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  EXPECT_EQ(s.Events("!t").size(), 1u);  // the group's root; its repeat posts nothing
  EXPECT_EQ(s.Metric("vok_forwards{result=\"error\"}"), "8");
  s.Interrupt();
  EXPECT_EQ(Count(s.Log(), "unauthorized request\n"), 8u);
}

}  // namespace
}  // namespace pelorin::testing
