// Request handling of the forward route, as separate steps that tests can call without sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "error/result.h"
#include "grafana/payload.h"
#include "http/server.h"

namespace pelorin::server {

boost::asio::awaitable<Result<std::string>> getRequestBodyAsBytes(http::Request& r);

// "%s request received at URL: %s" in the log, then the raw body and a line feed on standard
// output (one write, so concurrent dumps never interleave).
void logPayload(const http::Request& r, const std::string& body);

// The first value of "roomId" in the query, or "url param 'roomId' is missing".
Result<std::string> getRoomIDFromURL(const http::Request& r);

Result<grafana::AlertPayload> getAlertPayloadFromRequestBody(const std::string& body);

// Whether the request carries the webhook secret: as the password of HTTP basic credentials
// (any user name) or as a bearer token. Compared in time independent of where they differ.
bool CarriesWebhookSecret(const http::Request& r, const std::string& secret);

}  // namespace pelorin::server
