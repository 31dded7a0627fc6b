#include "formats/alertgroup/lifecycle.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace pelorin::alertgroup {
namespace {

Alert A(const std::string& host, bool firing, const std::string& fingerprint = "") {
  Alert a;
  a.Status = firing ? "firing" : "resolved";
  a.LabelSet = {{"alertname", "Disk"}, {"host", host}};
  a.Fingerprint = fingerprint.empty() ? "" : fingerprint;
  a.StartsAt = "2026-12-21T06:" + std::string(host == "a" ? "00" : "30") + ":00Z";
  return a;
}

GroupNotification G(std::vector<Alert> alerts) {
  GroupNotification g;
  g.Alerts = std::move(alerts);
  g.GroupLabels = {{"alertname", "Disk"}};
  bool firing = false;
  for (const Alert& a : g.Alerts) firing = firing || a.Status == "firing";
  g.Status = firing ? "firing" : "resolved";
  return g;
}

// The titles of the marks, each as often as it repeats.
std::string Titles(const std::vector<const Mark*>& alerts) {
  std::string out;
  for (const Mark* a : alerts) {
    for (uint64_t r = 0; r < a->repeats; ++r) out += (out.empty() ? "" : ",") + std::string(a->title());
  }
  return out;
}

std::string Hosts(const std::string& hosts) {
  std::string out;
  for (char h : hosts) {
    if (h != ',') out += std::string(out.empty() ? "" : ",") + "Disk (host=" + h + ")";
  }
  return out;
}

TEST(Lifecycle, Diff) {
  struct Case {
    const char* name;
    std::vector<Alert> filed, now;
    std::string fired, resolved;
    bool repeat;
  } cases[] = {
      {"new", {A("a", true)}, {A("a", true), A("b", true)}, "b", "", false},
      {"resolved", {A("a", true), A("b", true)}, {A("a", true), A("b", false)}, "", "b", false},
      {"repeat", {A("a", true), A("b", true)}, {A("b", true), A("a", true)}, "", "", true},
      {"re-fire after resolve", {A("a", true), A("b", false)}, {A("a", true), A("b", true)}, "b", "",
       false},
      {"gone from the notification", {A("a", true), A("b", true)}, {A("a", true)}, "", "", false},
      {"both at once", {A("a", true)}, {A("a", false), A("b", true)}, "b", "a", false},
      {"fingerprint decides, not labels", {A("a", true, "f1")}, {A("a", true, "f2")}, "a", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupNotification now = G(c.now);
    std::optional<Snapshot> filed = DecodeSnapshot(EncodeSnapshot(TakeSnapshot(G(c.filed), 5)));
    ASSERT_TRUE(filed);
    MarkList made;
    Change d = Diff(filed, now.Marks(made));
    EXPECT_EQ(Titles(d.fired), Hosts(c.fired));
    EXPECT_EQ(Titles(d.resolved), Hosts(c.resolved));
    EXPECT_EQ(d.repeat, c.repeat);
  }
  // Without a snapshot (an entry of a version before the lifecycle): a repeat, nothing new.
  MarkList made;
  Change d = Diff(std::nullopt, G({A("a", true)}).Marks(made));
  EXPECT_TRUE(d.repeat);
  EXPECT_TRUE(d.fired.empty());
}

TEST(Lifecycle, SnapshotReadsBackAndRefusesOtherTexts) {
  GroupNotification g = G({A("a", true, "f\"1\n"), A("b", false)});
  std::optional<Snapshot> s = DecodeSnapshot(EncodeSnapshot(TakeSnapshot(g, 1767225600)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->last, 1767225600);
  ASSERT_EQ(s->alerts.size(), 2u);
  EXPECT_EQ(s->alerts[0].id, "f\"1\n");
  EXPECT_TRUE(s->alerts[0].firing);
  EXPECT_EQ(s->alerts[1].id, AlertID(g.Alerts[1]));
  EXPECT_FALSE(s->alerts[1].firing);
  for (const char* bad : {"", "{", "[]", R"({"v":2,"last":1,"alerts":[]})",
                          R"({"v":1,"last":"1","alerts":[]})", R"({"v":1,"last":1,"alerts":[[1,true,""]]})"}) {
    EXPECT_FALSE(DecodeSnapshot(bad)) << bad;
  }
  // Read as a lookup of the last member of each name reads it: earlier ones are not held to
  // their form.
  struct Odd {
    const char* text;
    size_t alerts;  // entries read; 99: refused
  } odd[] = {
      {R"({"v":"1","last":1,"alerts":[]})", 0},
      {R"({"alerts":[7],"v":1,"last":1,"alerts":[["a",true,""],["b",false,"t"]]})", 2},
      {R"({"v":1,"last":1,"alerts":[["a",true,""]],"alerts":[["a",true]]})", 99},
      {R"({"v":1,"last":1,"alerts":[],"thread":1,"thread":"$t"})", 0},
      {R"({"v":1,"last":1,"alerts":[["a",true,"",1]]})", 99},
      {R"({"v":1,"last":1,"alerts":[],"x":[{"v":2}]} )", 0},
      {R"({"v":1,"last":1,"alerts":[]} x)", 99},
  };
  for (const Odd& c : odd) {
    std::optional<Snapshot> read = DecodeSnapshot(c.text);
    EXPECT_EQ(read ? read->alerts.size() : 99u, c.alerts) << c.text;
  }
  // Label sets that differ only in how their texts would be joined stay apart.
  Alert x, y;
  x.LabelSet = {{"a", "b,c=d"}};
  y.LabelSet = {{"a", "b"}, {"c", "d"}};
  EXPECT_NE(AlertID(x), AlertID(y));
}

// The thread's latest reply is kept with the snapshot and carried over by updates; a snapshot
// filed without one reads as one whose thread holds only the root.
TEST(Lifecycle, SnapshotKeepsTheThreadsLatestReply) {
  const std::string plain = EncodeSnapshot(TakeSnapshot(G({A("a", true)}), 1000));
  ASSERT_TRUE(DecodeSnapshot(plain));
  EXPECT_EQ(DecodeSnapshot(plain)->thread, "");
  EXPECT_EQ(plain.find("thread"), std::string::npos);  // as entries filed before it read
  const std::string kept = WithLatestInThread(plain, "$r\"1");
  ASSERT_TRUE(DecodeSnapshot(kept));
  EXPECT_EQ(DecodeSnapshot(kept)->thread, "$r\"1");
  EXPECT_EQ(DecodeSnapshot(kept)->alerts.size(), 1u);
  EXPECT_EQ(WithLatestInThread("{", "$x"), "{");  // unreadable: left as it is
  EXPECT_FALSE(DecodeSnapshot(R"({"v":1,"last":1,"alerts":[],"thread":7})"));
  GroupOptions o;
  // A change (b fires) and none (a repeat without a reminder due): both keep the latest reply.
  for (const GroupNotification& now : {G({A("a", true), A("b", true)}), G({A("a", true)})}) {
    relay::Update u = GroupUpdate(now, kept, 1010, o);
    EXPECT_EQ(u.latestInThread, "$r\"1");
    ASSERT_TRUE(DecodeSnapshot(u.state));
    EXPECT_EQ(DecodeSnapshot(u.state)->thread, "$r\"1");
  }
  EXPECT_EQ(GroupUpdate(G({A("a", true), A("b", true)}), plain, 1010, o).latestInThread, "");
  EXPECT_EQ(GroupUpdate(G({A("a", true)}), "", 1010, o).latestInThread, "");
}

// An alert of many labels: its identity text is long.
Alert Wide(const std::string& host, bool firing) {
  Alert a = A(host, firing);
  for (int l = 0; l < 300; ++l) a.LabelSet["l" + std::to_string(l)] = "v";
  return a;
}

// The identity as builds before the short form filed it: every label quoted, however long.
std::string LongID(const Alert& a) {
  std::string id = "labels:";
  for (const auto& [name, value] : a.LabelSet) {
    json::AppendString(id, name);
    json::AppendString(id, value);
  }
  return id;
}

// A long identity is kept as a digest of fixed size; a snapshot filed with long identities reads
// them so, and still meets the alerts it filed: nothing new or resolved.
TEST(Lifecycle, LongIdentitiesAreKeptShortAndFiledOnesStillMeetTheirAlerts) {
  const Alert a = Wide("a", true), b = Wide("b", true);
  ASSERT_GT(LongID(a).size(), 2500u);
  const std::string id = AlertID(a);
  EXPECT_EQ(id.size(), 39u);
  EXPECT_TRUE(id.starts_with("sha256:")) << id;
  EXPECT_NE(AlertID(b), id);
  std::string again = id;
  ShortAlertID(again);
  EXPECT_EQ(again, id);  // short already
  std::string filedLong = LongID(a);
  ShortAlertID(filedLong);
  EXPECT_EQ(filedLong, id);
  // Short ones as they were: the labels quoted, a fingerprint of up to 64 bytes.
  EXPECT_EQ(AlertID(A("a", true)), R"(labels:"alertname""Disk""host""a")");
  EXPECT_EQ(AlertID(A("a", true, std::string(64, 'f'))), std::string(64, 'f'));
  EXPECT_EQ(AlertID(A("a", true, std::string(65, 'f'))).size(), 39u);

  Snapshot old;
  old.last = 1000;
  old.alerts = {{LongID(a), true, a.StartsAt}, {LongID(b), true, b.StartsAt}};
  const std::string filed = EncodeSnapshot(old);
  ASSERT_GT(filed.size(), 6000u);
  GroupOptions o;
  struct Case {
    const char* name;
    std::vector<Alert> now;
    std::string fired, resolved;
    bool repeat;
  } cases[] = {
      {"the same alerts", {b, a}, "", "", true},
      {"one resolves", {a, Wide("b", false)}, "", "b", false},
      {"one more", {a, b, Wide("c", true)}, "c", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupNotification now = G(c.now);
    MarkList made;
    Change d = Diff(DecodeSnapshot(filed), now.Marks(made));
    auto hosts = [](const std::vector<const Mark*>& marks) {
      std::string out;
      for (const Mark* m : marks) out += m->title().substr(11, 1);  // "Disk (host=<h>, ..."
      return out;
    };
    EXPECT_EQ(hosts(d.fired), c.fired);
    EXPECT_EQ(hosts(d.resolved), c.resolved);
    EXPECT_EQ(d.repeat, c.repeat);
    // The update posts the same, and files the short form.
    relay::Update u = GroupUpdate(now, filed, 1010, o);
    EXPECT_EQ(u.thread.size(), c.repeat ? 0u : 1u);
    std::optional<Snapshot> next = DecodeSnapshot(u.state);
    ASSERT_TRUE(next);
    for (const Snapshot::Seen& e : next->alerts) EXPECT_EQ(e.id.size(), 39u);
    EXPECT_LT(u.state.size(), 400u);
  }
  // Read back, the old snapshot holds the short form.
  std::optional<Snapshot> read = DecodeSnapshot(filed);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->alerts.size(), 2u);
  EXPECT_EQ(read->alerts[0].id, id);
}

// A mark keeps a start time as the time it reads as: a long one without its fraction's digits,
// one that reads as no time as nothing; the times the lifecycle reads from it stay the same.
TEST(Lifecycle, MarksKeepLongStartTimesShort) {
  struct Case {
    std::string startsAt, kept;
  } cases[] = {
      {"2026-12-21T06:24:00.123456789+01:00", "2026-12-21T06:24:00.123456789+01:00"},
      {"2026-12-21T06:24:00." + std::string(60, '7') + "Z", "2026-12-21T06:24:00Z"},
      {"2026-12-21T06:24:00." + std::string(60, '7') + "-02:30", "2026-12-21T06:24:00-02:30"},
      {"not a time", "not a time"},
      {std::string(60, 'x'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startsAt);
    Alert a = A("a", true);
    a.StartsAt = c.startsAt;
    MarkList marks;
    AddMark(marks, a);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].startsAt(), c.kept);
    EXPECT_EQ(UnixSeconds(marks[0].startsAt()), UnixSeconds(c.startsAt));
  }
}

// Equal marks in a row are one mark with a count, which stays within its 32 bits: past them a
// new mark starts; the title of an alert without a name comes back though it is not copied.
TEST(Lifecycle, EqualMarksInARowAreCounted) {
  MarkList marks;
  marks.Add("a", "", kNoAlertName, "", true);
  marks.Add("a", "", kNoAlertName, "", true, UINT32_MAX - 2);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].repeats, UINT32_MAX - 1);
  EXPECT_EQ(marks[0].title(), "(no alertname)");
  marks.Add("a", "", kNoAlertName, "", true, 2);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].repeats, 2u);
  marks.Add("a", "", kNoAlertName, "", false);
  marks.Add("b", "", "B", "@u:x", false);
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[3].title(), "B");
  EXPECT_EQ(marks[3].mentions(), "@u:x");
  EXPECT_EQ(MarkList(marks)[3].mentions(), "@u:x");  // a copy copies the texts
}

TEST(Lifecycle, RepliesAndReminders) {
  const std::string filed = EncodeSnapshot(TakeSnapshot(G({A("a", true), A("b", true)}), 1000));
  GroupOptions o;
  o.ReminderSeconds = 600;
  struct Case {
    const char* name;
    std::vector<Alert> now;
    int64_t at;
    bool reminders;
    std::vector<std::string> want;  // the start of each thread reply's plain body
    int64_t want_last;
  } cases[] = {
      {"repeat too soon", {A("a", true), A("b", true)}, 1599, true, {}, 1000},
      {"repeat due", {A("a", true), A("b", true)}, 1600, true,
       {"\xF0\x9F\x94\x81 still firing: 2 alerts since 2026-12-21 06:00 UTC"}, 1600},
      {"reminders off", {A("a", true), A("b", true)}, 9999, false, {}, 1000},
      {"one resolves", {A("a", true), A("b", false)}, 1001, true,
       {"\xE2\x9C\x85 1 resolved: Disk (host=b)"}, 1001},
      {"all resolve: no resolved reply", {A("a", false), A("b", false)}, 1001, true, {}, 1000},
      {"new", {A("a", true), A("b", true), A("c", true)}, 1001, true,
       {"\xF0\x9F\x94\xA5 1 new: Disk (host=c)"}, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    o.Reminders = c.reminders;
    relay::Update u = GroupUpdate(G(c.now), filed, c.at, o);
    ASSERT_EQ(u.thread.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(u.thread[i].text, c.want[i]);
      ASSERT_TRUE(u.thread[i].mentions);  // always an m.mentions, empty here
      EXPECT_TRUE(u.thread[i].mentions->userIDs.empty());
    }
    EXPECT_EQ(DecodeSnapshot(u.state)->last, c.want_last);
  }
}

TEST(Lifecycle, ResolveReplySaysWhatResolvedAndForHowLong) {
  GroupNotification g = G({A("a", false), A("b", false)});
  g.GroupLabels = {{"alertname", "Disk <full>"}};
  const std::string filed = EncodeSnapshot(TakeSnapshot(G({A("a", true), A("b", true)}), 0));
  const int64_t start = *UnixSeconds("2026-12-21T06:00:00Z");
  relay::Message m = ResolveReply(g, filed, start + 14 * 60 + 5);
  EXPECT_EQ(m.text, "\xF0\x9F\x92\x9A RESOLVED: alertname=Disk <full> \xE2\x80\x94 2 alerts, after 14 min");
  EXPECT_EQ(m.html,
            "\xF0\x9F\x92\x9A <b>RESOLVED</b>: alertname=Disk &lt;full&gt; \xE2\x80\x94 2 alerts, after 14 min");
}

TEST(Lifecycle, Times) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-21T06:24:00Z", 1797834240},
      {"2026-12-21T06:24:00.123456789Z", 1797834240},
      {"2026-12-21T07:24:00+01:00", 1797834240},
      {"2026-12-21T05:24:00-01:00", 1797834240},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"2026-12-21 06:24:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-21T06:24:00", std::nullopt},
      {"2026-12-21T06:24:00.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(UnixSeconds(c.text), c.want) << c.text;
  EXPECT_EQ(UtcMinute(1797834240), "2026-12-21 06:24 UTC");
  EXPECT_EQ(UtcMinute(0), "1970-01-01 00:00 UTC");
  const struct {
    int64_t s;
    const char* want;
  } durations[] = {{-5, "0 s"}, {45, "45 s"}, {60, "1 min"}, {14 * 60 + 59, "14 min"},
                   {3600, "1 h"}, {2 * 3600 + 5 * 60, "2 h 5 min"}, {86400 * 3 + 4 * 3600, "3 d 4 h"}};
  for (const auto& d : durations) EXPECT_EQ(Duration(d.s), d.want) << d.s;
}

TEST(Lifecycle, Mentions) {
  struct Case {
    std::string label;
    std::vector<std::string> users;
    bool room;
    std::string pills;  // the plain body's pills
  } cases[] = {
      {"@alice:example.org", {"@alice:example.org"}, false, " \xE2\x80\x94 @alice:example.org"},
      {"@alice:example.org, @bob:x.org\t@room", {"@alice:example.org", "@bob:x.org"}, true,
       " \xE2\x80\x94 @alice:example.org @bob:x.org @room"},
      {"@room", {}, true, " \xE2\x80\x94 @room"},
      {"alice, @:x, @bob, @b\"c:x, ,,", {}, false, ""},
      {"@alice:example.org @alice:example.org", {"@alice:example.org"}, false,
       " \xE2\x80\x94 @alice:example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Alert a = A("a", true);
    a.LabelSet["matrix_mentions"] = c.label;
    ::testing::internal::CaptureStderr();
    MarkList marks;
    AddMark(marks, a);
    relay::Mentions m = AlertMentions({&marks[0]});
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.userIDs, c.users);
    EXPECT_EQ(m.room, c.room);
    relay::Message out;
    AppendPills(out, m);
    EXPECT_EQ(out.text, c.pills);
  }
  Alert a = A("a", true);
  a.LabelSet["matrix_mentions"] = "@a<b>:x.org";
  ::testing::internal::CaptureStderr();
  MarkList marks;
  AddMark(marks, a);
  relay::Mentions m = AlertMentions({&marks[0]});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "ignoring matrix_mentions entry that is neither a user ID nor @room: @a<b>:x.org"),
            std::string::npos);
  EXPECT_TRUE(m.userIDs.empty());
  relay::Message out;
  AppendPills(out, relay::Mentions{{"@u:x.org"}, false});
  EXPECT_EQ(out.html, " \xE2\x80\x94 <a href=\"https://matrix.to/#/@u:x.org\">@u:x.org</a>");
}

}  // namespace
}  // namespace pelorin::alertgroup
