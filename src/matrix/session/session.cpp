#include "matrix/session/session.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>
#include <thread>

#include "base/json/json.h"
#include "base/log/log.h"
#include "matrix/content/content.h"
#include "matrix/transport/directory.h"
#include "matrix/transport/transport.h"

namespace pelorin::matrix {
namespace {

constexpr std::string_view kInterrupted = "interrupted during the login";

// One of the session's exchanges: the answer body of a 2xx, or the error.
struct CallOutcome {
  Result<std::string> body = std::string();
  long status = 0;         // the answer's status; 0 when none came
  bool transient = false;  // unreachable, 5xx or no answer in time (not a refused certificate)
  bool stopped = false;    // the stop came first
  bool softLoggedOut = false;  // the access token expired and may be refreshed
  std::string errcode;         // of an error answer
};

CallOutcome Call(MatrixClient& c, const Prepared& p, const BlockingCalls::StopWait& stop) {
  httpclient::Request request = p.request;
  std::optional<httpclient::Outcome> o = c.blocking.Perform(*c.http, std::move(request), c.timeout, stop);
  CallOutcome out;
  if (!o) {
    out.body = Error(std::string(kInterrupted));
    out.stopped = true;
    return out;
  }
  out.softLoggedOut = SoftLoggedOut(*o);
  if (const auto* r = std::get_if<httpclient::Response>(&*o)) {
    out.status = r->status;
    out.transient = r->status >= 500;
    if (r->status >= 400) out.errcode = ErrorCode(r->body);
  } else {
    out.transient = !std::get<httpclient::Failure>(*o).tls_refused;
  }
  out.body = Interpret(p, std::move(*o));
  return out;
}

// Keeps a loop given up until the process ends, never destroyed: a store's thread may still
// post to it. Reachable, so that a leak check does not count it. Main thread only.
void GiveUp(std::shared_ptr<boost::asio::io_context> loop) {
  static auto* givenUp = new std::vector<std::shared_ptr<boost::asio::io_context>>();
  givenUp->push_back(std::move(loop));
}

// Runs the awaitable `make` gives on a loop of its own on the calling thread (main) until it
// ends, or nothing when `deadline` passes first (a backstop: the store has deadlines of its
// own). The loop runs until it has no work left, not only until the answer: a store's thread
// still holds the loop's executor (counted as work) for a moment after it posted the answer, and
// a loop destroyed before it lets go would be used after its end. A loop given up at the
// deadline is left to the coroutine and to whoever holds its executor.
template <class T>
std::optional<T> RunOnMain(std::function<boost::asio::awaitable<T>()> make,
                           std::chrono::milliseconds deadline) {
  auto loop = std::make_shared<boost::asio::io_context>(1);
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(
      *loop,
      [out, make = std::move(make)]() -> boost::asio::awaitable<void> {
        out->emplace(co_await make());
      },
      boost::asio::detached);
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!loop->stopped()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      GiveUp(std::move(loop));
      break;
    }
    loop->run_one_for(until - now);
  }
  return std::move(*out);
}

// Call, made again while it fails transiently and the next attempt starts within 4 × timeout of
// the first, after a back-off; each attempt given up logs one line.
CallOutcome CallAtStart(MatrixClient& c, const Prepared& p, const BlockingCalls::StopWait& stop) {
  const auto first = std::chrono::steady_clock::now();
  const auto window = 4 * c.timeout;
  for (int attempt = 1;; ++attempt) {
    CallOutcome out = Call(c, p, stop);
    if (out.stopped || out.body || !out.transient) return out;
    std::chrono::milliseconds wait = BackOff(attempt, Random(), std::chrono::seconds(30));
    if (std::chrono::steady_clock::now() + wait - first >= window) return out;
    log::Printf("homeserver not ready (attempt %d), trying again in %lld ms: %s", attempt,
                static_cast<long long>(wait.count()),
                log::EscapeControl(out.body.error().text()).c_str());
    bool stopped = false;
    if (stop) {
      stopped = stop(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    if (stopped) {
      out.body = Error(std::string(kInterrupted));
      out.stopped = true;
      return out;
    }
  }
}

// Refreshes the session from the main thread as a post would (RefreshSession, on a loop of its
// own), the tokens of `generation` having expired. False, with the error logged, when it cannot.
bool RefreshBlocking(MatrixClient& c) {
  // The client outlives the call: the session owns it, and a loop given up is never run again.
  std::shared_ptr<MatrixClient> client(std::shared_ptr<MatrixClient>(), &c);
  const uint64_t generation = c.Generation();
  std::optional<bool> refreshed = RunOnMain<bool>(
      [client, generation]() { return RefreshSession(client, generation, true); },
      3 * c.timeout + std::chrono::seconds(2));
  if (!refreshed) log::Print("refreshing the matrix access token failed: no end in time");
  return refreshed.value_or(false);
}

class writeCloser : public MatrixWriteCloser {
 public:
  writeCloser(std::shared_ptr<MatrixClient> client, Session session, std::chrono::milliseconds timeout)
      : client_(std::move(client)),
        session_(std::move(session)),
        transport_(std::make_shared<Transport>(client_)),
        writer_(std::make_shared<ContentWriter>(transport_)),
        rooms_(std::make_shared<DirectoryResolver>(client_, timeout)) {}

  const Session& session() const override { return session_; }
  std::shared_ptr<Transport> transport() const override { return transport_; }
  void SendThrough(std::shared_ptr<EventSender> sender) override {
    writer_ = std::make_shared<ContentWriter>(std::move(sender));
  }

  Result<void> Close() override {
    MatrixClient& c = *client_;
    c.waits.Stop();
    if (!session_.logoutAtClose) return {};
    const Segment segments[] = {{"logout", false}};
    Prepared p = Prepare(c, "POST", segments, std::nullopt);
    CallOutcome out = Call(c, p, nullptr);
    if (out.softLoggedOut && RefreshBlocking(c)) {  // an expired token logs out once refreshed
      Prepared again = Prepare(c, "POST", segments, std::nullopt);
      out = Call(c, again, nullptr);
    }
    Result<std::string> body = std::move(out.body);
    if (!body) return body.error();
    Result<json::Value> answer = DecodeAnswer(*body, {}, "the logout answer");
    if (!answer) return answer.error();
    return {};
  }

  std::shared_ptr<Writer> GetWriter() override { return writer_; }
  std::shared_ptr<RoomResolver> GetRoomResolver() override { return rooms_; }

 private:
  std::shared_ptr<MatrixClient> client_;
  Session session_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<RoomResolver> rooms_;
};

// Checks the operator's access token with the whoami request.
// `refused` (when given) tells whether the homeserver refused the token (401 or 403).
Result<Session> CheckToken(MatrixClient& client, const BlockingCalls::StopWait& stop,
                           bool* refused = nullptr) {
  const Segment segments[] = {{"account", false}, {"whoami", false}};
  Prepared p = Prepare(client, "GET", segments, std::nullopt);
  CallOutcome out = CallAtStart(client, p, stop);
  if (!out.body && out.softLoggedOut && RefreshBlocking(client)) {
    Prepared again = Prepare(client, "GET", segments, std::nullopt);
    out = CallAtStart(client, again, stop);
  }
  if (!out.body) {
    if (out.status == 401 || out.status == 403) {
      if (refused != nullptr) *refused = true;
      return Error::Wrap("the matrix access token was refused", out.body.error().text());
    }
    return out.body.error();
  }
  Result<json::Value> answer = DecodeAnswer(*out.body, {"user_id", "device_id"}, "the whoami answer");
  if (!answer) return answer.error();
  Session s{TextMember(*answer, "user_id"), TextMember(*answer, "device_id"), false};
  if (s.userID.empty()) return Unmarshal("the whoami answer names no user");
  return s;
}

// The password login; the client takes the access token of the answer.
// `device` (when not empty) continues that device: its ID stays, and so do its keys.
Result<Session> PasswordLogin(MatrixClient& client, const std::string& user,
                              const std::string& password, const BlockingCalls::StopWait& stop,
                              const std::string& device = "") {
  std::string body = "{\"type\":\"m.login.password\",\"identifier\":{\"type\":\"m.id.user\"";
  if (!user.empty()) {
    body += ",\"user\":";
    json::AppendString(body, user);
  }
  body += '}';
  if (!password.empty()) {
    body += ",\"password\":";
    json::AppendString(body, password);
  }
  if (!device.empty()) {
    body += ",\"device_id\":";
    json::AppendString(body, device);
  }
  // Access tokens that expire are refreshed (a homeserver that issues none ignores this).
  body += ",\"refresh_token\":true}";
  const Segment segments[] = {{"login", false}};
  Prepared p = Prepare(client, "POST", segments, std::move(body));
  Result<std::string> answer_body = CallAtStart(client, p, stop).body;
  if (!answer_body) return answer_body.error();
  Result<json::Value> answer =
      DecodeAnswer(*answer_body, {"access_token", "device_id", "user_id", "refresh_token"},
                   "the login answer");
  if (!answer) return answer.error();
  SetAccessToken(client, TextMember(*answer, "access_token"));
  {
    std::lock_guard lock(client.tokenMu);
    client.refreshToken = TextMember(*answer, "refresh_token");
  }
  return Session{TextMember(*answer, "user_id"), TextMember(*answer, "device_id"), true};
}

// The hex SHA-256 of an operator's access token: tells a session kept from it apart from one
// kept from another token, without keeping the token itself.
std::string Digest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Whether the configured login name is the user `userID`: the whole ID, or its localpart (in
// any case, as homeservers fold it at the login).
bool SameUser(std::string_view configured, std::string_view userID) {
  if (configured == userID) return true;
  if (configured.empty() || userID.size() < configured.size() + 2 || userID[0] != '@' ||
      userID[configured.size() + 1] != ':') {
    return false;
  }
  for (size_t i = 0; i < configured.size(); ++i) {
    char c = configured[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != userID[i + 1]) return false;
  }
  return true;
}

KeptSession KeptOf(MatrixClient& c, const Session& session, std::string origin) {
  KeptSession k;
  k.homeserver = c.homeserver.origin + c.homeserver.path;
  k.userID = session.userID;
  k.deviceID = session.deviceID;
  {
    std::lock_guard lock(c.tokenMu);
    k.accessToken = c.accessToken;
    k.refreshToken = c.refreshToken;
  }
  k.origin = std::move(origin);
  return k;
}

// The kept tokens of the session `identity` names (the same homeserver, user, device and
// origin) in the keeper's record; another session's record is none of this one's.
class SessionTokens final : public KeptTokenStore {
 public:
  SessionTokens(std::shared_ptr<SessionKeeper> keeper, KeptSession identity)
      : keeper_(std::move(keeper)), identity_(std::move(identity)) {}

  boost::asio::awaitable<Result<std::optional<KeptTokens>>> Read() override {
    Result<std::optional<KeptRead>> read = co_await keeper_->Read();
    if (!read) co_return read.error();
    if (!*read) co_return std::optional<KeptTokens>();
    const KeptSession& k = (*read)->session;
    if (k.homeserver != identity_.homeserver || k.userID != identity_.userID ||
        k.deviceID != identity_.deviceID || k.origin != identity_.origin) {
      co_return std::optional<KeptTokens>();
    }
    KeptTokens t;
    t.accessToken = k.accessToken;
    t.refreshToken = k.refreshToken;
    t.claimedBy = k.refreshingBy;
    t.claimedAtMs = k.refreshingSinceMs;
    t.stored = std::move((*read)->stored);
    co_return std::optional<KeptTokens>(std::move(t));
  }

  boost::asio::awaitable<Result<std::optional<std::string>>> Swap(std::string stored,
                                                                  KeptTokens next) override {
    co_return co_await keeper_->Swap(std::move(stored), Of(std::move(next)));
  }

  boost::asio::awaitable<Result<void>> Save(KeptTokens next) override {
    co_return co_await keeper_->Save(Of(std::move(next)));
  }

 private:
  KeptSession Of(KeptTokens t) const {
    KeptSession k = identity_;
    k.accessToken = std::move(t.accessToken);
    k.refreshToken = std::move(t.refreshToken);
    k.refreshingBy = std::move(t.claimedBy);
    k.refreshingSinceMs = t.claimedAtMs;
    return k;
  }

  std::shared_ptr<SessionKeeper> keeper_;
  KeptSession identity_;
};

// A name for this start in the claims on the kept tokens: 16 random hex digits.
std::string Claimant() {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t r = Random();
  std::string out;
  for (int i = 0; i < 16; ++i, r >>= 4) out += kHex[r & 15];
  return out;
}

// From now on every refresh of the client's tokens reads and writes the kept session of
// `identity` (its tokens aside), one replica at a time.
void ShareRefreshes(MatrixClient& c, const std::shared_ptr<SessionKeeper>& keeper,
                    KeptSession identity) {
  identity.accessToken.clear();
  identity.refreshToken.clear();
  identity.refreshingBy.clear();
  identity.refreshingSinceMs = 0;
  c.kept = std::make_shared<SessionTokens>(keeper, std::move(identity));
  if (c.claimant.empty()) c.claimant = Claimant();
}

// Takes the kept session's tokens up; an expired one is refreshed as while serving: one replica
// at a time.
void ContinueKept(MatrixClient& c, const std::shared_ptr<SessionKeeper>& keeper,
                  const KeptSession& kept) {
  SetAccessToken(c, kept.accessToken);
  {
    std::lock_guard lock(c.tokenMu);
    c.refreshToken = kept.refreshToken;
  }
  ShareRefreshes(c, keeper, kept);
}

// Keeps the session as it stands and, when that worked, every refresh of its tokens from now on,
// shared with the replicas that keep it in the same store.
bool Keep(MatrixClient& c, const std::shared_ptr<SessionKeeper>& keeper, const Session& session,
          const std::string& origin) {
  KeptSession k = KeptOf(c, session, origin);
  std::optional<Result<void>> saved = RunOnMain<Result<void>>(
      [&]() -> boost::asio::awaitable<Result<void>> { return keeper->Save(std::move(k)); },
      c.timeout);
  if (!saved || !*saved) {
    std::string why = saved ? saved->error().text() : "the state store did not answer";
    log::Printf("the matrix session is not kept: %s", log::EscapeControl(why).c_str());
    return false;
  }
  ShareRefreshes(c, keeper, KeptOf(c, session, origin));
  return true;
}

// The kept session, nullopt when none is kept or it cannot be read (one line says why).
std::optional<KeptSession> LoadKept(MatrixClient& c, SessionKeeper& keeper) {
  std::optional<Result<std::optional<KeptSession>>> loaded =
      RunOnMain<Result<std::optional<KeptSession>>>(
          [&]() -> boost::asio::awaitable<Result<std::optional<KeptSession>>> {
            return keeper.Load();
          },
          c.timeout);
  if (!loaded || !*loaded) {
    std::string why = loaded ? loaded->error().text() : "the state store did not answer";
    log::Printf("the kept matrix session cannot be read (%s); logging in as a new device",
                log::EscapeControl(why).c_str());
    return std::nullopt;
  }
  return std::move(**loaded);
}

// The start with a keeper and a password: the kept session of the same homeserver and user is
// checked with whoami and continued; one the homeserver refuses is logged in again on its
// device; otherwise a new device logs in. The session is kept, and not logged out at the close
// unless keeping it failed.
Result<Session> StartKeptByPassword(MatrixClient& c, const ClientSettings& settings) {
  std::string device;
  std::optional<KeptSession> kept = LoadKept(c, *settings.keeper);
  if (kept && kept->homeserver == c.homeserver.origin + c.homeserver.path &&
      kept->origin.empty() && SameUser(settings.user, kept->userID) && !kept->deviceID.empty()) {
    ContinueKept(c, settings.keeper, *kept);
    bool refused = false;
    Result<Session> checked = CheckToken(c, settings.stop, &refused);
    if (checked && checked->userID == kept->userID) {
      checked->logoutAtClose = false;
      log::Printf("continuing the kept matrix session of %s on device %s",
                  log::EscapeControl(checked->userID).c_str(),
                  log::EscapeControl(checked->deviceID).c_str());
      (void)Keep(c, settings.keeper, *checked, "");
      return checked;
    }
    if (!checked && !refused) return checked.error();
    if (checked) {  // the homeserver names another user: its device is not ours to continue
      log::Print("the kept matrix session is of another user or homeserver; logging in as a new "
                 "device");
    } else {
      log::Printf("the kept matrix session was refused (%s); logging in again on device %s",
                  log::EscapeControl(checked.error().text()).c_str(),
                  log::EscapeControl(kept->deviceID).c_str());
      device = kept->deviceID;
    }
    c.kept = nullptr;
    SetAccessToken(c, "");
    std::lock_guard lock(c.tokenMu);
    c.refreshToken.clear();
  } else if (kept) {
    log::Print("the kept matrix session is of another user or homeserver; logging in as a new "
               "device");
  }
  Result<Session> session = PasswordLogin(c, settings.user, settings.password, settings.stop, device);
  if (!session) return session.error();
  session->logoutAtClose = !Keep(c, settings.keeper, *session, "");
  return session;
}

// The start with a keeper and an operator's access token: a session kept from the same token
// continues with the tokens kept (its refreshes replaced the operator's), and is refused as
// the operator's would be; otherwise the operator's token is checked. Either is kept; neither
// is logged out at the close.
Result<Session> StartKeptByToken(MatrixClient& c, const ClientSettings& settings) {
  const std::string origin = Digest(settings.accessToken);
  std::optional<KeptSession> kept = LoadKept(c, *settings.keeper);
  if (kept && kept->homeserver == c.homeserver.origin + c.homeserver.path && !origin.empty() &&
      kept->origin == origin) {
    ContinueKept(c, settings.keeper, *kept);
  }
  Result<Session> session = CheckToken(c, settings.stop);
  if (!session) return session.error();
  (void)Keep(c, settings.keeper, *session, origin);
  return session;
}

}  // namespace

Result<std::shared_ptr<WriteCloser>> NewMatrixWriteCloser(const std::string& user,
                                                          const std::string& password,
                                                          const std::string& homeserver,
                                                          std::shared_ptr<httpclient::Client> http) {
  ClientSettings settings;
  settings.homeserver = homeserver;
  settings.user = user;
  settings.password = password;
  return NewMatrixWriteCloser(settings, std::move(http));
}

Result<std::shared_ptr<WriteCloser>> NewMatrixWriteCloser(const ClientSettings& settings,
                                                          std::shared_ptr<httpclient::Client> http) {
  log::Print("starting matrix client ...");
  Result<BaseURL> base = ParseHomeserverURL(settings.homeserver);
  if (!base) return base.error();
  auto client = std::make_shared<MatrixClient>();
  client->homeserver = std::move(*base);
  client->retryBudget = settings.retryBudget;
  client->timeout = settings.timeout;
  client->http = http ? std::move(http) : std::make_shared<httpclient::Client>(settings.timeout);
  SetAccessToken(*client, settings.accessToken);
  client->refreshToken = settings.accessToken.empty() ? std::string() : settings.refreshToken;
  Result<Session> session = Error("no login was made");
  if (settings.keeper) {
    session = settings.accessToken.empty() ? StartKeptByPassword(*client, settings)
                                           : StartKeptByToken(*client, settings);
  } else {
    session = settings.accessToken.empty()
                  ? PasswordLogin(*client, settings.user, settings.password, settings.stop)
                  : CheckToken(*client, settings.stop);
  }
  if (!session) return session.error();
  return std::shared_ptr<WriteCloser>(
      std::make_shared<writeCloser>(std::move(client), std::move(*session), settings.timeout));
}

}  // namespace pelorin::matrix
