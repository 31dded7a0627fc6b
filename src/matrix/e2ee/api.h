// The homeserver calls of the device's keys and to-device messages (client-server API v3,
// where Synapse serves the cross-signing upload), over the shared homeserver client.
//
//   KeysApi api("https://hs.example", [c] { return c->headersWithBody; }, http);
//   Result<json::Value> answer = co_await api.Post("keys/query", body);
//
// `headers` gives the header lines of a request with a JSON body (Content-Type, User-Agent,
// Authorization) as they are at the call, so that a token the session renews is used at once.
// Errors carry the homeserver's errcode and error text, never a token or a request body.
// Thread-safe; an exchange runs on the awaiting coroutine's event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/json/json.h"
#include "net/httpclient/client.h"

namespace pelorin::matrix::e2ee {

using HeaderSource = std::function<std::shared_ptr<const std::vector<std::string>>()>;
// Renews the session after an answer 401 M_UNKNOWN_TOKEN to a request that carried `sent`
// (`expired`: the answer said soft_logout, the token may be refreshed); true when there are
// newer header lines to send with.
using Renewal = std::function<boost::asio::awaitable<bool>(
    std::shared_ptr<const std::vector<std::string>> sent, bool expired)>;

// An answer as it came: the status and the body.
struct ApiAnswer {
  long status = 0;
  std::string body;
};

class KeysApi {
 public:
  // `base`: the homeserver's origin and base path, "https://host:port[/base]".
  // `renewal` may be null: an expired token then fails the call.
  KeysApi(std::string base, HeaderSource headers, std::shared_ptr<httpclient::Client> http,
          Renewal renewal = nullptr)
      : base_(std::move(base)),
        headers_(std::move(headers)),
        http_(std::move(http)),
        renewal_(std::move(renewal)) {}

  // `path` follows /_matrix/client/v3/ and is already encoded; `method` and `path` must outlive
  // the call (literals, or locals of the caller). Fails only when no answer came. An answer that
  // the access token expired renews the session (the renewal) and sends once more.
  boost::asio::awaitable<Result<ApiAnswer>> Exchange(std::string_view method,
                                                     std::string_view path, std::string body);
  // A 2xx answer's JSON object, or an error naming the call and the homeserver's errcode.
  boost::asio::awaitable<Result<json::Value>> Call(std::string_view method, std::string_view path,
                                                   std::string body);

 private:
  std::string base_;
  HeaderSource headers_;
  std::shared_ptr<httpclient::Client> http_;
  Renewal renewal_;
};

// The error of a non-2xx answer to `what`.
Error AnswerError(std::string_view what, const ApiAnswer& answer);

}  // namespace pelorin::matrix::e2ee
