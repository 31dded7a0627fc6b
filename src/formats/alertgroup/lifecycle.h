// The live group message: one root per group (room + groupKey) kept true by edits, thread replies
// only on change, and the texts of those replies. What the core files with the root is a
// snapshot of the group's alerts (by identity: `fingerprint`, else the sorted labels), their
// states and start times, and the time of the group's last post or thread reply.
//
//   Snapshot s = TakeSnapshot(group, now);
//   Change c = Diff(DecodeSnapshot(filed), group.Marks(made));   // new, resolved, or a repeat
//   relay::Update u = GroupUpdate(group, filed, now, options);
//
// Times are Unix seconds. Reentrant; the only log line is Mentions' for an entry it ignores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/alertgroup/group.h"
#include "relay/notification.h"

namespace pelorin::alertgroup {

// The group settings, as plain values.
struct GroupOptions {
  int64_t MetricRounding = 3;
  int64_t ReminderSeconds = 600;  // the least time between a group's posts for a reminder
  bool Reminders = true;          // false: a repeat posts nothing
  bool GrafanaText = false;       // the notification's own title and message as the bodies
};

// The identity of an alert inside its group: its fingerprint, else "labels:" and its labels in
// name order (each name and value JSON-quoted, so no two label sets meet); one longer than
// kLongestAlertID bytes as ShortAlertID makes it, so that what is kept of it per alert (its mark,
// its snapshot entry) stays small however many labels it has.
std::string AlertID(const Alert& a);
// An identity as kept: `id` as it is up to kLongestAlertID bytes, else "sha256:" and 32 hex
// digits of SHA-256 of it (39 bytes, so it stays as it is when made short again). A snapshot
// filed with long identities reads them through it, and so still meets the alerts it filed.
inline constexpr size_t kLongestAlertID = 64;
void ShortAlertID(std::string& id);
// "Disk full (host=db-2)": the alert's name and its other labels, cut at relay::kMaxTextBytes.
std::string AlertTitle(const Alert& a);

struct Snapshot {
  struct Seen {
    std::string id;
    bool firing = false;
    std::string startsAt;
  };
  int64_t last = 0;  // the group's last post or thread reply
  std::vector<Seen> alerts;
  // The event ID of the last reply posted in the root's thread; empty while there is none
  // (and in entries filed before it was kept), when the thread's latest event is the root.
  std::string thread;
};

Snapshot TakeSnapshot(const GroupNotification& g, int64_t last);
std::string EncodeSnapshot(const Snapshot& s);
// EncodeSnapshot(TakeSnapshot(g, last)), without the snapshot in between: the state filed with
// a group's first post.
std::string FirstState(const GroupNotification& g, int64_t last);
// Nothing for an empty text (an entry filed before the lifecycle) or one this build cannot read.
std::optional<Snapshot> DecodeSnapshot(std::string_view text);

// What a notification changes against the filed snapshot. Without one, nothing is new or
// resolved, and the notification counts as a repeat.
// The marks point into `marks`, the notification's (GroupNotification::Marks), each standing for
// its `repeats` alerts.
struct Change {
  std::vector<const Mark*> fired;     // firing now, not firing in the snapshot
  std::vector<const Mark*> resolved;  // firing in the snapshot, not firing now
  bool repeat = false;                // the same firing set as filed
};
Change Diff(const std::optional<Snapshot>& filed, const MarkList& marks);

// The thread replies and the new snapshot for a notification of a group with a root; the
// snapshot keeps the filed thread's latest reply, which the core then records (WithLatest).
relay::Update GroupUpdate(const GroupNotification& g, std::string_view filed, int64_t now,
                          const GroupOptions& options);

// The snapshot `state` with `eventID` as the thread's latest reply; `state` as it is when it
// cannot be read.
std::string WithLatestInThread(std::string_view state, std::string_view eventID);

// The reply that answers the root on a resolve in mode reply: "💚 RESOLVED: <group labels> —
// N alerts, after 14 min", in both bodies.
relay::Message ResolveReply(const GroupNotification& g, std::string_view filed, int64_t now);

// The users (and @room) that the `matrix_mentions` labels of `alerts` name: Matrix user IDs
// and "@room", separated by commas or blanks; every other entry is logged and left out. Each
// user once, in the order met.
relay::Mentions AlertMentions(const std::vector<const Mark*>& alerts);
// The pills of `m` appended to both bodies: " — " then each user as a matrix.to link (its ID in
// the plain body), and "@room". Nothing for no one.
void AppendPills(relay::Message& out, const relay::Mentions& m);

// RFC 3339 time ("2026-12-21T06:24:00.123Z", "...+01:00") as Unix seconds; nothing for any
// other text (Alertmanager's "0001-01-01T00:00:00Z" reads as a time long past, as it is).
std::optional<int64_t> UnixSeconds(std::string_view rfc3339);
// "45 s", "14 min", "2 h 5 min", "3 d 4 h".
std::string Duration(int64_t seconds);
// "2026-12-21 06:24 UTC".
std::string UtcMinute(int64_t unixSeconds);

}  // namespace pelorin::alertgroup
