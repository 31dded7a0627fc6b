// Request handling of the forward route, as separate steps that tests can call without sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/cfg/cfg.h"
#include "base/error/result.h"
#include "net/http/server.h"
#include "base/json/json.h"
#include "service/server/metrics.h"

namespace pelorin::server {

boost::asio::awaitable<Result<std::string>> getRequestBodyAsBytes(http::Request& r);

// "%s request received at URL: %s" in the log, then the raw body and a line feed on standard
// output (one write, so concurrent dumps never interleave).
void logPayload(const http::Request& r, const std::string& body);

// The first value of "roomId" in the query, or "url param 'roomId' is missing".
Result<std::string> getRoomIDFromURL(const http::Request& r);

// Whether the request carries the webhook secret: as the password of HTTP basic credentials
// (any user name) or as a bearer token. Compared in time independent of where they differ.
bool CarriesWebhookSecret(const http::Request& r, const std::string& secret);

// Whether the request carries Grafana's signature of `body` as the settings ask for it (see
// cfg::AppSettings::WebhookHmacSecret): a hex HMAC-SHA256, compared in constant time; with a
// timestamp header, its Unix seconds within kMaxSignatureAge of `now` (Unix seconds) and signed
// with the body. Call only with a secret set.
bool CarriesWebhookSignature(const http::Request& r, std::string_view body,
                             const cfg::AppSettings& settings, int64_t now);
inline constexpr int64_t kMaxSignatureAge = 300;

}  // namespace pelorin::server
