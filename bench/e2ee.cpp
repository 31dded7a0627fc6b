// CPU per send into an encrypted room with 10 member devices, after the room's session is
// shared, against a plain send: the bot's sender over the real transport, the development
// homeserver in its own process on loopback (its CPU is not counted), five members with two
// libolm test devices each. Rounds alternate plain and encrypted; each round is N sends one after
// another on one event loop, timed by this process's user and system CPU (getrusage).
//
//   build-bench/pelorin_e2ee_bench [sends per round] [rounds]
//
// Also: the encrypting sender over a sender that posts nothing (the encryption's own CPU), and
// encrypted sends with the default rotation (100 messages: a new session, shared again with the
// 10 devices, every 100 sends).
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/olm/olm.h"
#include "matrix/content/content.h"
#include "matrix/e2ee/device.h"
#include "matrix/e2ee/sender.h"
#include "matrix/transport/transport.h"
#include "support/await.h"
#include "support/devhomeserver.h"
#include "support/testdevice.h"

namespace {

using namespace pelorin;
using testing::Await;

double CpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Answers at once and posts nothing.
class NoSender : public matrix::EventSender {
 public:
  boost::asio::awaitable<Result<matrix::SendResult>> SendEvent(std::string, std::string_view,
                                                               std::string,
                                                               std::string = {}) override {
    co_return matrix::SendResult{"$none"};
  }
};

// µs of CPU per send for `n` sends of `content` through `sender` into `room`.
double Round(matrix::EventSender& sender, const std::string& room, const std::string& content,
             int n) {
  double before = CpuMicros();
  Result<int> done = Await([&]() -> boost::asio::awaitable<Result<int>> {
    for (int i = 0; i < n; ++i) {
      std::string r = room, c = content;
      Result<matrix::SendResult> s =
          co_await sender.SendEvent(std::move(r), matrix::kMessageEvent, std::move(c));
      if (!s) co_return s.error();
    }
    co_return n;
  }());
  if (!done) {
    std::fprintf(stderr, "send failed: %s\n", done.error().text().c_str());
    std::exit(1);
  }
  return (CpuMicros() - before) / n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  testing::DevHomeserver hs;
  testing::MatrixUser bot = hs.Login("pelorin", "pelorin-dev-password", "BENCHBOT");
  testing::MatrixUser alice = hs.AddUser("alice");
  std::string encrypted = hs.CreateRoom(alice, testing::RoomOptions().Invite("@pelorin:localhost").Encrypted());
  std::string plain = hs.CreateRoom(alice, testing::RoomOptions().Invite("@pelorin:localhost"));
  std::string rotating = hs.CreateRoom(alice, testing::RoomOptions().Invite("@pelorin:localhost").Encrypted());
  for (const std::string& r : {encrypted, plain, rotating}) hs.Join(bot, r);

  auto rooms = std::make_shared<matrix::e2ee::MemoryRoomDirectory>();
  rooms->SetEncryption(encrypted, {matrix::e2ee::RoomEncryption::kMegolm, 1LL << 50, 1u << 30});
  rooms->SetEncryption(rotating, {matrix::e2ee::RoomEncryption::kMegolm});
  rooms->SetEncryption(plain, {matrix::e2ee::RoomEncryption::kPlain});
  for (const std::string& r : {encrypted, plain, rotating}) rooms->Join(r, "@pelorin:localhost");

  // Five members with two devices each, in both encrypted rooms.
  std::vector<std::unique_ptr<testing::TestDevice>> devices;
  for (int u = 0; u < 5; ++u) {
    std::string local = "member" + std::to_string(u);
    for (int d = 0; d < 2; ++d) {
      auto device = std::make_unique<testing::TestDevice>("@" + local + ":localhost",
                                                          local + "DEV" + std::to_string(d));
      testing::MatrixUser m = hs.AddUser(local, device->device_id());
      hs.Call("POST", "/_matrix/client/v3/keys/upload", m.access_token,
              {{"device_keys", device->DeviceKeys()},
               {"one_time_keys", device->SignedOneTimeKeys(100)}});
      if (d == 0) {
        for (const std::string& r : {encrypted, rotating}) {
          hs.Invite(alice, r, m.user_id);
          hs.Join(m, r);
          rooms->Join(r, m.user_id);
        }
      }
      devices.push_back(std::move(device));
    }
  }

  std::unique_ptr<crypto::Engine> engine = olm::NewLibolmEngine();
  auto http = std::make_shared<httpclient::Client>();
  auto headers = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      "Content-Type: application/json", "Authorization: Bearer " + bot.access_token});
  auto api = std::make_shared<matrix::e2ee::KeysApi>(hs.url(), [headers] { return headers; }, http);
  auto pickle_key =
      std::make_shared<crypto::PickleKey>(crypto::PickleKey::Derive("bench secret").value());
  auto store = std::make_shared<matrix::e2ee::MemoryKeyStore>();
  Result<std::shared_ptr<matrix::e2ee::Device>> device = Await(matrix::e2ee::Device::Open(
      {engine.get(), pickle_key, store, api},
      {"@pelorin:localhost", bot.device_id, "", 50}));
  if (!device) {
    std::fprintf(stderr, "device: %s\n", device.error().text().c_str());
    return 1;
  }
  auto client = std::make_shared<matrix::MatrixClient>();
  client->homeserver = *matrix::ParseHomeserverURL(hs.url());
  client->http = http;
  matrix::SetAccessToken(*client, bot.access_token);
  auto transport = std::make_shared<matrix::Transport>(client);
  matrix::e2ee::EncryptingSender sender(*device, rooms, transport, {});
  matrix::e2ee::EncryptingSender encrypt_only(*device, rooms, std::make_shared<NoSender>(), {});

  // A 3 KB event content, as a long alert renders.
  std::string text, html;
  while (text.size() < 1100) {
    text += "firing: disk usage 91 % on web-1 /var ";
    html += "<b>firing</b>: disk usage 91 % on web-1 /var ";
  }
  const std::string content = matrix::MessageContent(text, html);

  // The first sends share the sessions (10 devices each); not counted.
  Round(sender, encrypted, content, 1);
  Round(encrypt_only, encrypted, content, 1);
  Round(sender, plain, content, 20);

  std::vector<double> p, e, only, rot;
  for (int r = 0; r < rounds; ++r) {
    p.push_back(Round(sender, plain, content, n));
    e.push_back(Round(sender, encrypted, content, n));
    only.push_back(Round(encrypt_only, encrypted, content, n));
    rot.push_back(Round(sender, rotating, content, n));
  }
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("%-52s", name);
    for (double x : v) std::printf(" %7.1f", x);
    std::printf("   median %7.1f\n", Median(v));
  };
  std::printf("event content %zu bytes, %d sends per round, CPU µs per send of this process\n",
              content.size(), n);
  row("plain room (transport)", p);
  row("encrypted room, 10 devices, session shared", e);
  row("encrypted, over a sender that posts nothing", only);
  row("encrypted, default rotation (100 msgs)", rot);
  std::printf("encrypted / plain: %.2f\n", Median(e) / Median(p));
  return 0;
}
