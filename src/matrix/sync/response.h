// What one /sync answer brings that pelorin uses, read out of its JSON: per joined room the
// m.room.member and m.room.encryption events of its state and timeline, the rooms left, the
// invites with who sent them, to-device events, device-list changes and the device's key counts.
// Other event types and members are skipped (the loop's filter asks for little else).
//
//   Result<SyncResponse> r = ParseSyncResponse(body, "@pelorin:example.org");
//   for (const Invite& i : r->invites) ... i.roomID, i.inviter
//
// A plain value: safe to read from any thread once made.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace pelorin::matrix::sync {

inline constexpr std::string_view kMemberEvent = "m.room.member";
inline constexpr std::string_view kEncryptionEvent = "m.room.encryption";

// An m.room.member or m.room.encryption state event of a joined room.
struct StateEvent {
  std::string type;  // kMemberEvent or kEncryptionEvent
  std::string sender;
  std::string stateKey;    // the member's user ID; "" for m.room.encryption
  std::string membership;  // m.room.member: content.membership ("join", "invite", "leave", "ban", "knock")
  // m.room.encryption: content.algorithm, and the rotation periods when given as whole
  // non-negative numbers (anything else reads as absent).
  std::string algorithm;
  std::optional<int64_t> rotationPeriodMs, rotationPeriodMsgs;
};

struct JoinedRoom {
  std::string roomID;
  // The room's state block (the state at the timeline's start), then its timeline's state
  // events, each in the answer's order: apply them in this order.
  std::vector<StateEvent> state, timeline;
};

// A room the bot is invited to; `inviter` is the sender of the m.room.member invite event for
// the bot in the room's invite_state ("" when the answer names none).
struct Invite {
  std::string roomID;
  std::string inviter;
};

struct ToDeviceEvent {
  std::string type, sender;
  std::string content;  // the content object as compact JSON
};

struct SyncResponse {
  std::string nextBatch;
  // The first sync of the process made without a position (set by the loop, not the answer):
  // its answer holds the rooms as they are rather than what changed.
  bool initial = false;
  std::vector<JoinedRoom> joined;
  std::vector<std::string> left;  // room IDs
  std::vector<Invite> invites;
  std::vector<ToDeviceEvent> toDevice;
  std::vector<std::string> deviceListsChanged, deviceListsLeft;  // user IDs
  // device_one_time_keys_count: algorithm -> count (members that are not whole numbers skipped).
  std::map<std::string, int64_t> oneTimeKeyCounts;
  // device_unused_fallback_key_types; nothing when the answer does not carry it (a homeserver
  // that does not know fallback keys), which differs from an empty list (none unused).
  std::optional<std::vector<std::string>> unusedFallbackKeyTypes;
};

// Reads a /sync answer to `userID` (the bot, whose invite events name the inviters). An error
// only when the body is not a JSON object or names no next_batch; parts of another shape than
// the client-server API's are skipped.
Result<SyncResponse> ParseSyncResponse(std::string_view body, std::string_view userID);

}  // namespace pelorin::matrix::sync
