#include "matrix/session/session.h"

#include <random>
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

uint64_t Random() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random();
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

// Refreshes the session from the main thread (v3, then v1 where the homeserver answers
// M_UNRECOGNIZED). False, with the error logged, when it cannot.
bool RefreshBlocking(MatrixClient& c) {
  std::string refreshToken;
  {
    std::lock_guard lock(c.tokenMu);
    refreshToken = c.refreshToken;
  }
  if (refreshToken.empty()) return false;
  Result<RefreshedTokens> tokens = Error("no refresh was made");
  for (std::string_view api : {kClientV3, kClientV1}) {
    Prepared p = PrepareRefresh(c, api, refreshToken);
    CallOutcome out = Call(c, p, nullptr);
    if (out.body) {
      tokens = ReadRefreshAnswer(*out.body);
      break;
    }
    tokens = out.body.error();
    if (out.errcode != "M_UNRECOGNIZED") break;
  }
  if (!tokens) {
    log::Printf("refreshing the matrix access token failed: %s",
                log::EscapeControl(tokens.error().text()).c_str());
    return false;
  }
  SetRefreshedTokens(c, tokens->accessToken, tokens->refreshToken);
  return true;
}

class writeCloser : public WriteCloser {
 public:
  writeCloser(std::shared_ptr<MatrixClient> client, Session session, std::chrono::milliseconds timeout)
      : client_(std::move(client)),
        session_(std::move(session)),
        writer_(std::make_shared<ContentWriter>(std::make_shared<Transport>(client_))),
        rooms_(std::make_shared<DirectoryResolver>(client_, timeout)) {}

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
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<RoomResolver> rooms_;
};

// Checks the operator's access token with the whoami request.
Result<Session> CheckToken(MatrixClient& client, const BlockingCalls::StopWait& stop) {
  const Segment segments[] = {{"account", false}, {"whoami", false}};
  Prepared p = Prepare(client, "GET", segments, std::nullopt);
  CallOutcome out = CallAtStart(client, p, stop);
  if (!out.body && out.softLoggedOut && RefreshBlocking(client)) {
    Prepared again = Prepare(client, "GET", segments, std::nullopt);
    out = CallAtStart(client, again, stop);
  }
  if (!out.body) {
    if (out.status == 401 || out.status == 403) {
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
Result<Session> PasswordLogin(MatrixClient& client, const std::string& user,
                              const std::string& password, const BlockingCalls::StopWait& stop) {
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
  Result<Session> session = settings.accessToken.empty()
                                ? PasswordLogin(*client, settings.user, settings.password,
                                                settings.stop)
                                : CheckToken(*client, settings.stop);
  if (!session) return session.error();
  return std::shared_ptr<WriteCloser>(
      std::make_shared<writeCloser>(std::move(client), std::move(*session), settings.timeout));
}

}  // namespace pelorin::matrix
