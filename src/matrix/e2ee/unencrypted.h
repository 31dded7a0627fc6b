// The sender for a service that does not encrypt: either it cannot (no durable store or no
// VOK_STATE_SECRET), and then an encrypted room gets nothing, with an error saying why; or the
// operator switched encryption off (VOK_E2EE=off), and then every room gets plain events as
// before, with one warning logged per encrypted room.
//
//   auto s = std::make_shared<UnencryptedSender>(rooms, transport, NoEncryption::kRefuse,
//                                                "no VOK_STATE_SECRET");
//
// A room whose encryption is not known yet is refused like an encrypted one (kRefuse), as it may
// be one. A refusal's error carries status 403, as the homeserver's own refusals do: sending
// again will not change it (the group route answers it 502). Thread-safe; the warning set is behind a mutex held only to look up and insert.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "matrix/e2ee/rooms.h"
#include "matrix/writer/writer.h"

namespace pelorin::matrix::e2ee {

enum class NoEncryption {
  kRefuse,            // encrypted (or not yet known) rooms get nothing
  kPlainWithWarning,  // VOK_E2EE=off: plain events everywhere, a warning per encrypted room
};

class UnencryptedSender final : public EventSender {
 public:
  // `why`: the reason encryption is not available, for the error ("no VOK_STATE_SECRET").
  UnencryptedSender(std::shared_ptr<const RoomDirectory> rooms, std::shared_ptr<EventSender> inner,
                    NoEncryption mode, std::string why);

  boost::asio::awaitable<Result<SendResult>> SendEvent(std::string roomID,
                                                       std::string_view eventType,
                                                       std::string content,
                                                       std::string transactionID = {}) override;

 private:
  std::shared_ptr<const RoomDirectory> rooms_;
  std::shared_ptr<EventSender> inner_;
  NoEncryption mode_;
  std::string why_;
  std::mutex mu_;
  std::set<std::string, std::less<>> warned_;
};

}  // namespace pelorin::matrix::e2ee
