// Decides what to post for each decoded legacy alert: a new message, or — for a resolved alert
// whose earlier message is still known — a reaction on it or a reply to it, as ResolveMode says.
// The decisions are the shared ones of relay::Poster; this adds the legacy key (the rule's
// FullRuleID, not naming the room) and the legacy renderings.
//
//   AlertForwarder f{settings, writer, store};
//   Result<void> r = co_await f.ForwardAlert(room, payload);
//
// ForwardAlert runs from many requests at once; the store is shared and makes its take atomic.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "service/cfg/cfg.h"
#include "base/error/result.h"
#include "formats/grafana/payload.h"
#include "matrix/writer/writer.h"
#include "relay/relay.h"
#include "state/store/store.h"

namespace pelorin::grafana {

using store::sentMatrixEvent;
using relay::kResolvedReaction;

struct AlertForwarder {
  cfg::AppSettings AppSettings;
  std::shared_ptr<matrix::Writer> Writer;
  std::shared_ptr<store::Store> Store;  // the table of sent messages

  // `payload` must stay alive until the returned coroutine completes.
  boost::asio::awaitable<Result<void>> ForwardAlert(std::string roomID, const AlertPayload& payload);

  boost::asio::awaitable<Result<void>> sendReaction(std::string roomID, std::string eventID);
  boost::asio::awaitable<Result<void>> sendReply(std::string roomID, sentMatrixEvent event);
  boost::asio::awaitable<Result<void>> sendRegularMessage(std::string roomID,
                                                          const AlertPayload& payload,
                                                          std::string key);

  // The shared decision core over this forwarder's mode, writer and store.
  relay::Poster poster() const { return relay::Poster{AppSettings.ResolveMode, Writer, Store}; }
};

// The legacy message for `payload`: the HTML body and the plain text made from it.
Result<relay::Message> RenderAlertMessage(const AlertPayload& payload,
                                          const cfg::AppSettings& settings);

}  // namespace pelorin::grafana
