// The writer's HTTP side: the client-server API's requests on the shared homeserver client, and
// the one primitive every post comes down to, Transport::SendEvent (a PUT of one event with a
// transaction ID of its own, sent again under the resend budget with the same ID, so that the
// homeserver stores it once).
//
//   auto t = std::make_shared<Transport>(client);   // client: a logged-in MatrixClient
//   Result<SendResult> r = co_await t->SendEvent("!room:server", kMessageEvent, content);
//
// The session uses the request helpers (Prepare, Interpret, DecodeAnswer) for its own calls.
// Errors carry the homeserver's answer but never a password or an access token.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/json/json.h"
#include "matrix/transport/retry.h"
#include "matrix/transport/url.h"
#include "matrix/writer/writer.h"
#include "net/httpclient/client.h"

namespace pelorin::matrix {

// The session's own exchanges (the login, the token check, the logout), made from a thread that
// runs no event loop (main): each runs on a loop of this object's own, which the calling thread
// runs while it waits, so that the exchange has a deadline and a stop can cut it short. Calls one
// after another share a kept-alive connection. One caller at a time.
class BlockingCalls {
 public:
  // What ends a call early: waits up to `d` for a stop (0: only looks) and says whether one came.
  using StopWait = std::function<bool(std::chrono::milliseconds d)>;

  // The exchange's outcome (the client's own deadline ends it); a Failure "no answer from the
  // homeserver within N s" when none came even a second after `timeout`; nothing when `stop`
  // came first (seen within 50 ms). An exchange given up is dropped with its connection.
  std::optional<httpclient::Outcome> Perform(httpclient::Client& http, httpclient::Request request,
                                             std::chrono::milliseconds timeout,
                                             const StopWait& stop = nullptr);

 private:
  std::unique_ptr<boost::asio::io_context> loop_;
};

// Tokens a refresh answered, or kept ones.
struct RefreshedTokens {
  std::string accessToken, refreshToken;
};

// Tokens as kept in the store that the replicas share, with the refresh claimed on them.
// The tokens are secrets: never logged, never in an error text.
struct KeptTokens {
  std::string accessToken, refreshToken;
  std::string claimedBy;    // the start refreshing them now, "" when none
  int64_t claimedAtMs = 0;  // when it claimed them, in ms since the epoch
  std::string stored;       // the record's bytes as read: what a swap compares
};

// Where the session keeps its tokens (the session's keeper, for this session's user and device).
// Called from the refreshing coroutine, one call at a time per process.
class KeptTokenStore {
 public:
  virtual ~KeptTokenStore() = default;
  // The kept tokens, nullopt when the store keeps another session or none.
  virtual boost::asio::awaitable<Result<std::optional<KeptTokens>>> Read() = 0;
  // Writes `next` if the store still holds `stored`, in one step: the bytes now stored, or
  // nullopt when another start wrote meanwhile.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> Swap(std::string stored,
                                                                          KeptTokens next) = 0;
  // Writes `next` whatever the store holds.
  virtual boost::asio::awaitable<Result<void>> Save(KeptTokens next) = 0;
};

// The logged-in client's state. The budget is set by the session before any post; the tokens
// change at a refresh, on any thread, so they and the header lines made from them are read and
// written under tokenMu (held for a copy, never across a co_await); besides that only the
// transaction counter and the waits change.
struct MatrixClient {
  BaseURL homeserver;
  mutable std::mutex tokenMu;
  std::string accessToken;   // set with SetAccessToken, which makes the header lines again
  std::string refreshToken;  // "" when the session cannot be refreshed
  // The header lines of every request, with a JSON body and without: Content-Type (with a body),
  // User-Agent, and Authorization when there is a token. Made once, shared by every request.
  std::shared_ptr<const std::vector<std::string>> headersWithBody, headersWithoutBody;
  uint64_t tokenGeneration = 0;  // counts the refreshes
  bool refreshing = false;       // a refresh is under way (one at a time)

  // The header lines for a request with a body or without, and the token generation they carry.
  std::shared_ptr<const std::vector<std::string>> Headers(bool withBody,
                                                          uint64_t* generation = nullptr) const;
  uint64_t Generation() const;
  std::chrono::milliseconds retryBudget{0};  // 0: nothing is resent
  Waits waits;  // the resend waits in progress, ended by the session's close
  Pacer pacer;  // the pace of resends after a refusal for the rate (429)
  std::atomic<int32_t> txnCounter{0};
  std::shared_ptr<httpclient::Client> http;
  // The deadline of each of the session's own exchanges, and the loop they run on.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  BlockingCalls blocking;
  // When set (by the session, before any post): the tokens as kept in the store, which replicas
  // sharing it refresh one at a time (see RefreshSession); `claimant` names this start there.
  std::shared_ptr<KeptTokenStore> kept;
  std::string claimant;
};

// Sets the client's access token ("" for none) and the header lines that carry it.
void SetAccessToken(MatrixClient& client, std::string token);
// Installs the tokens a refresh answered (an empty refresh token keeps the old one) and counts
// the refresh, in one step with the header lines.
void SetRefreshedTokens(MatrixClient& client, std::string accessToken,
                        const std::string& refreshToken);


// The user agent sent with every request.
std::string_view UserAgent();

// A path segment of a call: encoded into the URL, unless it is one known to keep every byte
// (the fixed names, the transaction ID).
struct Segment {
  std::string_view text;
  bool encode = true;
};

struct Prepared {
  httpclient::Request request;
  // For error texts, made only when one is written: the method, the homeserver's path and the
  // segments after it (the caller's, which outlive this).
  std::string_view method;
  std::string_view base_path;
  std::string_view api;  // "/_matrix/client/r0" or another version's prefix
  uint64_t generation = 0;  // of the tokens in the header lines
  std::span<const Segment> segments;

  // The path with every segment unencoded.
  std::string DecodedPath() const;
};

// The prefixes of the client-server API's versions: r0 for the calls pelorin has always made, v3
// for those added since (with r0 as the fallback where a homeserver answers M_UNRECOGNIZED).
inline constexpr std::string_view kClientR0 = "/_matrix/client/r0";
inline constexpr std::string_view kClientV3 = "/_matrix/client/v3";
inline constexpr std::string_view kClientV1 = "/_matrix/client/v1";

// The request of a call: the URL of the segments after the API prefix (r0 unless given), each
// encoded, and the client's header lines.
Prepared Prepare(const MatrixClient& c, std::string_view method, std::span<const Segment> segments,
                 std::optional<std::string> body, std::string_view api = kClientR0);

// An answer that says the access token has expired and may be refreshed: 401 M_UNKNOWN_TOKEN
// with soft_logout true.
bool SoftLoggedOut(const httpclient::Outcome& outcome);
// Any 401 M_UNKNOWN_TOKEN answer.
bool UnknownToken(const httpclient::Outcome& outcome);

// The refresh request (POST v3/refresh, v1 where the homeserver answers M_UNRECOGNIZED, as
// Synapse 1.67 does) for `refreshToken`, without the expired access token: the request and, on
// a 2xx, the new access and refresh tokens (RefreshedTokens) read from the answer.
Prepared PrepareRefresh(const MatrixClient& c, std::string_view api, const std::string& refreshToken);
Result<RefreshedTokens> ReadRefreshAnswer(const std::string& body);

// Refreshes the session after a request that carried the tokens of `generation` was answered
// that its access token expired (one refresh at a time; a caller that finds one under way waits
// for it, up to the client's deadline). True when there are newer tokens to send with. mayStart
// false: only waits for a refresh under way (or one already made) or takes kept tokens newer
// than the client's, never starts a refresh.
//
// With kept tokens (MatrixClient::kept) the replicas sharing them refresh one at a time: kept
// tokens that differ from the client's were refreshed by another replica and are taken; else
// the replica whose swap marks the kept tokens claimed (by `claimant`, now) refreshes and swaps
// in the new pair; one that finds a claim younger than the client's timeout polls the store
// (every 20 ms) until the new pair comes, and takes over a claim older than that (its holder
// stopped). A refresh the homeserver refuses (its refresh token used already) reads the kept
// tokens again and takes newer ones. The new pair is written before it is used.
boost::asio::awaitable<bool> RefreshSession(std::shared_ptr<MatrixClient> client, uint64_t generation,
                                            bool mayStart = true);

// Joins `roomID` (POST v3 join/{room}, r0 where the homeserver does not know v3): a room the bot
// is invited to, or a public one. Leaves it, or declines its invite (POST v3
// rooms/{room}/leave, r0 likewise). An answer that the access token expired refreshes the
// session and the call is made again once. On the awaiting coroutine's event loop.
boost::asio::awaitable<Result<void>> JoinRoom(std::shared_ptr<MatrixClient> client,
                                              std::string roomID);
boost::asio::awaitable<Result<void>> LeaveRoom(std::shared_ptr<MatrixClient> client,
                                               std::string roomID);

// The errcode of a JSON error answer, or "".
std::string ErrorCode(const std::string& body);

// The answer body of a 2xx exchange, or the error text of the failure.
Result<std::string> Interpret(const Prepared& p, httpclient::Outcome outcome);

// An answer that could not be read.
Error Unmarshal(std::string_view cause);

// Reads the named text members of a 2xx answer that must be a JSON object or null.
Result<json::Value> DecodeAnswer(const std::string& body, std::initializer_list<const char*> texts,
                                 const char* what);

// The text member `name` of an object, or "" when absent or not a text.
std::string TextMember(const json::Value& v, const char* name);

// Sends events over the client's HTTP connections. Thread-safe; the exchange runs on the
// awaiting coroutine's event loop.
class Transport : public EventSender {
 public:
  explicit Transport(std::shared_ptr<MatrixClient> client) : client_(std::move(client)) {}

  // `eventType` must outlive the call (the writer passes literals). A post answered that the
  // access token expired (SoftLoggedOut) refreshes the session once (one refresh at a time for
  // all posts; the others wait for it) and is sent again once. A post refused 403
  // M_FORBIDDEN (not in the room) joins the room once and, when that works, is sent once more;
  // one log line says how that went. With a resend budget, a
  // 429, 502, 503, 504 or failed exchange is sent again after a wait (for a 429 the
  // homeserver's retry_after_ms or Retry-After, else an exponential back-off with jitter) as
  // long as the wait ends within the budget counted from the first attempt; one log line per
  // resend names the room, the status and the wait.
  boost::asio::awaitable<Result<SendResult>> SendEvent(std::string roomID,
                                                       std::string_view eventType,
                                                       std::string content,
                                                       std::string transactionID = {}) override;

  // The content of the room's state event of type `eventType` with an empty state key (GET v3
  // rooms/{room}/state/{type}), or nullopt when the room has none (404 M_NOT_FOUND). An expired
  // token is refreshed, and a refused or failed exchange resent under the budget, as for a post;
  // a 403 M_FORBIDDEN (not in the room) joins the room once and asks again, with one log line.
  boost::asio::awaitable<Result<std::optional<std::string>>> RoomState(std::string roomID,
                                                                     std::string_view eventType);
  // The user IDs of the room's joined members (GET v3 rooms/{room}/joined_members), with the
  // same refresh and join.
  boost::asio::awaitable<Result<std::vector<std::string>>> JoinedMembers(std::string roomID);

  const std::shared_ptr<MatrixClient>& client() const { return client_; }

 private:
  // A GET of a room's `segments` (v3): the 2xx answer's body, nullopt for 404 M_NOT_FOUND.
  boost::asio::awaitable<Result<std::optional<std::string>>> GetInRoom(
      const std::string& roomID, std::span<const Segment> segments);

  std::shared_ptr<MatrixClient> client_;
};

}  // namespace pelorin::matrix
