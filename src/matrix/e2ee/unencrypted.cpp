/*
 * Decides from a room's encryption setting whether an event may go out, then hands it unchanged to
 * the inner sender. The setting is read again on each send and not remembered here; plain rooms
 * skip both the mode check and the lock. A refusal returns before the inner sender is called.
 */
#include "matrix/e2ee/unencrypted.h"

#include "base/log/log.h"

namespace pelorin::matrix::e2ee {

UnencryptedSender::UnencryptedSender(std::shared_ptr<const RoomDirectory> rooms,
                                     std::shared_ptr<EventSender> inner, NoEncryption mode,
                                     std::string why)
    : rooms_(std::move(rooms)), inner_(std::move(inner)), mode_(mode), why_(std::move(why)) {}

boost::asio::awaitable<Result<SendResult>> UnencryptedSender::SendEvent(std::string roomID,
                                                                        std::string_view eventType,
                                                                        std::string content,
                                                                        std::string transactionID) {
  const RoomEncryption e = rooms_->Settings(roomID).encryption;
  if (e != RoomEncryption::kPlain) {
    if (mode_ == NoEncryption::kRefuse) {
      co_return Error("e2ee: room " + log::EscapeControl(roomID) +
                      (e == RoomEncryption::kUnknown ? " may be encrypted (its state is not known yet)"
                                                     : " is encrypted") +
                      " and encryption is not available (" + why_ + "), so nothing was sent")
          .WithStatus(403);
    }
    bool first;
    {
      // This scope must end before the co_await below: a coroutine may resume on another thread,
      // which must not unlock this mutex.
      std::lock_guard lock(mu_);
      // An unknown room stops at the && and is not inserted, so it still gets its warning if it
      // later proves encrypted. Of two simultaneous sends to one encrypted room, only one sees
      // second == true.
      first = e != RoomEncryption::kUnknown && warned_.insert(roomID).second;
    }
    if (first) {
      log::Printf("e2ee: room %s is encrypted, and VOK_E2EE=off sends it plain events that its "
                  "members' clients flag and its homeserver can read",
                  log::EscapeControl(roomID).c_str());
    }
  }
  co_return co_await inner_->SendEvent(std::move(roomID), eventType, std::move(content),
                                       std::move(transactionID));
}

}  // namespace pelorin::matrix::e2ee
