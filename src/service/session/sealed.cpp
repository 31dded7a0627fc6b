#include "service/session/sealed.h"

#include "base/json/json.h"

namespace pelorin::service {
namespace {

// The sealed text's plaintext: {"v":1,"homeserver","user_id","device_id","access_token",
// "refresh_token","origin"}.
constexpr const char* kVersion = "1";

void Member(std::string& out, const char* name, const std::string& value) {
  out += ",\"";
  out += name;
  out += "\":";
  json::AppendString(out, value);
}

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
  Result<std::optional<std::string>> stored = co_await records_->Get(std::string(kRecord));
  if (!stored) co_return stored.error();
  if (!*stored) co_return std::optional<matrix::KeptSession>();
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
  matrix::KeptSession s;
  s.homeserver = Text(*v, "homeserver", &ok);
  s.userID = Text(*v, "user_id", &ok);
  s.deviceID = Text(*v, "device_id", &ok);
  s.accessToken = Text(*v, "access_token", &ok);
  s.refreshToken = Text(*v, "refresh_token", &ok);
  s.origin = Text(*v, "origin", &ok);
  if (!ok) co_return malformed;
  co_return std::optional<matrix::KeptSession>(std::move(s));
}

boost::asio::awaitable<Result<void>> RecordsSessionKeeper::Save(matrix::KeptSession session) {
  std::string plain = "{\"v\":";
  plain += kVersion;
  Member(plain, "homeserver", session.homeserver);
  Member(plain, "user_id", session.userID);
  Member(plain, "device_id", session.deviceID);
  Member(plain, "access_token", session.accessToken);
  Member(plain, "refresh_token", session.refreshToken);
  Member(plain, "origin", session.origin);
  plain += '}';
  crypto::Secret wiped(std::move(plain));  // the tokens' plaintext goes with it
  Result<std::string> sealed = crypto::Seal(wiped.view(), key_);
  if (!sealed) co_return Error::Wrap("keeping the matrix session", sealed.error().text());
  co_return co_await records_->Set(std::string(kRecord), std::move(*sealed));
}

}  // namespace pelorin::service
