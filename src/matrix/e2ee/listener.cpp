#include "matrix/e2ee/listener.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"

namespace pelorin::matrix::e2ee {
namespace {

// The m.room.encryption content the event carried, as the keeper keeps it.
std::string EncryptionContent(const sync::StateEvent& e) {
  std::string out = "{\"algorithm\":";
  json::AppendString(out, e.algorithm);
  if (e.rotationPeriodMs) out += ",\"rotation_period_ms\":" + std::to_string(*e.rotationPeriodMs);
  if (e.rotationPeriodMsgs) {
    out += ",\"rotation_period_msgs\":" + std::to_string(*e.rotationPeriodMsgs);
  }
  out += '}';
  return out;
}

}  // namespace

EncryptionListener::EncryptionListener(std::shared_ptr<MemoryRoomDirectory> rooms,
                                       std::shared_ptr<EncryptionKeeper> keeper,
                                       std::shared_ptr<Device> device)
    : rooms_(std::move(rooms)), keeper_(std::move(keeper)), device_(std::move(device)) {}

boost::asio::awaitable<void> EncryptionListener::OnSync(const sync::SyncResponse& r) {
  for (const sync::JoinedRoom& room : r.joined) {
    bool encrypted = false;
    std::vector<std::string> joined;  // the whole list, in the first answer
    for (const std::vector<sync::StateEvent>* events : {&room.state, &room.timeline}) {
      for (const sync::StateEvent& e : *events) {
        if (e.type == sync::kEncryptionEvent) {
          std::string content = EncryptionContent(e);
          // Kept first: a room the directory calls encrypted is one a restart knows too. A
          // keeper that fails still leaves the room encrypted for this process.
          if (Result<void> kept = co_await keeper_->Keep(room.roomID, content); !kept) {
            log::Printf("e2ee: room %s turned encrypted, and keeping that failed: %s",
                        log::EscapeControl(room.roomID).c_str(),
                        log::EscapeControl(kept.error().text()).c_str());
          }
          rooms_->SetEncryption(room.roomID, SettingsFromContent(content));
          encrypted = true;
        } else if (e.type == sync::kMemberEvent && !e.stateKey.empty()) {
          if (e.membership == "join") {
            rooms_->Join(room.roomID, e.stateKey);
            if (std::find(joined.begin(), joined.end(), e.stateKey) == joined.end()) {
              joined.push_back(e.stateKey);
            }
          } else {
            rooms_->Leave(room.roomID, e.stateKey);
            joined.erase(std::remove(joined.begin(), joined.end(), e.stateKey), joined.end());
          }
        }
      }
    }
    if (r.initial) {
      if (!encrypted) rooms_->SetEncryption(room.roomID, RoomSettings{RoomEncryption::kPlain});
      rooms_->SetMembers(room.roomID, joined);
    }
  }
  for (const std::string& room : r.left) rooms_->ForgetMembers(room);
  for (const std::vector<std::string>* users : {&r.deviceListsChanged, &r.deviceListsLeft}) {
    for (const std::string& u : *users) rooms_->DeviceListChanged(u);
  }
  if (device_ != nullptr) {
    auto count = r.oneTimeKeyCounts.find("signed_curve25519");
    // A homeserver that does not count keys is never topped up from here (it would be asked
    // for keys after every answer).
    if (count != r.oneTimeKeyCounts.end()) {
      bool fallback_unused = true;  // unless the answer says it was used
      if (r.unusedFallbackKeyTypes) {
        const std::vector<std::string>& unused = *r.unusedFallbackKeyTypes;
        fallback_unused =
            std::find(unused.begin(), unused.end(), "signed_curve25519") != unused.end();
      }
      Result<void> up = co_await device_->TopUp(
          static_cast<size_t>(std::max<int64_t>(count->second, 0)), fallback_unused);
      if (!up && !topping_up_failed_) {
        log::Printf("e2ee: topping up the device's one-time keys failed: %s",
                    log::EscapeControl(up.error().text()).c_str());
      } else if (up && topping_up_failed_) {
        log::Print("e2ee: topping up the device's one-time keys works again");
      }
      topping_up_failed_ = !up;
    }
  }
}

}  // namespace pelorin::matrix::e2ee
