// Decides what to post for each decoded alert: a new message, or — for a resolved alert whose
// earlier message is still known — a reaction on it or a reply to it, as ResolveMode says. The
// last new message per rule is remembered in one process-wide table.
//
//   AlertForwarder f{settings, writer};
//   Result<void> r = co_await f.ForwardAlert(room, payload);
//
// ForwardAlert runs from many requests at once. The table's lock is held only for a lookup,
// insertion or removal: never while rendering, talking to the homeserver or across a co_await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "cfg/cfg.h"
#include "error/result.h"
#include "grafana/payload.h"
#include "matrix/matrix.h"

namespace pelorin::grafana {

struct sentMatrixEvent {
  std::string eventID;
  std::string sentFormattedBody;
};

// The reaction put on a resolved alert's message: U+2705.
inline constexpr std::string_view kResolvedReaction = "\xE2\x9C\x85";

struct AlertForwarder {
  cfg::AppSettings AppSettings;
  std::shared_ptr<matrix::Writer> Writer;

  // `payload` must stay alive until the returned coroutine completes.
  boost::asio::awaitable<Result<void>> ForwardAlert(std::string roomID, const AlertPayload& payload);

  boost::asio::awaitable<Result<void>> sendReaction(std::string roomID, std::string eventID);
  boost::asio::awaitable<Result<void>> sendReply(std::string roomID, sentMatrixEvent event);
  boost::asio::awaitable<Result<void>> sendRegularMessage(std::string roomID,
                                                          const AlertPayload& payload,
                                                          std::string key);
};

// The table of sent messages, for tests and diagnostics.
std::optional<sentMatrixEvent> LookupSentMatrixEvent(const std::string& key);
void ClearSentMatrixEvents();
size_t SentMatrixEventCount();

}  // namespace pelorin::grafana
