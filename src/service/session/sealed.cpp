#include "service/session/sealed.h"

#include <charconv>

#include "base/json/json.h"

namespace pelorin::service {
namespace {

// The sealed text's plaintext: {"v":1,"homeserver","user_id","device_id","access_token",
// "refresh_token","origin"}, and while a start refreshes the tokens "refreshing_by" (a text) and
// "refreshing_since" (ms since the epoch); a start that knows neither reads the session without.
constexpr const char* kVersion = "1";

std::string Text(const json::Value& v, const char* name, bool* ok) {
  const json::Value* m = v.find(name);
  if (m == nullptr || !m->is_string()) {
    *ok = false;
    return {};
  }
  return m->text();
}

}  // namespace

Result<std::shared_ptr<RecordsSessionKeeper>> RecordsSessionKeeper::New(
    std::shared_ptr<store::Records> records, std::string_view stateSecret) {
  Result<crypto::PickleKey> key = crypto::PickleKey::Derive(stateSecret, kKeyLabel);
  if (!key) return Error::Wrap("the session key", key.error().text());
  return std::shared_ptr<RecordsSessionKeeper>(
      new RecordsSessionKeeper(std::move(records), std::move(*key)));
}

boost::asio::awaitable<Result<std::optional<matrix::KeptSession>>> RecordsSessionKeeper::Load() {
  Result<std::optional<matrix::KeptRead>> read = co_await Read();
  if (!read) co_return read.error();
  if (!*read) co_return std::optional<matrix::KeptSession>();
  co_return std::optional<matrix::KeptSession>(std::move((*read)->session));
}

boost::asio::awaitable<Result<std::optional<matrix::KeptRead>>> RecordsSessionKeeper::Read() {
  Result<std::optional<std::string>> stored = co_await records_->Get(std::string(kRecord));
  if (!stored) co_return stored.error();
  if (!*stored) co_return std::optional<matrix::KeptRead>();
  Result<crypto::Secret> opened = crypto::Open(**stored, key_);
  if (!opened) {
    co_return Error("the record " + std::string(kRecord) +
                    " cannot be opened with this VOK_STATE_SECRET (" + opened.error().text() +
                    ")");
  }
  Result<json::Value> v = json::Parse(opened->view());
  const Error malformed("the record " + std::string(kRecord) + " is not a kept session");
  if (!v || !v->is_object()) co_return malformed;
  const json::Value* version = v->find("v");
  if (version == nullptr || version->type() != json::Value::Type::kNumber ||
      version->text() != kVersion) {
    co_return malformed;
  }
  bool ok = true;
  matrix::KeptRead read;
  matrix::KeptSession& s = read.session;
  s.homeserver = Text(*v, "homeserver", &ok);
  s.userID = Text(*v, "user_id", &ok);
  s.deviceID = Text(*v, "device_id", &ok);
  s.accessToken = Text(*v, "access_token", &ok);
  s.refreshToken = Text(*v, "refresh_token", &ok);
  s.origin = Text(*v, "origin", &ok);
  if (v->find("refreshing_by") != nullptr) {
    s.refreshingBy = Text(*v, "refreshing_by", &ok);
    const json::Value* since = v->find("refreshing_since");
    if (since == nullptr || since->type() != json::Value::Type::kNumber) co_return malformed;
    const std::string& digits = since->text();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                     s.refreshingSinceMs);
    if (ec != std::errc() || end != digits.data() + digits.size()) co_return malformed;
  }
  if (!ok) co_return malformed;
  read.stored = std::move(**stored);
  co_return std::optional<matrix::KeptRead>(std::move(read));
}

Result<std::string> RecordsSessionKeeper::Sealed(const matrix::KeptSession& session) const {
  std::string plain = "{\"v\":";
  plain += kVersion;
  json::AppendMember(plain, "homeserver", session.homeserver);
  json::AppendMember(plain, "user_id", session.userID);
  json::AppendMember(plain, "device_id", session.deviceID);
  json::AppendMember(plain, "access_token", session.accessToken);
  json::AppendMember(plain, "refresh_token", session.refreshToken);
  json::AppendMember(plain, "origin", session.origin);
  if (!session.refreshingBy.empty()) {
    json::AppendMember(plain, "refreshing_by", session.refreshingBy);
    plain += ",\"refreshing_since\":";
    plain += std::to_string(session.refreshingSinceMs);
  }
  plain += '}';
  crypto::Secret wiped(std::move(plain));  // the tokens' plaintext goes with it
  Result<std::string> sealed = crypto::Seal(wiped.view(), key_);
  if (!sealed) return Error::Wrap("keeping the matrix session", sealed.error().text());
  return sealed;
}

boost::asio::awaitable<Result<void>> RecordsSessionKeeper::Save(matrix::KeptSession session) {
  Result<std::string> sealed = Sealed(session);
  if (!sealed) co_return sealed.error();
  co_return co_await records_->Set(std::string(kRecord), std::move(*sealed));
}

boost::asio::awaitable<Result<std::optional<std::string>>> RecordsSessionKeeper::Swap(
    std::string stored, matrix::KeptSession next) {
  Result<std::string> sealed = Sealed(next);
  if (!sealed) co_return sealed.error();
  Result<bool> wrote = co_await records_->Swap(std::string(kRecord), std::move(stored), *sealed);
  if (!wrote) co_return wrote.error();
  if (!*wrote) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(*sealed));
}

}  // namespace pelorin::service
