// Micro benchmarks of the per-alert work inside the service: decoding the worked-example body,
// rendering both bodies, encoding the event content, building the metrics page; for encrypted
// rooms, Megolm encryption of a 3 KB event, the encrypted content around it, and one device's
// share of a room key; a group key's lock taken and released, as a live notification does; a
// group notification's identity and the transaction ID of a post derived from it.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "crypto/e2ee/events.h"
#include "crypto/olm/olm.h"
#include "service/cfg/cfg.h"
#include <fstream>
#include <sstream>

#include "formats/alertgroup/group.h"
#include "formats/grafana/payload.h"
#include "formats/grafana/render.h"
#include "matrix/content/content.h"
#include "relay/keylock.h"
#include "relay/txn.h"
#include "service/server/metrics.h"

namespace {

using namespace pelorin;

const char kBody[] =
    R"({"state":"alerting","ruleName":"CPU load","ruleUrl":"/d/x1/servers?orgId=1&panelId=2",)"
    R"("message":"Load > 90% on web-1 & web-2","orgId":1,"dashboardId":12,"panelId":3,"ruleId":7,)"
    R"("evalMatches":[{"value":93.45678,"metric":"web-1"},{"value":91.2,"metric":"web-2"}]})";

void Decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(grafana::DecodeAlertPayload(kBody));
}
BENCHMARK(Decode);

// Both bodies in one pass, within the event budget, as a forward renders them.
void RenderBothBodies(benchmark::State& state) {
  grafana::AlertPayload p = *grafana::DecodeAlertPayload(kBody);
  const relay::Budget budget;
  for (auto _ : state) benchmark::DoNotOptimize(grafana::RenderAlertMessage(p, 3, budget));
}
BENCHMARK(RenderBothBodies);

// The HTML body, then its plain text by stripping the tags (the two steps of the named calls).
void RenderThenStrip(benchmark::State& state) {
  grafana::AlertPayload p = *grafana::DecodeAlertPayload(kBody);
  for (auto _ : state) {
    std::string html = grafana::buildFormattedMessageBodyFromAlert(p, 3);
    benchmark::DoNotOptimize(grafana::stripHtmlTagsFromString(html));
  }
}
BENCHMARK(RenderThenStrip);

void EncodeEvent(benchmark::State& state) {
  grafana::AlertPayload p = *grafana::DecodeAlertPayload(kBody);
  std::string html = grafana::buildFormattedMessageBodyFromAlert(p, 3);
  std::string text = grafana::stripHtmlTagsFromString(html);
  for (auto _ : state) benchmark::DoNotOptimize(matrix::buildFormattedMessagePayload(text, html));
}
BENCHMARK(EncodeEvent);

void MetricsPage(benchmark::State& state) {
  server::metricValues v{1234567, 1234000, 567, 1000, 200, 30, 4};
  for (auto _ : state) benchmark::DoNotOptimize(server::buildMetrics(v));
}
BENCHMARK(MetricsPage);

// An alert's event content of about 3 KB (a group notification listing many alerts), encoded as
// a forward encodes it.
std::string ThreeKilobyteContent() {
  std::string html = "<b>[FIRING:24] HighLoad</b><ul>";
  std::string text = "[FIRING:24] HighLoad\n";
  for (int i = 0; matrix::buildFormattedMessagePayload(text, html).size() < 3072; ++i) {
    std::string host = "web-" + std::to_string(i);
    html += "<li>" + host + ".example.org: load 93.4% &gt; 90%</li>";
    text += "- " + host + ".example.org: load 93.4% > 90%\n";
  }
  return matrix::buildFormattedMessagePayload(text, html + "</ul>");
}

// The Megolm plaintext of the event and its encryption, as a post into an encrypted room makes
// them once the room's session is shared.
void MegolmEncrypt3KB(benchmark::State& state) {
  std::unique_ptr<crypto::Engine> engine = olm::NewLibolmEngine();
  std::unique_ptr<crypto::OutboundGroupSession> room = engine->NewOutboundGroupSession().value();
  std::string content = ThreeKilobyteContent();
  for (auto _ : state) {
    std::string plain = crypto::MegolmPlaintext("!alerts:example.org", "m.room.message", content);
    benchmark::DoNotOptimize(room->Encrypt(plain));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
  state.counters["content_bytes"] = static_cast<double>(content.size());
}
BENCHMARK(MegolmEncrypt3KB);

// The session's Encrypt alone by plaintext size: a fixed part (the ed25519 signature of each
// message) and a part per byte (libolm's own AES-256-CBC and HMAC-SHA-256, and base64).
void MegolmEncryptBytes(benchmark::State& state) {
  std::unique_ptr<crypto::Engine> engine = olm::NewLibolmEngine();
  std::unique_ptr<crypto::OutboundGroupSession> room = engine->NewOutboundGroupSession().value();
  std::string plain(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(room->Encrypt(plain));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(MegolmEncryptBytes)->Arg(64)->Arg(512)->Arg(3072)->Arg(12288);

// The m.room.encrypted content around that ciphertext.
void EncryptedContent(benchmark::State& state) {
  std::unique_ptr<crypto::Engine> engine = olm::NewLibolmEngine();
  std::unique_ptr<crypto::Account> bot = engine->NewAccount().value();
  std::unique_ptr<crypto::OutboundGroupSession> room = engine->NewOutboundGroupSession().value();
  std::string ct = *room->Encrypt(
      crypto::MegolmPlaintext("!alerts:example.org", "m.room.message", ThreeKilobyteContent()));
  const std::string& sender_key = bot->identity_keys().curve25519;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        crypto::EncryptedRoomContent({ct, sender_key, room->id(), "BOTDEVICE", {}}));
  state.counters["ciphertext_bytes"] = static_cast<double>(ct.size());
}
BENCHMARK(EncryptedContent);

// One member device's share of the room key over an established Olm session: the m.room_key
// payload, its Olm encryption, the to-device content.
void RoomKeyShare(benchmark::State& state) {
  std::unique_ptr<crypto::Engine> engine = olm::NewLibolmEngine();
  std::unique_ptr<crypto::Account> bot = engine->NewAccount().value();
  std::unique_ptr<crypto::Account> member = engine->NewAccount().value();
  (void)member->GenerateOneTimeKeys(1);
  std::string otk = (*member->UnpublishedOneTimeKeys())[0].key;
  std::unique_ptr<crypto::OlmSession> olm =
      bot->NewOutboundSession(member->identity_keys().curve25519, otk).value();
  std::unique_ptr<crypto::OutboundGroupSession> room = engine->NewOutboundGroupSession().value();
  crypto::Secret key = room->SessionKey().value();
  crypto::OlmParties parties{"@bot:example.org", bot->identity_keys().ed25519,
                             "@alice:example.org", member->identity_keys().ed25519};
  for (auto _ : state) {
    crypto::Secret payload =
        crypto::RoomKeyPayload(parties, {"!alerts:example.org", room->id(), key.view()});
    Result<crypto::OlmMessage> m = olm->Encrypt(payload.view());
    benchmark::DoNotOptimize(crypto::OlmEncryptedContent(bot->identity_keys().curve25519,
                                                         member->identity_keys().curve25519, *m));
  }
}
BENCHMARK(RoomKeyShare);

}  // namespace

// A live notification's lock: taken and released, uncontended, under a key of a group's size.
// With threads, each one on a loop of its own takes its own key from one shared table, as
// workers forwarding distinct groups do: the time per take should not grow with the threads.
void KeyLockTakeRelease(benchmark::State& state) {
  static std::shared_ptr<relay::KeyLocks> locks = relay::KeyLocks::Make();
  const std::string key = "!ops:example.org\n{}/{__grafana_receiver__=\"ops-room\"}:{alertname=" +
                          std::to_string(state.thread_index()) + "}";
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          std::string k = key;
          relay::KeyLocks::Guard held = co_await locks->Lock(std::move(k));
          benchmark::DoNotOptimize(&held);
        }
      },
      boost::asio::detached);
  io.run();
}
BENCHMARK(KeyLockTakeRelease)->Threads(1)->Threads(4)->UseRealTime();

// What a group's post adds for its transaction ID: the notification's identity (the Grafana
// group fixture, 2.7 KB, two alerts; read from the working directory, the repository's root),
// its digest and the ID, as a root's post makes them once and each further post the ID alone.
void GroupTransactionID(benchmark::State& state) {
  std::ifstream in("tests/fixtures/grafana-group-firing.json");
  std::stringstream body;
  body << in.rdbuf();
  Result<alertgroup::GroupNotification> g = alertgroup::DecodeGroupNotification(body.str());
  if (!g) {
    state.SkipWithError("the group fixture cannot be read: run from the repository's root");
    return;
  }
  const std::string room = "!ops:example.org", key = alertgroup::GroupStoreKey(room, g->GroupKey);
  for (auto _ : state) {
    std::string digest = relay::IdentityDigest(alertgroup::Identity(*g));
    benchmark::DoNotOptimize(relay::TransactionID(room, key, {}, relay::Step::kRoot, 0, digest));
  }
}
BENCHMARK(GroupTransactionID);

BENCHMARK_MAIN();
