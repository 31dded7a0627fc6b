/*
 * Holds room settings, member sets and device-list versions in separate maps under one mutex, so
 * each call sees or changes them as a whole. Writers update entries as news arrives, and readers
 * get copies that later changes do not touch. Whether a member set is complete is tracked apart
 * from the set itself.
 */
#include "matrix/e2ee/rooms.h"

namespace pelorin::matrix::e2ee {

void MemoryRoomDirectory::SetEncryption(const std::string& room_id, RoomSettings settings) {
  std::lock_guard lock(mu_);
  RoomSettings& s = settings_[room_id];
  const bool was_encrypted =
      s.encryption == RoomEncryption::kMegolm || s.encryption == RoomEncryption::kUnsupported;
  const bool turns_off = settings.encryption == RoomEncryption::kPlain ||
                         settings.encryption == RoomEncryption::kUnknown;
  // Moving between kMegolm and kUnsupported, or to new rotation periods, still goes through; only
  // a step back to plain or unknown is dropped.
  if (was_encrypted && turns_off) return;
  s = settings;
}

void MemoryRoomDirectory::Join(const std::string& room_id, const std::string& user_id) {
  std::lock_guard lock(mu_);
  // May start a partial set for a room; MembersLoaded stays false until SetMembers runs.
  members_[room_id].insert(user_id);
}

void MemoryRoomDirectory::Leave(const std::string& room_id, const std::string& user_id) {
  std::lock_guard lock(mu_);
  if (auto it = members_.find(room_id); it != members_.end()) it->second.erase(user_id);
}

void MemoryRoomDirectory::SetMembers(const std::string& room_id,
                                     const std::vector<std::string>& user_ids) {
  std::lock_guard lock(mu_);
  members_[room_id] = std::set<std::string>(user_ids.begin(), user_ids.end());
  loaded_.insert(room_id);
}

bool MemoryRoomDirectory::MembersLoaded(std::string_view room_id) const {
  std::lock_guard lock(mu_);
  return loaded_.find(room_id) != loaded_.end();
}

void MemoryRoomDirectory::ForgetMembers(const std::string& room_id) {
  std::lock_guard lock(mu_);
  members_.erase(room_id);
  // Dropped together with the members, or an empty set would pass for a complete list. The
  // encryption settings stay.
  loaded_.erase(room_id);
}

void MemoryRoomDirectory::DeviceListChanged(const std::string& user_id) {
  std::lock_guard lock(mu_);
  // A user's first change gives 1, as 0 means none was seen.
  ++versions_[user_id];
}

RoomSettings MemoryRoomDirectory::Settings(std::string_view room_id) const {
  std::lock_guard lock(mu_);
  auto it = settings_.find(room_id);
  return it == settings_.end() ? RoomSettings{} : it->second;
}

std::vector<std::string> MemoryRoomDirectory::JoinedMembers(std::string_view room_id) const {
  std::lock_guard lock(mu_);
  auto it = members_.find(room_id);
  if (it == members_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

uint64_t MemoryRoomDirectory::DeviceListVersion(std::string_view user_id) const {
  std::lock_guard lock(mu_);
  auto it = versions_.find(user_id);
  return it == versions_.end() ? 0 : it->second;
}

}  // namespace pelorin::matrix::e2ee
