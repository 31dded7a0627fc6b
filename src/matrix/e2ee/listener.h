// What each /sync answer tells the encrypted side: rooms that turn encrypted (kept through the
// EncryptionKeeper before the directory says so, so that no restart forgets it), members who
// join or leave, users whose device lists changed, and the device's one-time-key counts, from
// which it tops its keys up.
//
//   auto listener = std::make_shared<EncryptionListener>(rooms, keeper, device);
//   loop.AddListener(listener);                     // before the loop starts
//
// The first answer of a process without a kept position holds every joined room as it is: a
// room in it without m.room.encryption is plain, and its member events are its whole member
// list. Later answers only change what they name; a room they do not name stays as the
// directory (or, for a room it does not know, the homeserver's answer before the first post)
// says. Called on the sync loop's thread, one answer at a time; every wait in it (the keeper,
// the key upload) has the homeserver's deadline.
#pragma once

#include <memory>

#include "matrix/e2ee/device.h"
#include "matrix/e2ee/roomstate.h"
#include "matrix/sync/listener.h"

namespace pelorin::matrix::e2ee {

class EncryptionListener final : public sync::Listener {
 public:
  // `device` may be null (encryption not available): then nothing is uploaded.
  EncryptionListener(std::shared_ptr<MemoryRoomDirectory> rooms,
                     std::shared_ptr<EncryptionKeeper> keeper, std::shared_ptr<Device> device);

  boost::asio::awaitable<void> OnSync(const sync::SyncResponse& r) override;

 private:
  std::shared_ptr<MemoryRoomDirectory> rooms_;
  std::shared_ptr<EncryptionKeeper> keeper_;
  std::shared_ptr<Device> device_;
  bool topping_up_failed_ = false;  // one log line per change
};

}  // namespace pelorin::matrix::e2ee
