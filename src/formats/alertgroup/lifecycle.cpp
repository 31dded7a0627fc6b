#include "formats/alertgroup/lifecycle.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/html/escape.h"
#include "base/json/json.h"
#include "base/json/reader.h"
#include "base/log/log.h"
#include "base/textio/clip.h"
#include "formats/alertgroup/render.h"
#include "relay/txn.h"

namespace pelorin::alertgroup {
namespace {

constexpr std::string_view kFire = "\xF0\x9F\x94\xA5";         // U+1F525
constexpr std::string_view kCheck = "\xE2\x9C\x85";            // U+2705
constexpr std::string_view kRepeat = "\xF0\x9F\x94\x81";       // U+1F501
constexpr std::string_view kGreenHeart = "\xF0\x9F\x92\x9A";   // U+1F49A
constexpr std::string_view kDash = " \xE2\x80\x94 ";           // U+2014 between blanks
constexpr size_t kMostNames = 20;  // alerts named in one thread reply; the rest are counted

// The number of alerts the marks stand for.
uint64_t Count(const std::vector<const Mark*>& marks) {
  uint64_t n = 0;
  for (const Mark* m : marks) n += m->repeats;
  return n;
}

// "<emoji> N <what>: a, b and 3 more" in both bodies.
relay::Message Listing(std::string_view emoji, const std::vector<const Mark*>& alerts,
                       std::string_view what) {
  relay::Message m;
  const uint64_t count = Count(alerts);
  std::string head = std::string(emoji) + " " + std::to_string(count) + " " + std::string(what);
  m.html = head + ": ";
  m.text = head + ": ";
  size_t named = 0;
  for (const Mark* a : alerts) {
    for (uint64_t r = 0; r < a->repeats && named < kMostNames; ++r, ++named) {
      if (named > 0) {
        m.html += ", ";
        m.text += ", ";
      }
      html::AppendEscapedText(m.html, a->title());
      AppendPlain(m.text, a->title());
    }
    if (named == kMostNames) break;
  }
  if (count > kMostNames) {
    std::string more = " and " + std::to_string(count - kMostNames) + " more";
    m.html += more;
    m.text += more;
  }
  return m;
}

// `since` becomes `at` when that is a real time before it.
void ConsiderStart(std::optional<int64_t>& since, std::string_view at) {
  std::optional<int64_t> t = UnixSeconds(at);
  if (t && *t > 0 && (!since || *t < *since)) since = t;
}

// The earliest start of the snapshot's alerts (`filed`), else of the notification's.
std::optional<int64_t> Since(std::optional<int64_t> filed, const MarkList& marks) {
  if (filed) return filed;
  std::optional<int64_t> since;
  for (const Mark& a : marks) ConsiderStart(since, a.startsAt());
  return since;
}

bool IsUserID(std::string_view t) {
  if (t.size() < 4 || t.size() > 255 || t[0] != '@') return false;
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 1 || colon + 1 == t.size()) return false;
  for (char c : t) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '"' || c == '<' || c == '>') return false;
  }
  return true;
}

int64_t Digits(std::string_view s, size_t at, size_t n, bool& ok) {
  int64_t v = 0;
  if (at + n > s.size()) {
    ok = false;
    return 0;
  }
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, v);
  if (ec != std::errc() || end != s.data() + at + n) ok = false;
  return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> UnixSeconds(std::string_view t) {
  bool ok = t.size() >= 20 && t[4] == '-' && t[7] == '-' && (t[10] == 'T' || t[10] == 't') &&
            t[13] == ':' && t[16] == ':';
  if (!ok) return std::nullopt;
  int64_t y = Digits(t, 0, 4, ok), mo = Digits(t, 5, 2, ok), d = Digits(t, 8, 2, ok);
  int64_t h = Digits(t, 11, 2, ok), mi = Digits(t, 14, 2, ok), s = Digits(t, 17, 2, ok);
  if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return std::nullopt;
  }
  size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    ++at;
    size_t digits = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == digits) return std::nullopt;
  }
  int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-') && at + 6 == t.size() &&
             t[at + 3] == ':') {
    int64_t oh = Digits(t, at + 1, 2, ok), om = Digits(t, at + 4, 2, ok);
    if (!ok || oh > 23 || om > 59) return std::nullopt;
    offset = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
}

// Appended piece by piece: g++ 12 at -O3 takes `" " + std::to_string(n)` for an overlapping
// copy (-Werror=restrict), which stopped the release build.
std::string Duration(int64_t s) {
  if (s < 0) s = 0;
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < 86400) {
    std::string out = std::to_string(s / 3600) + " h";
    if (s % 3600 >= 60) out.append(" ").append(std::to_string(s % 3600 / 60)).append(" min");
    return out;
  }
  std::string out = std::to_string(s / 86400) + " d";
  if (s % 86400 >= 3600) out.append(" ").append(std::to_string(s % 86400 / 3600)).append(" h");
  return out;
}

std::string UtcMinute(int64_t t) {
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // Civil date from days (the inverse of DaysFromCivil).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  const int64_t y = yoe + era * 400 + (m <= 2);
  char out[128];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld %02lld:%02lld UTC",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs % 3600 / 60));
  return out;
}

void ShortAlertID(std::string& id) {
  if (id.size() <= kLongestAlertID) return;
  std::string digest = "sha256:" + relay::IdentityDigest(id);
  id = std::move(digest);  // the long text goes with its buffer
}

std::string AlertID(const Alert& a) {
  std::string id;
  if (!a.Fingerprint.empty()) {
    id = a.Fingerprint;
  } else {
    id = "labels:";
    for (const auto& [name, value] : a.LabelSet) {
      json::AppendString(id, name);
      json::AppendString(id, value);
    }
    a.LabelsDropped.AppendTo(id);  // after the quoted texts, "+" meets none of them
  }
  ShortAlertID(id);
  return id;
}

std::string AlertTitle(const Alert& a) {
  auto it = a.LabelSet.find("alertname");
  std::string name = it == a.LabelSet.end() || it->second.empty() ? std::string(kNoAlertName)
                                                                   : it->second;
  std::string labels = LabelText(a.LabelSet, "alertname");
  if (!labels.empty()) name += " (" + labels + ")";
  return textio::Clip(std::move(name), relay::kMaxTextBytes);
}

MarkList& MarkList::operator=(const MarkList& o) {
  if (this == &o) return *this;
  clear();
  for (const Mark& m : o) Add(m.id(), m.startsAt(), m.title(), m.mentions(), m.firing(), m.repeats);
  return *this;
}

void MarkList::clear() {
  marks_.clear();
  blocks_.clear();
  free_ = nullptr;
  room_ = 0;
  block_ = 0;
}

void MarkList::Add(std::string_view id, std::string_view startsAt, std::string_view title,
                   std::string_view mentions, bool firing, uint32_t repeats) {
  if (!marks_.empty()) {
    Mark& last = marks_.back();
    if (last.repeats <= UINT32_MAX - repeats && last.firing() == firing && last.id() == id &&
        last.startsAt() == startsAt &&
        last.title() == title && last.mentions() == mentions) {
      last.repeats += repeats;
      return;
    }
  }
  if (title == kNoAlertName) title = {};  // Mark::title() gives it back
  const size_t n = id.size() + startsAt.size() + title.size() + mentions.size();
  if (n > room_) {
    // Blocks double from a small one up to kBlockBytes, so that a notification of a few alerts
    // takes little; a text longer than a block gets one of its own. The rest of the last block
    // stays unused.
    const size_t block = blocks_.empty() ? 256 : std::min(2 * block_, kBlockBytes);
    const size_t size = std::max(n, block);
    block_ = block;
    blocks_.emplace_back(new char[size]);  // not cleared: every byte is written before it is read
    free_ = blocks_.back().get();
    room_ = size;
  }
  char* text = free_;
  char* p = text;
  for (std::string_view t : {id, startsAt, title, mentions}) {
    if (!t.empty()) std::memcpy(p, t.data(), t.size());
    p += t.size();
  }
  free_ += n;
  room_ -= n;
  Mark& m = marks_.emplace_back(Mark(text, static_cast<uint32_t>(id.size()),
                                     static_cast<uint32_t>(startsAt.size()),
                                     static_cast<uint32_t>(title.size()),
                                     static_cast<uint32_t>(mentions.size()), firing));
  m.repeats = repeats;
}

namespace {

// The start a mark keeps. It is only ever read as a time (UnixSeconds), so a long one is kept as
// the time it reads as: without its fraction's digits (a time is long only by those), or as
// nothing when it reads as none. So the marks and the snapshot stay small per alert.
constexpr size_t kLongestStart = 40;
std::string_view KeptStart(std::string_view t, std::string& scratch) {
  if (t.size() <= kLongestStart) return t;
  if (!UnixSeconds(t)) return {};
  size_t at = 20;  // past "YYYY-MM-DDTHH:MM:SS.", which a time this long has
  while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
  scratch.assign(t.substr(0, 19));
  scratch.append(t.substr(at));
  return scratch;
}

}  // namespace

void AddMark(MarkList& marks, const Alert& a) {
  auto mentions = a.LabelSet.find("matrix_mentions");
  std::string start;
  marks.Add(AlertID(a), KeptStart(a.StartsAt, start), AlertTitle(a),
            mentions == a.LabelSet.end() ? std::string_view() : std::string_view(mentions->second),
            a.Status == "firing");
}

const MarkList& GroupNotification::Marks(MarkList& made) const {
  if (!AlertMarks.empty() || Alerts.empty()) return AlertMarks;
  made.clear();
  for (const Alert& a : Alerts) AddMark(made, a);
  return made;
}

// A snapshot entry per mark: its repeats are the same alert again, which the readers of a
// snapshot (the firing set, the earliest start) see once as well as many times.
Snapshot TakeSnapshot(const GroupNotification& g, int64_t last) {
  Snapshot s;
  s.last = last;
  MarkList made;
  const MarkList& marks = g.Marks(made);
  s.alerts.reserve(marks.size());
  for (const Mark& m : marks) {
    s.alerts.push_back({std::string(m.id()), m.firing(), std::string(m.startsAt())});
  }
  return s;
}

namespace {

// The snapshot's text, of `n` entries that `entry(i, out)` appends.
template <class Entry>
std::string Encode(int64_t last, size_t n, size_t bytes, std::string_view thread, Entry entry) {
  // Made in one allocation, with room for the core's line in front (relay::WriteLiveOver).
  std::string out;
  out.reserve(48 + bytes + 6 * thread.size() + relay::kLiveLineRoom);
  out.append("{\"v\":1,\"last\":").append(std::to_string(last)).append(",\"alerts\":[");
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    entry(i, out);
  }
  out += ']';
  if (!thread.empty()) {
    out += ",\"thread\":";
    json::AppendString(out, thread);
  }
  out += '}';
  return out;
}

// The bytes AppendEntry writes, and the comma before it.
size_t EntryBytes(std::string_view id, std::string_view startsAt) {
  return sizeof("[\"\",false,\"\"],") - 1 + relay::Budget::PieceBytes(id) +
         relay::Budget::PieceBytes(startsAt);
}

void AppendEntry(std::string& out, std::string_view id, bool firing, std::string_view startsAt) {
  out += '[';
  json::AppendString(out, id);
  out += firing ? ",true," : ",false,";
  json::AppendString(out, startsAt);
  out += ']';
}

// A snapshot of the marks, a mark's repeats once (see TakeSnapshot), written without a Snapshot.
std::string EncodeMarks(const MarkList& marks, int64_t last, std::string_view thread) {
  // Measured first, so that the text is made in one allocation: a snapshot of many alerts is
  // large, and growing it would hold it twice for a moment.
  size_t bytes = 0;
  for (const Mark& m : marks) bytes += EntryBytes(m.id(), m.startsAt());
  return Encode(last, marks.size(), bytes, thread, [&marks](size_t i, std::string& out) {
    AppendEntry(out, marks[i].id(), marks[i].firing(), marks[i].startsAt());
  });
}

}  // namespace

std::string EncodeSnapshot(const Snapshot& s) {
  size_t bytes = 0;
  for (const Snapshot::Seen& a : s.alerts) bytes += EntryBytes(a.id, a.startsAt);
  return Encode(s.last, s.alerts.size(), bytes, s.thread, [&s](size_t i, std::string& out) {
    AppendEntry(out, s.alerts[i].id, s.alerts[i].firing, s.alerts[i].startsAt);
  });
}

std::string FirstState(const GroupNotification& g, int64_t last) {
  MarkList made;
  return EncodeMarks(g.Marks(made), last, {});
}

namespace {

// One entry, [id, firing, startsAt]; false for any other value (the rest of it skipped).
bool ReadSeen(json::Reader& r, Snapshot::Seen& out) {
  using Type = json::Value::Type;
  if (r.Peek() != Type::kArray) {
    r.Skip();
    return false;
  }
  r.EnterArray();
  int n = 0;
  bool ok = true;
  for (; r.NextItem(); ++n) {
    const Type t = r.Peek();
    if (n == 0 && t == Type::kString) {
      if (r.String(out.id)) ShortAlertID(out.id);  // one filed long as it was before
    } else if (n == 1 && t == Type::kBool) {
      r.Bool(out.firing);
    } else if (n == 2 && t == Type::kString) {
      r.String(out.startsAt);
    } else {
      ok = false;
      r.Skip();
    }
  }
  return ok && n == 3;
}

}  // namespace

namespace {

// The snapshot's text walked without a tree (a group's snapshot holds an entry per alert), each
// entry handed to `entry(seen)` (`seen` reused from one to the next) and `reset()` called at
// each "alerts" member. As a lookup of a tree reads it: the last member of each name counts, and
// only that one is held to its form. False for a text this build cannot read.
template <class Reset, class Entry>
bool WalkSnapshot(std::string_view text, int64_t& lastOut, std::string& threadOut, Reset reset,
                  Entry entry) {
  using Type = json::Value::Type;
  if (text.empty()) return false;
  json::Reader r(text);
  if (!r.EnterObject()) return false;
  bool version = false, last = false, alerts = false, thread = true;
  std::string_view key, number;
  std::string word;
  Snapshot::Seen seen;
  while (r.NextMember(key)) {
    const Type t = r.Peek();
    if (key == "v") {  // 1, or the text "1"
      version = (t == Type::kNumber && r.Number(number) && number == "1") ||
                (t == Type::kString && r.String(word) && word == "1");
      if (t != Type::kNumber && t != Type::kString) r.Skip();
    } else if (key == "last") {
      last = t == Type::kNumber && r.Number(number) &&
             std::from_chars(number.data(), number.data() + number.size(), lastOut).ec ==
                 std::errc();
      if (t != Type::kNumber) r.Skip();
    } else if (key == "alerts") {
      reset();
      alerts = t == Type::kArray;
      if (!alerts) {
        r.Skip();
        continue;
      }
      r.EnterArray();
      while (r.NextItem()) {
        if (!alerts) {
          r.Skip();
        } else if (ReadSeen(r, seen)) {
          entry(seen);
        } else {
          alerts = false;
        }
      }
    } else if (key == "thread") {  // absent in older entries
      thread = t == Type::kString && r.String(threadOut);
      if (t != Type::kString) r.Skip();
    } else {
      r.Skip();
    }
  }
  return !r.failed() && r.End() && version && last && alerts && thread;
}

// What an update reads of the filed snapshot, held compactly: the firing alerts' identities in
// one text (a snapshot of many alerts is large, and a string per entry would hold it twice
// over), and the earliest start of them all.
struct Filed {
  int64_t last = 0;
  std::string thread;
  std::optional<int64_t> since;
  std::string ids;                       // the firing identities, one after the other
  std::vector<std::string_view> firing;  // views into `ids`, sorted, each once
  Filed() = default;
  Filed(const Filed&) = delete;  // `firing` points into `ids`, which a short text keeps inline
  Filed& operator=(const Filed&) = delete;
};

// Read into `f` in place (its views point into its own text); false for a text this build
// cannot read.
bool ReadFiled(std::string_view text, Filed& f) {
  std::vector<uint32_t> ends;  // of each firing identity in f.ids
  const bool ok = WalkSnapshot(
      text, f.last, f.thread,
      [&f, &ends] {
        f.ids.clear();
        f.since.reset();
        ends.clear();
      },
      [&f, &ends](const Snapshot::Seen& seen) {
        ConsiderStart(f.since, seen.startsAt);
        if (!seen.firing) return;
        f.ids += seen.id;
        ends.push_back(static_cast<uint32_t>(f.ids.size()));
      });
  if (!ok) return false;
  f.ids.shrink_to_fit();
  f.firing.reserve(ends.size());
  uint32_t at = 0;
  for (uint32_t end : ends) {
    f.firing.push_back(std::string_view(f.ids).substr(at, end - at));
    at = end;
  }
  std::sort(f.firing.begin(), f.firing.end());
  f.firing.erase(std::unique(f.firing.begin(), f.firing.end()), f.firing.end());
  return true;
}

// The change against `wasFiring`, the filed firing identities, sorted and each once.
Change DiffSorted(const std::vector<std::string_view>& wasFiring, const MarkList& marks) {
  Change c;
  auto was = [&wasFiring](std::string_view id) {
    return std::binary_search(wasFiring.begin(), wasFiring.end(), id);
  };
  std::vector<std::string_view> firingNow;
  for (const Mark& a : marks) {
    if (a.firing()) {
      if (!was(a.id())) c.fired.push_back(&a);
      firingNow.push_back(a.id());
    } else if (was(a.id())) {
      c.resolved.push_back(&a);
    }
  }
  if (c.fired.empty() && c.resolved.empty()) {
    // Every firing identity was firing: the sets are the same when their sizes are.
    std::sort(firingNow.begin(), firingNow.end());
    const auto distinct = std::unique(firingNow.begin(), firingNow.end()) - firingNow.begin();
    c.repeat = static_cast<size_t>(distinct) == wasFiring.size();
  }
  return c;
}

}  // namespace

std::optional<Snapshot> DecodeSnapshot(std::string_view text) {
  Snapshot s;
  const bool ok = WalkSnapshot(
      text, s.last, s.thread, [&s] { s.alerts.clear(); },
      [&s](const Snapshot::Seen& seen) { s.alerts.push_back(seen); });
  if (!ok) return std::nullopt;
  return s;
}

Change Diff(const std::optional<Snapshot>& filed, const MarkList& marks) {
  if (!filed) {
    Change c;
    c.repeat = true;
    return c;
  }
  std::vector<std::string_view> wasFiring;
  for (const Snapshot::Seen& a : filed->alerts) {
    if (a.firing) wasFiring.push_back(a.id);
  }
  std::sort(wasFiring.begin(), wasFiring.end());
  wasFiring.erase(std::unique(wasFiring.begin(), wasFiring.end()), wasFiring.end());
  return DiffSorted(wasFiring, marks);
}

relay::Update GroupUpdate(const GroupNotification& g, std::string_view filed, int64_t now,
                          const GroupOptions& o) {
  Filed read;
  const Filed* before = ReadFiled(filed, read) ? &read : nullptr;
  MarkList made;
  const MarkList& marks = g.Marks(made);
  Change c;
  if (before) {
    c = DiffSorted(before->firing, marks);
  } else {
    c.repeat = true;
  }
  int64_t last = before ? before->last : now;
  relay::Update u;
  if (!c.fired.empty()) {
    relay::Message m = Listing(kFire, c.fired, "new");
    relay::Mentions mentions = AlertMentions(c.fired);
    AppendPills(m, mentions);
    m.mentions = std::move(mentions);
    u.thread.push_back(std::move(m));
  }
  uint64_t firing = 0;
  for (const Mark& a : marks) firing += a.firing() ? a.repeats : 0;
  const bool stillFiring = firing > 0;
  if (!c.resolved.empty() && stillFiring) {
    relay::Message m = Listing(kCheck, c.resolved, "resolved");
    m.mentions = relay::Mentions{};
    u.thread.push_back(std::move(m));
  }
  if (c.repeat && before && o.Reminders && now - last >= o.ReminderSeconds) {
    relay::Message m;
    m.text = std::string(kRepeat) + " still firing: " + std::to_string(firing) +
             (firing == 1 ? " alert" : " alerts");
    if (std::optional<int64_t> since = Since(before->since, marks)) {
      m.text += " since " + UtcMinute(*since);
    }
    m.html = m.text;  // no payload text in it
    m.mentions = relay::Mentions{};
    u.thread.push_back(std::move(m));
  }
  if (!u.thread.empty()) last = now;
  if (before) u.latestInThread = before->thread;
  u.state = EncodeMarks(marks, last, u.latestInThread);
  return u;
}

std::string WithLatestInThread(std::string_view state, std::string_view eventID) {
  std::optional<Snapshot> s = DecodeSnapshot(state);
  if (!s) return std::string(state);
  s->thread = eventID;
  return EncodeSnapshot(*s);
}

relay::Message ResolveReply(const GroupNotification& g, std::string_view filed, int64_t now) {
  Filed read;
  const Filed* before = ReadFiled(filed, read) ? &read : nullptr;
  std::string group = LabelText(g.GroupLabels);
  const uint64_t truncated = g.TruncatedAlerts > 0 ? static_cast<uint64_t>(g.TruncatedAlerts) : 0;
  const uint64_t total = g.AlertCount() + truncated;
  std::string tail = std::to_string(total) + (total == 1 ? " alert" : " alerts");
  MarkList made;
  if (std::optional<int64_t> since = Since(before ? before->since : std::nullopt, g.Marks(made))) {
    tail += ", after " + Duration(now - *since);
  }
  relay::Message m;
  m.html = std::string(kGreenHeart) + " <b>RESOLVED</b>";
  m.text = std::string(kGreenHeart) + " RESOLVED";
  if (!group.empty()) {
    m.html += ": ";
    html::AppendEscapedText(m.html, group);
    m.text += ": ";
    AppendPlain(m.text, group);
  }
  m.html += std::string(kDash) + tail;
  m.text += std::string(kDash) + tail;
  return m;
}

relay::Mentions AlertMentions(const std::vector<const Mark*>& alerts) {
  relay::Mentions m;
  std::set<std::string> seen;
  for (const Mark* a : alerts) {
    // Each of the mark's alerts reads its label again, as its own (each one logs what it ignores).
    for (uint64_t r = 0; r < a->repeats; ++r) {
      bool ignored = false;
      std::string_view rest = a->mentions();
      while (!rest.empty()) {
        size_t start = rest.find_first_not_of(", \t\r\n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(", \t\r\n");
        std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        if (entry == "@room") {
          m.room = true;
        } else if (IsUserID(entry)) {
          if (seen.insert(std::string(entry)).second) m.userIDs.emplace_back(entry);
        } else {
          log::Print("ignoring matrix_mentions entry that is neither a user ID nor @room: " +
                     log::EscapeControl(entry));
          ignored = true;
        }
      }
      if (!ignored) break;  // again it would add no one and log nothing
    }
  }
  return m;
}

void AppendPills(relay::Message& out, const relay::Mentions& m) {
  if (m.userIDs.empty() && !m.room) return;
  out.html += kDash;
  out.text += kDash;
  bool first = true;
  for (const std::string& user : m.userIDs) {
    if (!first) {
      out.html += ' ';
      out.text += ' ';
    }
    first = false;
    out.html += "<a href=\"";
    html::AppendLinkTarget(out.html, "https://matrix.to/#/" + user);
    out.html += "\">";
    html::AppendEscapedText(out.html, user);
    out.html += "</a>";
    out.text += user;
  }
  if (m.room) {
    out.html += first ? "@room" : " @room";
    out.text += first ? "@room" : " @room";
  }
}

}  // namespace pelorin::alertgroup
