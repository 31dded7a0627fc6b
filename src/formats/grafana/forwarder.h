// The legacy format as the forward route sees it: Grafana's legacy webhook body, decoded into
// the notification the decision core takes (relay/notification.h). Its key is the rule's
// FullRuleID (not naming the room); it resolves when the state is "ok"; it counts under its
// state and renders the legacy message.
//
//   std::unique_ptr<relay::Format> legacy = grafana::NewFormat(metricRounding);
//   relay::Notification n = grafana::AlertNotification(room, payload, metricRounding);
//
//   AlertForwarder f{poster, metricRounding};          // the same, straight to the core
//   Result<void> r = co_await f.ForwardAlert(room, payload);
//
// The format and the forwarder are read-only once made, shared by every request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "formats/grafana/payload.h"
#include "relay/notification.h"
#include "relay/relay.h"

namespace pelorin::grafana {

// The notification for `payload`, which it copies, posted into `room`.
relay::Notification AlertNotification(std::string room, AlertPayload payload,
                                      int64_t metricRounding);

// Recognises every body (it comes last in the list) and decodes it with DecodeAlertPayload.
std::unique_ptr<relay::Format> NewFormat(int64_t metricRounding);

struct AlertForwarder {
  relay::Poster Poster;  // the decision core, its writer and its table
  int64_t MetricRounding = 3;

  boost::asio::awaitable<Result<void>> ForwardAlert(std::string roomID, const AlertPayload& payload);
};

}  // namespace pelorin::grafana
