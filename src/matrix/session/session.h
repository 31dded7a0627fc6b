// The writer's session with the homeserver: logs one user in by password (or takes the
// operator's access token, checked with whoami), hands out the Writer that posts as that user,
// and logs out at the close; with a keeper (ClientSettings::keeper) it continues the session
// kept at the last start instead, and leaves it logged in. The client-server API's r0 paths.
//
//   Result<std::shared_ptr<WriteCloser>> wc = NewMatrixWriteCloser(settings);
//   std::shared_ptr<Writer> w = (*wc)->GetWriter();
//   Result<SendResult> sent = co_await w->Send(room, body, html);
//   (*wc)->Close();
//
// The login and the close block the calling thread (main), which runs the client's own event
// loop meanwhile; posting is safe from many coroutines and threads at once. Errors carry the
// homeserver's answer but never the password or the access token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "matrix/session/keeper.h"
#include "matrix/writer/writer.h"
#include "net/httpclient/client.h"

namespace pelorin::matrix {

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
  // The deadline of each exchange with the homeserver (VOK_MATRIX_TIMEOUT_SECONDS), connect
  // included; an exchange past it has failed (and may be resent within the budget). A login or
  // token check at start that finds the homeserver unreachable, answered 5xx or not answered in
  // time is tried again with a back-off (500 ms doubling to 30 s, with jitter) while less than
  // 4 × timeout has passed since its first attempt, one log line per attempt given up; any other
  // refusal ends it at once.
  std::chrono::milliseconds timeout{httpclient::Client::kDefaultTimeout};
  // When set: waits up to the given time for a stop (0: only looks) and says whether one came.
  // A stop during the login or its back-off ends it within 50 ms with the error "interrupted
  // during the login".
  std::function<bool(std::chrono::milliseconds)> stop = nullptr;
  // With the access token: the refresh token that renews it when it expires (401
  // M_UNKNOWN_TOKEN with soft_logout), or "". A password login asks for one itself.
  std::string refreshToken = {};
  // When set, the session outlives restarts: it is loaded at start and continued (checked with
  // whoami; refused: the password login again on the same device), kept after the login and
  // after every refresh, and not logged out at the close. Null: a new login at every start and
  // a logout at the close, as without a store.
  std::shared_ptr<SessionKeeper> keeper = nullptr;
};

// What the login established: who is posting, on which device, and whether the close logs it
// out (not for the operator's own token, which stays valid, nor for a kept session).
struct Session {
  std::string userID;
  std::string deviceID;
  bool logoutAtClose = true;
};

class Transport;

// What NewMatrixWriteCloser makes, with what the service needs to wire encryption in: the
// session, the transport every post comes down to, and the place of a sender between the
// writer and the transport.
class MatrixWriteCloser : public WriteCloser {
 public:
  virtual const Session& session() const = 0;
  virtual std::shared_ptr<Transport> transport() const = 0;
  // From now on the writer posts through `sender` (which wraps transport()). Before serving:
  // a writer handed out earlier keeps the transport.
  virtual void SendThrough(std::shared_ptr<EventSender> sender) = 0;
};

// Logs "starting matrix client ..." and logs in (or checks the access token); blocks. `http` may be
// given to share a client (tests); by default the writer makes its own.
Result<std::shared_ptr<WriteCloser>> NewMatrixWriteCloser(
    const ClientSettings& settings, std::shared_ptr<httpclient::Client> http = nullptr);
// The password login without resends.
Result<std::shared_ptr<WriteCloser>> NewMatrixWriteCloser(
    const std::string& user, const std::string& password, const std::string& homeserver,
    std::shared_ptr<httpclient::Client> http = nullptr);

}  // namespace pelorin::matrix
