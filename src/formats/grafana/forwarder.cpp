#include "formats/grafana/forwarder.h"

#include "formats/grafana/render.h"

namespace pelorin::grafana {

Result<relay::Message> RenderAlertMessage(const AlertPayload& payload,
                                          const cfg::AppSettings& settings) {
  return buildMessageBodiesFromAlert(payload, settings);
}

boost::asio::awaitable<Result<void>> AlertForwarder::ForwardAlert(std::string roomID,
                                                                  const AlertPayload& payload) {
  relay::Notification n;
  n.key = payload.FullRuleID();
  n.room = std::move(roomID);
  n.resolved = payload.State == "ok";
  n.render = [&payload, this] { return RenderAlertMessage(payload, AppSettings); };
  relay::Poster p = poster();
  co_return co_await p.Forward(std::move(n));
}

boost::asio::awaitable<Result<void>> AlertForwarder::sendReaction(std::string roomID,
                                                                  std::string eventID) {
  relay::Poster p = poster();
  co_return co_await p.React(std::move(roomID), std::move(eventID));
}

boost::asio::awaitable<Result<void>> AlertForwarder::sendReply(std::string roomID,
                                                               sentMatrixEvent event) {
  relay::Poster p = poster();
  co_return co_await p.Reply(std::move(roomID), std::move(event));
}

boost::asio::awaitable<Result<void>> AlertForwarder::sendRegularMessage(std::string roomID,
                                                                        const AlertPayload& payload,
                                                                        std::string key) {
  Result<relay::Message> message = RenderAlertMessage(payload, AppSettings);
  if (!message) co_return message.error();
  relay::Poster p = poster();
  co_return co_await p.Post(std::move(roomID), std::move(key), std::move(*message));
}

}  // namespace pelorin::grafana
