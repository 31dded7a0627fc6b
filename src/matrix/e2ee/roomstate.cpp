/*
 * Makes sure a room's encryption and, if asked to, its members are in the shared directory before
 * an event goes to the inner sender. SendEvent first runs Learn, which fills gaps from the keeper
 * and then from the room state source, and reads some answers again once they are older than the
 * refresh period. What it finds is written to the directory, not returned, so the inner sender has
 * to read the same directory to profit from it.
 */
#include "matrix/e2ee/roomstate.h"

#include <charconv>

#include "base/json/json.h"
#include "base/log/log.h"
#include "crypto/e2ee/engine.h"

namespace pelorin::matrix::e2ee {
namespace {

// A positive whole number member of `v`, or nothing.
template <class Int>
std::optional<Int> Positive(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  if (m == nullptr || m->type() != json::Value::Type::kNumber) return std::nullopt;
  const std::string& t = m->text();
  Int n{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be used up: "100" gives 100, while "1.5" stops at the point and gives
  // nothing. A value too large for Int, such as 4294967296 for uint32_t, fails through `ec`.
  if (ec != std::errc() || end != t.data() + t.size() || n <= 0) return std::nullopt;
  return n;
}

// Error::Wrap, keeping the cause's status.
Error Wrap(std::string_view what, const Error& cause) {
  return Error::Wrap(what, cause.text()).WithStatus(cause.status(), cause.retryAfterSeconds());
}

}  // namespace

RoomSettings SettingsFromContent(std::string_view content) {
  RoomSettings s;
  // Set before parsing, so that content which is broken or names no known algorithm never reads as
  // a plain room.
  s.encryption = RoomEncryption::kUnsupported;
  Result<json::Value> v = json::Parse(content);
  if (!v || !v->is_object()) return s;
  const json::Value* algorithm = v->find("algorithm");
  if (algorithm == nullptr || !algorithm->is_string() ||
      algorithm->text() != crypto::kMegolmAlgorithm) {
    return s;
  }
  s.encryption = RoomEncryption::kMegolm;
  // A missing or unusable period leaves the default from RoomSettings in place.
  if (auto ms = Positive<int64_t>(*v, "rotation_period_ms")) s.rotation_period_ms = *ms;
  if (auto msgs = Positive<uint32_t>(*v, "rotation_period_msgs")) s.rotation_period_msgs = *msgs;
  return s;
}

RoomStateSender::RoomStateSender(std::shared_ptr<MemoryRoomDirectory> rooms,
                                 std::shared_ptr<RoomStateSource> source,
                                 std::shared_ptr<EncryptionKeeper> keeper,
                                 std::shared_ptr<EventSender> inner, bool members, bool strict,
                                 std::chrono::milliseconds refresh)
    : rooms_(std::move(rooms)),
      source_(std::move(source)),
      keeper_(std::move(keeper)),
      inner_(std::move(inner)),
      members_(members),
      strict_(strict),
      refresh_(refresh) {}

boost::asio::awaitable<Result<void>> RoomStateSender::Learn(const std::string& room_id) {
  const auto now = std::chrono::steady_clock::now();
  bool stale = false;
  {
    std::lock_guard lock(mu_);
    auto it = read_at_.find(room_id);
    // A room without an entry in `read_at_` is not stale; it has simply not been asked about here.
    stale = it != read_at_.end() && now - it->second >= refresh_;
  }
  const RoomEncryption known = rooms_->Settings(room_id).encryption;
  bool asked = false;
  // A plain room is asked about again when stale, since it may have turned encrypted meanwhile. An
  // encrypted one is not, because the directory would not take it back to plain anyway.
  if (known == RoomEncryption::kUnknown || (stale && known == RoomEncryption::kPlain)) {
    asked = true;
    // The keeper comes before the source: a room once kept as encrypted is settled without asking
    // for its state.
    Result<std::optional<std::string>> kept = co_await keeper_->Load(room_id);
    if (!kept) co_return Wrap("reading whether it was seen encrypted", kept.error());
    if (*kept) {
      rooms_->SetEncryption(room_id, SettingsFromContent(**kept));
    } else {
      Result<std::optional<std::string>> state = co_await source_->Encryption(room_id);
      if (!state) co_return Wrap("reading its encryption state", state.error());
      if (*state) {
        // Kept before anything is sent, so that no later start takes the room for a plain one.
        Result<void> k = co_await keeper_->Keep(room_id, **state);
        if (!k) co_return Wrap("keeping its encryption state", k.error());
        rooms_->SetEncryption(room_id, SettingsFromContent(**state));
      } else {
        // If the sync marked the room encrypted during the awaits above, the directory ignores
        // this kPlain.
        rooms_->SetEncryption(room_id, RoomSettings{RoomEncryption::kPlain});
      }
    }
  }
  // Settings are read afresh here, as the block above may just have changed them from unknown to
  // kMegolm.
  if (members_ && rooms_->Settings(room_id).encryption == RoomEncryption::kMegolm &&
      (!rooms_->MembersLoaded(room_id) || stale)) {
    asked = true;
    Result<std::vector<std::string>> members = co_await source_->JoinedMembers(room_id);
    if (!members) co_return Wrap("reading its members", members.error());
    rooms_->SetMembers(room_id, *members);
    // Asked again: their devices too, which may have changed unseen.
    if (stale) {
      for (const std::string& m : *members) rooms_->DeviceListChanged(m);
    }
  }
  if (asked) {
    std::lock_guard lock(mu_);
    // Reached only when every read succeeded, so a failure leaves the old time and the next send
    // asks again. `now` was taken before the requests, so the period counts from their start.
    read_at_[room_id] = now;
  }
  co_return Result<void>();
}

boost::asio::awaitable<Result<SendResult>> RoomStateSender::SendEvent(std::string roomID,
                                                                      std::string_view eventType,
                                                                      std::string content,
                                                                      std::string transactionID) {
  // With `strict_` a failed Learn ends the send here; without it the event goes on to `inner_`
  // with whatever the directory holds.
  if (Result<void> known = co_await Learn(roomID); !known && strict_) {
    // The homeserver's status stays with the error, so the answer is the one a post would get.
    const Error& e = known.error();
    co_return Error("e2ee: room " + log::EscapeControl(roomID) + ": nothing was sent: " + e.text())
        .WithStatus(e.status(), e.retryAfterSeconds());
  }
  co_return co_await inner_->SendEvent(std::move(roomID), eventType, std::move(content),
                                       std::move(transactionID));
}

}  // namespace pelorin::matrix::e2ee
