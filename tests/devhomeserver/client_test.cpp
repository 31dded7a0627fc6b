// A real end-to-end encrypting client (matrix-nio with libolm, from Debian) against the
// development homeserver: keys, one-time key claims, to-device messages and /sync together.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/devhomeserver.h"

namespace pelorin::testing {
namespace {

TEST(DevClient, AnEncryptingClientReadsAnotherOnesMegolmMessage) {
  if (std::system("/usr/bin/python3 -c 'import nio, olm' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-matrix-nio or python3-olm not installed";
  DevHomeserver hs;
  std::filesystem::path store =
      std::filesystem::temp_directory_path() / ("pelorin-nio-" + std::to_string(getpid()));
  std::filesystem::create_directories(store);
  Process client({"/usr/bin/python3", PELORIN_SOURCE_DIR "/tests/devhomeserver/nio_e2ee.py",
                  hs.url(), store.string()});
  auto exit = client.Wait(std::chrono::seconds(60));
  std::filesystem::remove_all(store);
  ASSERT_TRUE(exit) << "the client did not finish: " << client.Out() << client.Err();
  EXPECT_EQ(exit->status, 0) << client.Out() << client.Err();

  // What went over the homeserver: an Olm-encrypted room key to bob's device, and the room
  // message encrypted, never in clear.
  std::string out = client.Out();
  std::string room = out.substr(5, out.find('\n') - 5);
  nlohmann::json events = hs.Events()[room];
  ASSERT_FALSE(events.empty()) << out;
  EXPECT_EQ(events.back()["type"], "m.room.encrypted");
  EXPECT_EQ(events.back()["content"]["algorithm"], "m.megolm.v1.aes-sha2");
  bool claimed = false, to_device = false;
  for (const nlohmann::json& r : hs.Requests()) {
    std::string target = r["target"];
    claimed = claimed || target.find("/keys/claim") != std::string::npos;
    to_device = to_device || target.find("/sendToDevice/m.room.encrypted/") != std::string::npos;
    EXPECT_EQ(r["body"].get<std::string>().find("the disk on db-1"), std::string::npos) << target;
  }
  EXPECT_TRUE(claimed);
  EXPECT_TRUE(to_device);
}

}  // namespace
}  // namespace pelorin::testing
