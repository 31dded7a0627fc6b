#include "matrix/session/session.h"

#include "base/json/json.h"
#include "base/log/log.h"
#include "matrix/content/content.h"
#include "matrix/transport/transport.h"

namespace pelorin::matrix {
namespace {

class writeCloser : public WriteCloser {
 public:
  writeCloser(std::shared_ptr<MatrixClient> client, Session session)
      : client_(std::move(client)),
        session_(std::move(session)),
        writer_(std::make_shared<ContentWriter>(std::make_shared<Transport>(client_))) {}

  Result<void> Close() override {
    MatrixClient& c = *client_;
    c.waits.Stop();
    if (!session_.logoutAtClose) return {};
    const Segment segments[] = {{"logout", false}};
    Prepared p = Prepare(c, "POST", segments, std::nullopt);
    Result<std::string> body = Interpret(p, c.http->PerformSync(std::move(p.request)));
    if (!body) return body.error();
    Result<json::Value> answer = DecodeAnswer(*body, {}, "the logout answer");
    if (!answer) return answer.error();
    return {};
  }

  std::shared_ptr<Writer> GetWriter() override { return writer_; }

 private:
  std::shared_ptr<MatrixClient> client_;
  Session session_;
  std::shared_ptr<Writer> writer_;
};

// Checks the operator's access token with the whoami request.
Result<Session> CheckToken(MatrixClient& client) {
  const Segment segments[] = {{"account", false}, {"whoami", false}};
  Prepared p = Prepare(client, "GET", segments, std::nullopt);
  httpclient::Outcome outcome = client.http->PerformSync(std::move(p.request));
  const auto* r = std::get_if<httpclient::Response>(&outcome);
  const bool refused = r != nullptr && (r->status == 401 || r->status == 403);
  Result<std::string> body = Interpret(p, std::move(outcome));
  if (!body) {
    if (refused) return Error::Wrap("the matrix access token was refused", body.error().text());
    return body.error();
  }
  Result<json::Value> answer = DecodeAnswer(*body, {"user_id", "device_id"}, "the whoami answer");
  if (!answer) return answer.error();
  Session s{TextMember(*answer, "user_id"), TextMember(*answer, "device_id"), false};
  if (s.userID.empty()) return Unmarshal("the whoami answer names no user");
  return s;
}

// The password login; the client takes the access token of the answer.
Result<Session> PasswordLogin(MatrixClient& client, const std::string& user,
                              const std::string& password) {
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
  body += '}';
  const Segment segments[] = {{"login", false}};
  Prepared p = Prepare(client, "POST", segments, std::move(body));
  Result<std::string> answer_body = Interpret(p, client.http->PerformSync(std::move(p.request)));
  if (!answer_body) return answer_body.error();
  Result<json::Value> answer =
      DecodeAnswer(*answer_body, {"access_token", "device_id", "user_id"}, "the login answer");
  if (!answer) return answer.error();
  SetAccessToken(client, TextMember(*answer, "access_token"));
  return Session{TextMember(*answer, "user_id"), TextMember(*answer, "device_id"), true};
}

}  // namespace

Result<std::shared_ptr<WriteCloser>> NewMatrixWriteCloser(const std::string& user,
                                                          const std::string& password,
                                                          const std::string& homeserver,
                                                          std::shared_ptr<httpclient::Client> http) {
  return NewMatrixWriteCloser(ClientSettings{homeserver, "", user, password}, std::move(http));
}

Result<std::shared_ptr<WriteCloser>> NewMatrixWriteCloser(const ClientSettings& settings,
                                                          std::shared_ptr<httpclient::Client> http) {
  log::Print("starting matrix client ...");
  Result<BaseURL> base = ParseHomeserverURL(settings.homeserver);
  if (!base) return base.error();
  auto client = std::make_shared<MatrixClient>();
  client->homeserver = std::move(*base);
  client->retryBudget = settings.retryBudget;
  client->http = http ? std::move(http) : std::make_shared<httpclient::Client>(settings.timeout);
  SetAccessToken(*client, settings.accessToken);
  Result<Session> session = settings.accessToken.empty()
                                ? PasswordLogin(*client, settings.user, settings.password)
                                : CheckToken(*client);
  if (!session) return session.error();
  return std::shared_ptr<WriteCloser>(
      std::make_shared<writeCloser>(std::move(client), std::move(*session)));
}

}  // namespace pelorin::matrix
