// What the encrypting sender needs to know of rooms, fed by the sync loop: each room's
// encryption (m.room.encryption: the algorithm and the rotation periods), its joined members,
// and a version per user that grows whenever the sync lists that user's device list as changed.
//
//   MemoryRoomDirectory rooms;                      // tests; the sync loop keeps its own
//   rooms.SetEncryption("!r:hs", {RoomEncryption::kMegolm});
//   rooms.Join("!r:hs", "@alice:hs");
//   rooms.DeviceListChanged("@alice:hs");           // from /sync's device_lists.changed
//
// Implementations are read from any thread at once while the sync loop writes. Once a room is
// encrypted it stays so: an implementation never answers kPlain for it again (a state event that
// would turn encryption off is ignored, as clients do).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::matrix::e2ee {

enum class RoomEncryption {
  kUnknown,      // the sync has not said yet: nothing may be sent
  kPlain,        // no m.room.encryption
  kMegolm,       // m.megolm.v1.aes-sha2
  kUnsupported,  // another algorithm: nothing may be sent
};

inline constexpr int64_t kDefaultRotationPeriodMs = 7LL * 24 * 3600 * 1000;  // one week
inline constexpr uint32_t kDefaultRotationPeriodMsgs = 100;

struct RoomSettings {
  RoomEncryption encryption = RoomEncryption::kUnknown;
  int64_t rotation_period_ms = kDefaultRotationPeriodMs;
  uint32_t rotation_period_msgs = kDefaultRotationPeriodMsgs;
};

class RoomDirectory {
 public:
  virtual ~RoomDirectory() = default;
  virtual RoomSettings Settings(std::string_view room_id) const = 0;
  // The user IDs whose membership is "join", the bot's own included.
  virtual std::vector<std::string> JoinedMembers(std::string_view room_id) const = 0;
  // Grows each time the user's device list changes; the sender queries the user's devices
  // again when it differs from the one it last saw.
  virtual uint64_t DeviceListVersion(std::string_view user_id) const = 0;
};

// The directory in memory, fed by its owner (the tests; a sync loop may use it too). A mutex held
// only to read or write one entry.
class MemoryRoomDirectory final : public RoomDirectory {
 public:
  // Ignores kPlain (and kUnknown) for a room once it was encrypted.
  void SetEncryption(const std::string& room_id, RoomSettings settings);
  void Join(const std::string& room_id, const std::string& user_id);
  void Leave(const std::string& room_id, const std::string& user_id);
  // The room's whole list of joined members (as the homeserver answered it), replacing what the
  // directory held; from then on MembersLoaded says so.
  void SetMembers(const std::string& room_id, const std::vector<std::string>& user_ids);
  bool MembersLoaded(std::string_view room_id) const;
  // The bot left the room: its members are forgotten (and read again before the next post).
  void ForgetMembers(const std::string& room_id);
  void DeviceListChanged(const std::string& user_id);

  RoomSettings Settings(std::string_view room_id) const override;
  std::vector<std::string> JoinedMembers(std::string_view room_id) const override;
  uint64_t DeviceListVersion(std::string_view user_id) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, RoomSettings, std::less<>> settings_;
  std::map<std::string, std::set<std::string>, std::less<>> members_;
  std::set<std::string, std::less<>> loaded_;  // rooms whose whole member list was set
  std::map<std::string, uint64_t, std::less<>> versions_;
};

}  // namespace pelorin::matrix::e2ee
