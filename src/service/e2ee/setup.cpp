#include "service/e2ee/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "base/log/log.h"
#include "crypto/olm/olm.h"
#include "matrix/e2ee/api.h"
#include "matrix/e2ee/listener.h"
#include "matrix/e2ee/roomstate.h"
#include "matrix/e2ee/sender.h"
#include "matrix/e2ee/unencrypted.h"
#include "matrix/transport/transport.h"
#include "matrix/transport/url.h"
#include "service/e2ee/recordkeys.h"
#include "service/e2ee/roomrecords.h"

namespace pelorin::service {
namespace {

namespace e2ee = matrix::e2ee;

// Keeps a loop given up until the process ends, never destroyed: a store's thread may still
// post to it. Reachable, so that a leak check does not count it. Main thread only.
void GiveUp(std::shared_ptr<boost::asio::io_context> loop) {
  static auto* givenUp = new std::vector<std::shared_ptr<boost::asio::io_context>>();
  givenUp->push_back(std::move(loop));
}

// Runs `a` to its end on a loop of its own on this thread, looking at `stopped` every 50 ms.
// The loop then runs on until it has no work left: the state store's thread holds its executor
// (counted as work) for a moment after it posted an answer, and a loop destroyed before it lets
// go is used after its end (seen: a crash in the store's thread, at random, after the start). A
// loop that still has work a second later, or whose set-up was interrupted, is left to it.
template <class T>
Result<T> RunHere(boost::asio::awaitable<Result<T>> a, const std::function<bool()>& stopped) {
  auto io = std::make_shared<boost::asio::io_context>(1);
  auto result = std::make_shared<std::optional<Result<T>>>();
  boost::asio::co_spawn(
      *io,
      [result, a = std::move(a)]() mutable -> boost::asio::awaitable<void> {
        result->emplace(co_await std::move(a));
      },
      boost::asio::detached);
  auto leave = [&io] { GiveUp(std::move(io)); };
  while (!*result) {
    if (stopped && stopped()) {
      leave();
      return Error("interrupted while setting up encryption");
    }
    if (io->stopped()) return Error("e2ee: the device's set-up ended without an answer");
    io->run_one_for(std::chrono::milliseconds(50));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!io->stopped() && std::chrono::steady_clock::now() < until) {
    io->run_one_for(std::chrono::milliseconds(50));
  }
  if (!io->stopped()) leave();
  return std::move(**result);
}

boost::asio::awaitable<Result<std::shared_ptr<e2ee::Device>>> OpenDevice(e2ee::Deps deps,
                                                                       e2ee::DeviceOptions o) {
  Result<std::shared_ptr<e2ee::Device>> d = co_await e2ee::Device::Open(std::move(deps), o);
  if (!d) co_return d;
  // A device the homeserver has but that stays unsigned still encrypts: one line, no failure.
  if (Result<void> signed_ = co_await (*d)->CrossSign(); !signed_) {
    log::Printf("e2ee: device %s stays unsigned: %s", log::EscapeControl(o.device_id).c_str(),
                log::EscapeControl(signed_.error().text()).c_str());
  }
  co_return d;
}

}  // namespace

Result<Encryption> SetUpEncryption(const EncryptionOptions& options,
                                   std::shared_ptr<store::Records> records,
                                   matrix::MatrixWriteCloser& session,
                                   const std::function<bool()>& stopped) {
  Encryption out;
  out.rooms = std::make_shared<e2ee::MemoryRoomDirectory>();
  std::shared_ptr<matrix::Transport> transport = session.transport();
  auto source = std::make_shared<TransportRoomSource>(transport);
  auto keeper = std::make_shared<RecordsEncryptionKeeper>(records);
  auto front = [&](std::shared_ptr<matrix::EventSender> inner, bool members) {
    return std::make_shared<e2ee::RoomStateSender>(out.rooms, source, keeper, std::move(inner),
                                                   members);
  };
  auto refuse = [&](const std::string& why) {
    out.sender = front(std::make_shared<e2ee::UnencryptedSender>(
                           out.rooms, transport, e2ee::NoEncryption::kRefuse, why),
                       false);
    out.listener = std::make_shared<e2ee::EncryptionListener>(out.rooms, keeper, nullptr);
  };
  if (!options.enabled) {
    // Today's behaviour; the room's state is read only for the warning, and a read that fails
    // stops nothing.
    log::Print("e2ee: off (VOK_E2EE=off): encrypted rooms get plain events, which their "
               "homeserver can read");
    out.sender = std::make_shared<e2ee::RoomStateSender>(
        out.rooms, source, keeper,
        std::make_shared<e2ee::UnencryptedSender>(out.rooms, transport,
                                                  e2ee::NoEncryption::kPlainWithWarning, "off"),
        false, false);
    out.listener = std::make_shared<e2ee::EncryptionListener>(out.rooms, keeper, nullptr);
    return out;
  }
  if (!options.durable) {
    // The usual trial set-up says nothing at start; a refused post says why.
    refuse("the state is kept in memory: set VOK_STATE_URL and VOK_STATE_SECRET");
    return out;
  }
  if (options.state_secret.empty()) {
    std::string why = "no VOK_STATE_SECRET to keep the device's keys with";
    log::Printf("e2ee: not available (%s): posts into encrypted rooms are refused", why.c_str());
    refuse(why);
    return out;
  }
  std::string why;

  Result<crypto::PickleKey> key = crypto::PickleKey::Derive(options.state_secret);
  if (!key) return Error::Wrap("e2ee: deriving the key of the stored keys", key.error().text());
  Result<matrix::BaseURL> base = matrix::ParseHomeserverURL(options.homeserver);
  if (!base) return base.error();
  std::shared_ptr<matrix::MatrixClient> client = transport->client();
  // An expired token is renewed as a post's is (one refresh at a time for every caller).
  e2ee::Renewal renew = [client](std::shared_ptr<const std::vector<std::string>> sent,
                                 bool expired) -> boost::asio::awaitable<bool> {
    uint64_t generation = 0;
    if (client->Headers(true, &generation) != sent) co_return true;  // renewed meanwhile
    co_return co_await matrix::RefreshSession(client, generation, expired);
  };
  auto api = std::make_shared<e2ee::KeysApi>(
      base->origin + base->path, [client] { return client->Headers(true); }, client->http,
      std::move(renew));
  out.engine = olm::NewLibolmEngine();
  const matrix::Session& s = session.session();
  e2ee::Deps deps{out.engine.get(), std::make_shared<const crypto::PickleKey>(std::move(*key)),
                  std::make_shared<RecordsKeyStore>(records, s.deviceID), api};
  e2ee::DeviceOptions device{s.userID, s.deviceID, options.password};
  Result<std::shared_ptr<e2ee::Device>> opened = RunHere(OpenDevice(deps, device), stopped);
  if (!opened) {
    if (stopped && stopped()) return opened.error();
    why = "the device could not be set up: " + opened.error().text();
    log::Printf("e2ee: not available (%s): posts into encrypted rooms are refused",
                log::EscapeControl(why).c_str());
    refuse(why);
    return out;
  }
  out.device = std::move(*opened);
  log::Printf("e2ee: on (%s): device %s, identity key %s", out.engine->name().c_str(),
              log::EscapeControl(s.deviceID).c_str(),
              out.device->identity_keys().ed25519.c_str());
  e2ee::SenderOptions so;
  so.verified_only = options.verified_only;
  out.sender = front(std::make_shared<e2ee::EncryptingSender>(out.device, out.rooms, transport,
                                                              std::move(so)),
                     true);
  out.listener = std::make_shared<e2ee::EncryptionListener>(out.rooms, keeper, out.device);
  return out;
}

}  // namespace pelorin::service
