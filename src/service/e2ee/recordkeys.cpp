/*
 * Writes the key records as JSON objects and reads them back through the state layer's named
 * records. A load fetches the text, takes the members out with a Reader and checks its failure
 * flag before the result is used; a missing record is an empty optional, not an error. A save
 * builds the object by hand and stores it under the same name. Room sessions differ:
 * SaveRoomSession first compares the stored record with what the caller last saw, and writes with
 * a conditional swap.
 */
#include "service/e2ee/recordkeys.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "base/log/log.h"

namespace pelorin::service {
namespace {

using matrix::e2ee::AccountRecord;
using matrix::e2ee::CrossSigningRecord;
using matrix::e2ee::RoomSessionRecord;
using matrix::e2ee::SharedDevice;

constexpr std::string_view kAccount = "e2ee.account";
constexpr std::string_view kCrossSigning = "e2ee.cross_signing";
constexpr std::string_view kRoomPrefix = "e2ee.room.";
constexpr std::string_view kOlmPrefix = "e2ee.olm.";

// The members that are not texts (those go by json::AppendMember).
void Member(std::string& out, std::string_view name, bool b) {
  json::AppendSeparator(out);
  json::AppendString(out, name);
  out += b ? ":true" : ":false";
}

// Beware of the overloads: a string literal passed as the value would convert to bool and be
// written as true, so texts have to go through json::AppendMember.
void Member(std::string& out, std::string_view name, int64_t n) {
  json::AppendSeparator(out);
  json::AppendString(out, name);
  out += ':';
  out += std::to_string(n);
}

// A record's value read back; `name` only for the error, never the value.
class Reader {
 public:
  // Text that does not parse, or is not an object, only sets the flag. The getters may still be
  // called afterwards, and the caller learns of it from Failure().
  Reader(std::string_view name, const std::string& value) : name_(name) {
    Result<json::Value> v = json::Parse(value);
    if (v && v->is_object()) {
      root_ = std::move(*v);
    } else {
      failed_ = true;
    }
  }

  const json::Value& root() const { return root_; }

  // Returns an empty text on failure, which looks the same as a stored empty one, so callers check
  // Failure() before they rely on it. The other getters work alike.
  std::string Text(const json::Value& from, std::string_view key) {
    const json::Value* m = from.find(key);
    if (m == nullptr || !m->is_string()) {
      failed_ = true;
      return {};
    }
    return m->text();
  }

  bool Bool(std::string_view key) {
    const json::Value* m = root_.find(key);
    if (m == nullptr || m->type() != json::Value::Type::kBool) {
      failed_ = true;
      return false;
    }
    return m->boolean();
  }

  template <class Int>
  Int Integer(std::string_view key) {
    const json::Value* m = root_.find(key);
    Int n{};
    if (m == nullptr || m->type() != json::Value::Type::kNumber) {
      failed_ = true;
      return n;
    }
    // The whole number text must be consumed and must fit Int. For uint32_t, "12" is read, while
    // "1.5" stops at the point, "-1" has no unsigned form and "4294967296" is out of range, so
    // those three fail.
    const std::string& t = m->text();
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) failed_ = true;
    return n;
  }

  // The pointer leads into root_, so it is good only while the Reader lives.
  const json::Value* Array(std::string_view key) {
    const json::Value* m = root_.find(key);
    if (m == nullptr || m->type() != json::Value::Type::kArray) {
      failed_ = true;
      return nullptr;
    }
    return m;
  }

  void Fail() { failed_ = true; }

  // The error of a record not in its form, or nothing.
  std::optional<Error> Failure() const {
    if (!failed_) return std::nullopt;
    return Error("e2ee: the stored record " + log::EscapeControl(name_) +
                 " is not in the form this build keeps");
  }

 private:
  // A view, so the name passed in must outlive the Reader.
  std::string_view name_;
  json::Value root_;
  // Once set it is never cleared, which lets a caller read several members in a row and check once
  // at the end.
  bool failed_ = false;
};

std::string RoomName(const std::string& room_id) { return std::string(kRoomPrefix) + room_id; }

// Stamps the record with the device it belongs to, which DecodeRoom compares. Each shared_with
// entry is a bare array, so the order user, device, key must stay the same in both functions.
std::string EncodeRoom(const std::string& device_id, const RoomSessionRecord& r) {
  std::string out = "{";
  json::AppendMember(out, "device_id", device_id);
  json::AppendMember(out, "session_id", r.session_id);
  json::AppendMember(out, "pickle", r.pickle);
  Member(out, "created_ms", r.created_ms);
  // The cast is needed: a uint32_t converts equally well to bool and to int64_t, so the call would
  // be ambiguous without it.
  Member(out, "message_count", static_cast<int64_t>(r.message_count));
  out += ",\"shared_with\":[";
  for (const SharedDevice& d : r.shared_with) {
    json::AppendSeparator(out);
    out += '[';
    json::AppendItem(out, d.user_id);
    json::AppendItem(out, d.device_id);
    json::AppendItem(out, d.curve25519);
    out += ']';
  }
  out += "]}";
  return out;
}

// A room record, or nullopt when it is another device's.
Result<std::optional<RoomSessionRecord>> DecodeRoom(const std::string& name,
                                                    const std::string& value,
                                                    const std::string& device_id) {
  Reader in(name, value);
  std::string owner = in.Text(in.root(), "device_id");
  if (std::optional<Error> e = in.Failure()) return *e;
  // Another device's record ends here before its other members are read, so only its device_id has
  // to be in form. Without a readable device_id it is an error, since its owner is unknown.
  if (owner != device_id) return std::optional<RoomSessionRecord>();
  RoomSessionRecord r;
  r.session_id = in.Text(in.root(), "session_id");
  r.pickle = in.Text(in.root(), "pickle");
  r.created_ms = in.Integer<int64_t>("created_ms");
  r.message_count = in.Integer<uint32_t>("message_count");
  if (const json::Value* with = in.Array("shared_with")) {
    for (const json::Value& d : with->items()) {
      const std::vector<json::Value>& f = d.items();
      // The size is tested before the elements are indexed. One bad entry fails the whole record
      // rather than being dropped from the list.
      if (d.type() != json::Value::Type::kArray || f.size() != 3 || !f[0].is_string() ||
          !f[1].is_string() || !f[2].is_string()) {
        in.Fail();
        break;
      }
      r.shared_with.push_back({f[0].text(), f[1].text(), f[2].text()});
    }
  }
  if (std::optional<Error> e = in.Failure()) return *e;
  return std::optional<RoomSessionRecord>(std::move(r));
}

}  // namespace

boost::asio::awaitable<Result<std::optional<AccountRecord>>> RecordsKeyStore::LoadAccount() {
  Result<std::optional<std::string>> v = co_await records_->Get(std::string(kAccount));
  if (!v) co_return v.error();
  if (!*v) co_return std::optional<AccountRecord>();
  Reader in(kAccount, **v);
  AccountRecord r;
  r.user_id = in.Text(in.root(), "user_id");
  r.device_id = in.Text(in.root(), "device_id");
  r.pickle = in.Text(in.root(), "pickle");
  r.keys_uploaded = in.Bool("keys_uploaded");
  // The form is checked before the owner, so a malformed record is an error here even if it was
  // made for another device.
  if (std::optional<Error> e = in.Failure()) co_return *e;
  if (r.device_id != device_id_) {
    log::Printf(
        "e2ee: the stored device %s is not this session's device %s: %s gets an "
        "identity of its own",
        log::EscapeControl(r.device_id).c_str(), log::EscapeControl(device_id_).c_str(),
        log::EscapeControl(device_id_).c_str());
    co_return std::optional<AccountRecord>();
  }
  co_return std::optional<AccountRecord>(std::move(r));
}

// Stores the device_id of the record, not device_id_. If the two differ, the next LoadAccount on
// this store reads the account as absent.
boost::asio::awaitable<Result<void>> RecordsKeyStore::SaveAccount(AccountRecord record) {
  std::string out = "{";
  json::AppendMember(out, "user_id", record.user_id);
  json::AppendMember(out, "device_id", record.device_id);
  json::AppendMember(out, "pickle", record.pickle);
  Member(out, "keys_uploaded", record.keys_uploaded);
  out += '}';
  co_return co_await records_->Set(std::string(kAccount), std::move(out));
}

boost::asio::awaitable<Result<std::optional<CrossSigningRecord>>>
RecordsKeyStore::LoadCrossSigning() {
  Result<std::optional<std::string>> v = co_await records_->Get(std::string(kCrossSigning));
  if (!v) co_return v.error();
  if (!*v) co_return std::optional<CrossSigningRecord>();
  // No device is stored or compared here, so the record is returned whichever device this store is
  // for.
  Reader in(kCrossSigning, **v);
  CrossSigningRecord r;
  r.master = in.Text(in.root(), "master");
  r.self_signing = in.Text(in.root(), "self_signing");
  r.user_signing = in.Text(in.root(), "user_signing");
  r.uploaded = in.Bool("uploaded");
  if (std::optional<Error> e = in.Failure()) co_return *e;
  co_return std::optional<CrossSigningRecord>(std::move(r));
}

boost::asio::awaitable<Result<void>> RecordsKeyStore::SaveCrossSigning(CrossSigningRecord record) {
  std::string out = "{";
  json::AppendMember(out, "master", record.master);
  json::AppendMember(out, "self_signing", record.self_signing);
  json::AppendMember(out, "user_signing", record.user_signing);
  Member(out, "uploaded", record.uploaded);
  out += '}';
  co_return co_await records_->Set(std::string(kCrossSigning), std::move(out));
}

boost::asio::awaitable<Result<std::optional<RoomSessionRecord>>> RecordsKeyStore::LoadRoomSession(
    std::string room_id) {
  std::string name = RoomName(room_id);
  Result<std::optional<std::string>> v = co_await records_->Get(name);
  if (!v) co_return v.error();
  if (!*v) co_return std::optional<RoomSessionRecord>();
  co_return DecodeRoom(name, **v, device_id_);
}

boost::asio::awaitable<Result<bool>> RecordsKeyStore::SaveRoomSession(
    std::string room_id, std::optional<Previous> previous, RoomSessionRecord record) {
  std::string name = RoomName(room_id);
  Result<std::optional<std::string>> now = co_await records_->Get(name);
  if (!now) co_return now.error();
  // Stays empty both when nothing is stored and when the record is another device's. In the second
  // case `now` still holds that device's text, so the swap replaces exactly it; in the first,
  // `now` is empty and the swap expects no record.
  std::optional<RoomSessionRecord> stored;
  if (*now) {
    Result<std::optional<RoomSessionRecord>> mine = DecodeRoom(name, **now, device_id_);
    if (!mine) co_return mine.error();
    stored = std::move(*mine);
  }
  // False tells the caller that its view is out of date, and nothing is written. That covers a
  // session that appeared or vanished since the caller's load.
  if (stored.has_value() != previous.has_value()) co_return false;
  // Example: the caller loaded session S at count 5 and another writer has since stored count 6; 6
  // is not 5, so the answer is false.
  if (stored && (stored->session_id != previous->session_id ||
                 stored->message_count != previous->message_count)) {
    co_return false;
  }
  // The swap holds only if nobody wrote since the read: the database decides, in one step.
  co_return co_await records_->Swap(std::move(name), std::move(*now),
                                    EncodeRoom(device_id_, record));
}

boost::asio::awaitable<Result<std::optional<std::string>>> RecordsKeyStore::LoadOlmSession(
    std::string curve25519) {
  std::string name = std::string(kOlmPrefix) + curve25519;
  Result<std::optional<std::string>> v = co_await records_->Get(name);
  if (!v) co_return v.error();
  if (!*v) co_return std::optional<std::string>();
  Reader in(name, **v);
  std::string owner = in.Text(in.root(), "device_id");
  std::string pickle = in.Text(in.root(), "pickle");
  // Both members are checked before the owner is compared, so a damaged record is an error
  // whichever device made it.
  if (std::optional<Error> e = in.Failure()) co_return *e;
  if (owner != device_id_) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(pickle));
}

// Written with Set, without the comparison that SaveRoomSession makes, and stamped with device_id_
// so that LoadOlmSession can tell its owner.
boost::asio::awaitable<Result<void>> RecordsKeyStore::SaveOlmSession(std::string curve25519,
                                                                     std::string pickle) {
  std::string out = "{";
  json::AppendMember(out, "device_id", device_id_);
  json::AppendMember(out, "pickle", pickle);
  out += '}';
  co_return co_await records_->Set(std::string(kOlmPrefix) + curve25519, std::move(out));
}

}  // namespace pelorin::service
