/*
 * Carries a JSON request to the homeserver and turns what comes back into a JSON object or an
 * error. Call builds on Exchange, which handles the sending and a single renewal of the session,
 * and AnswerError words the refusals. Callers that must look at the status themselves use Exchange
 * directly.
 */
#include "matrix/e2ee/api.h"

#include "matrix/transport/transport.h"

namespace pelorin::matrix::e2ee {

boost::asio::awaitable<Result<ApiAnswer>> KeysApi::Exchange(std::string_view method,
                                                            std::string_view path,
                                                            std::string body) {
  for (int attempt = 0;; ++attempt) {
    httpclient::Request request;
    request.method = method;
    request.url = base_ + "/_matrix/client/v3/";
    request.url += path;
    // Kept past the send so that the renewal can be told which header lines the homeserver
    // rejected.
    std::shared_ptr<const std::vector<std::string>> sent = headers_();
    request.shared_headers = sent;
    // The first attempt copies the body because a second may need it; the second is the last, so
    // it can move it.
    request.body = attempt == 0 ? body : std::move(body);
    httpclient::Outcome outcome = co_await http_->Perform(std::move(request));
    if (auto* f = std::get_if<httpclient::Failure>(&outcome)) {
      co_return Error::Wrap("request error: " + std::string(path), f->text);
    }
    // Tested left to right: the renewal runs only on the first attempt, and a null or failed one
    // lets the 401 through as an ordinary answer.
    if (attempt == 0 && renewal_ && UnknownToken(outcome) &&
        co_await renewal_(std::move(sent), SoftLoggedOut(outcome))) {
      continue;  // once more, with the new token
    }
    auto& r = std::get<httpclient::Response>(outcome);
    co_return ApiAnswer{r.status, std::move(r.body)};
  }
}

Error AnswerError(std::string_view what, const ApiAnswer& answer) {
  std::string errcode, message;
  // A body that isn't a JSON object, such as a proxy's HTML page, leaves errcode empty, giving
  // "failed to POST keys/query: HTTP 502".
  if (Result<json::Value> v = json::Parse(answer.body); v && v->is_object()) {
    if (const json::Value* e = v->find("errcode"); e != nullptr && e->is_string()) errcode = e->text();
    if (const json::Value* e = v->find("error"); e != nullptr && e->is_string()) message = e->text();
  }
  std::string text = "failed to " + std::string(what) + ": ";
  if (!errcode.empty()) {
    text += errcode + " (HTTP " + std::to_string(answer.status) + "): " + message;
  } else {
    text += "HTTP " + std::to_string(answer.status);
  }
  return Error(std::move(text));
}

boost::asio::awaitable<Result<json::Value>> KeysApi::Call(std::string_view method,
                                                          std::string_view path,
                                                          std::string body) {
  std::string what = std::string(method) + " " + std::string(path);
  Result<ApiAnswer> answer = co_await Exchange(method, path, std::move(body));
  if (!answer) co_return answer.error();
  if (answer->status < 200 || answer->status > 299) co_return AnswerError(what, *answer);
  Result<json::Value> v = json::Parse(answer->body);
  if (!v) co_return Error::Wrap("failed to unmarshal the answer to " + what, v.error().text());
  if (!v->is_object()) co_return Error("failed to unmarshal the answer to " + what + ": not an object");
  co_return std::move(*v);
}

}  // namespace pelorin::matrix::e2ee
