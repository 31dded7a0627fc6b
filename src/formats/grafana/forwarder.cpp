/*
 * Maps a decoded Grafana payload to the core's notification; the route's format and the direct
 * forwarder both go through AlertNotification, so key, log line and rendering agree.
 */
#include "formats/grafana/forwarder.h"

#include "base/log/log.h"
#include "formats/grafana/render.h"

namespace pelorin::grafana {

relay::Notification AlertNotification(std::string room, AlertPayload payload,
                                      int64_t metricRounding) {
  relay::Notification n;
  n.key = payload.FullRuleID();
  n.resolved = payload.State == "ok";
  n.countedState = payload.State;
  // Put together in one allocation (the chain of + made three).
  constexpr std::string_view kReceived = "alert received (", kForwarding = ") - forwarding to room: ";
  // Built before `room` is moved from below; escaping keeps control characters out of the log
  // line.
  std::string escaped = log::EscapeControl(room);
  n.logLine.reserve(kReceived.size() + n.key.size() + kForwarding.size() + escaped.size());
  n.logLine.append(kReceived).append(n.key).append(kForwarding).append(escaped);
  n.room = std::move(room);
  // The closure outlives this call, so it owns the payload; the fields read above must be taken
  // before this move.
  n.render = [payload = std::move(payload), metricRounding](const relay::Budget& budget) {
    return RenderAlertMessage(payload, metricRounding, budget);
  };
  return n;
}

std::unique_ptr<relay::Format> NewFormat(int64_t metricRounding) {
  return relay::MakeFormat(
      [](const json::Outline&) { return true; },
      [metricRounding](std::string room, std::string_view body) -> Result<relay::Notification> {
        // Skips DecodeAlertPayload's whole-body check, so the body must already have passed
        // json::Check.
        Result<AlertPayload> payload = DecodeAlertPayloadOnce(body);
        if (!payload) return payload.error();
        return AlertNotification(std::move(room), std::move(*payload), metricRounding);
      });
}

// The awaitable starts lazily: `payload` must live until it is first awaited, after which the
// notification holds a copy.
boost::asio::awaitable<Result<void>> AlertForwarder::ForwardAlert(std::string roomID,
                                                                  const AlertPayload& payload) {
  relay::Notification n = AlertNotification(std::move(roomID), payload, MetricRounding);
  relay::Poster p = Poster;
  co_return co_await p.Forward(std::move(n));
}

}  // namespace pelorin::grafana
