// The Matrix writer: logs one user in to a homeserver by password (or takes the operator's
// access token), posts messages, replies, reactions and edits into rooms as that user, and logs
// out. It speaks the client-server API's r0 paths.
//
//   Result<std::shared_ptr<WriteCloser>> wc = NewMatrixWriteCloser(user, password, homeserver);
//   std::shared_ptr<Writer> w = (*wc)->GetWriter();
//   Result<SendResult> sent = co_await w->Send(room, body, html);
//   (*wc)->Close();
//
// Posting is safe from many coroutines and threads at once; each post is one request over the
// shared HTTP client, sent again only with a resend budget (ClientSettings::retryBudget). Errors
// carry the homeserver's answer but never the password or the access token.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "net/httpclient/client.h"
#include "matrix/retry.h"
#include "matrix/url.h"

namespace pelorin::matrix {

struct SendResult {
  std::string EventID;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual boost::asio::awaitable<Result<SendResult>> React(std::string roomID, std::string eventID,
                                                           std::string reaction) = 0;
  virtual boost::asio::awaitable<Result<SendResult>> Reply(std::string roomID,
                                                           std::string replyToEventID,
                                                           std::string body,
                                                           std::string formattedBody) = 0;
  virtual boost::asio::awaitable<Result<SendResult>> Send(std::string roomID, std::string body,
                                                          std::string formattedBody) = 0;
  // Replaces the content of the message `eventID` (an m.replace edit): the new bodies go into
  // m.new_content, and the edit's own bodies are the fallback, "* " before each.
  virtual boost::asio::awaitable<Result<SendResult>> Edit(std::string roomID, std::string eventID,
                                                          std::string body,
                                                          std::string formattedBody) = 0;
};

class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  // Ends the resend waits in progress (their posts return their last error) and logs out,
  // unless the writer runs on the operator's access token. Blocks; call it from the main
  // thread, not from an event loop.
  virtual Result<void> Close() = 0;
  virtual std::shared_ptr<Writer> GetWriter() = 0;
};

// The logged-in client's state. The credentials and the budget are set once by the login,
// before any post; afterwards only the transaction counter and the waits change.
struct MatrixClient {
  BaseURL homeserver;
  std::string accessToken;  // set with SetAccessToken, which makes the header lines again
  // The header lines of every request, with a JSON body and without: Content-Type (with a body),
  // User-Agent, and Authorization when there is a token. Made once, shared by every request.
  std::shared_ptr<const std::vector<std::string>> headersWithBody, headersWithoutBody;
  bool logoutAtClose = true;  // false for the operator's own token, which stays valid
  std::chrono::milliseconds retryBudget{0};  // 0: nothing is resent
  Waits waits;  // the resend waits in progress, ended by Close()
  std::atomic<int32_t> txnCounter{0};
  std::shared_ptr<httpclient::Client> http;
};

// How the writer logs in and delivers.
struct ClientSettings {
  std::string homeserver;
  // When not empty, the writer checks this token with the whoami request instead of logging in
  // by password (a refused token is an error), and Close() does not log out.
  std::string accessToken;
  std::string user, password;
  // When above zero, a post answered 429, 502, 503 or 504, or whose exchange failed, is sent
  // again with the same transaction ID after a wait (for a 429 the homeserver's retry_after_ms
  // or Retry-After, else an exponential back-off with jitter), as long as the wait ends within
  // this budget counted from the first attempt; otherwise the last error is returned. One log
  // line per resend names the room, the status and the wait. Close() cuts every wait short.
  std::chrono::milliseconds retryBudget{0};
};

// Logs "starting matrix client ..." and logs in (or checks the access token). `http` may be
// given to share a client (tests); by default the writer makes its own.
Result<std::shared_ptr<WriteCloser>> NewMatrixWriteCloser(
    const ClientSettings& settings, std::shared_ptr<httpclient::Client> http = nullptr);
// The password login without resends.
Result<std::shared_ptr<WriteCloser>> NewMatrixWriteCloser(
    const std::string& user, const std::string& password, const std::string& homeserver,
    std::shared_ptr<httpclient::Client> http = nullptr);

// The content of a message: msgtype, body, format and (when not empty) formatted_body.
std::string buildFormattedMessagePayload(std::string_view body, std::string_view formattedBody);

// Sets the client's access token ("" for none) and the header lines that carry it.
void SetAccessToken(MatrixClient& client, std::string token);

// The user agent sent with every request.
std::string_view UserAgent();

}  // namespace pelorin::matrix
