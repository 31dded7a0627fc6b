// The Matrix session kept in the named records: read back as saved, with texts that need
// escaping; sealed, so that neither token is readable in the stored bytes nor opens with another
// secret or with the pickle key of the same secret; a record in another form an error naming
// it, never its value.
#include "service/session/sealed.h"

#include <gtest/gtest.h>

#include "support/await.h"

namespace pelorin::testing {
namespace {

using matrix::KeptSession;
using service::RecordsSessionKeeper;

const std::string kRecord(RecordsSessionKeeper::kRecord);

KeptSession Sample() {
  return {"https://hs.example/base", "@bot\"\\:hs", "DEV\n\xc3\xa9", "syt_access_5e3ret",
          "syr_refresh_5e3ret", "0f1e", "", 0};
}

std::shared_ptr<RecordsSessionKeeper> Keeper(std::shared_ptr<store::Records> r,
                                             std::string_view secret) {
  auto k = RecordsSessionKeeper::New(std::move(r), secret);
  EXPECT_TRUE(k) << k.error().text();
  return k ? *k : nullptr;
}

TEST(RecordsSessionKeeper, ReadsBackWhatItSavedAndNothingBefore) {
  auto records = store::NewMemoryRecords();
  auto keeper = Keeper(records, "state secret");
  Result<std::optional<KeptSession>> none = Await(keeper->Load());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(Await(keeper->Save(Sample())));
  // Another keeper over the same records and secret (the next start) reads it.
  Result<std::optional<KeptSession>> got = Await(Keeper(records, "state secret")->Load());
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().text());
  const KeptSession want = Sample();
  EXPECT_EQ((*got)->homeserver, want.homeserver);
  EXPECT_EQ((*got)->userID, want.userID);
  EXPECT_EQ((*got)->deviceID, want.deviceID);
  EXPECT_EQ((*got)->accessToken, want.accessToken);
  EXPECT_EQ((*got)->refreshToken, want.refreshToken);
  EXPECT_EQ((*got)->origin, want.origin);

  KeptSession next = Sample();
  next.accessToken = "syt_after_refresh";
  ASSERT_TRUE(Await(keeper->Save(next)));
  EXPECT_EQ((*Await(keeper->Load()))->accessToken, "syt_after_refresh");
}

TEST(RecordsSessionKeeper, SwapWritesOverTheBytesReadOnly) {
  // A refresh claimed in one swap: read back with who claimed it and when; a swap from bytes
  // read before another write does not write.
  auto records = store::NewMemoryRecords();
  auto keeper = Keeper(records, "state secret");
  ASSERT_TRUE(Await(keeper->Save(Sample())));
  Result<std::optional<matrix::KeptRead>> read = Await(keeper->Read());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->session.refreshingBy, "");
  EXPECT_EQ((*read)->stored, **Await(records->Get(kRecord)));
  KeptSession claim = Sample();
  claim.refreshingBy = "replica \"1\"";
  claim.refreshingSinceMs = 1798848000123;
  Result<std::optional<std::string>> won = Await(keeper->Swap((*read)->stored, claim));
  ASSERT_TRUE(won && *won) << (won ? "lost" : won.error().text());
  Result<std::optional<matrix::KeptRead>> claimed = Await(Keeper(records, "state secret")->Read());
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->stored, **won);
  EXPECT_EQ((*claimed)->session.refreshingBy, "replica \"1\"");
  EXPECT_EQ((*claimed)->session.refreshingSinceMs, 1798848000123);
  EXPECT_EQ((*claimed)->session.accessToken, Sample().accessToken);

  KeptSession late = Sample();
  late.accessToken = "syt_late";
  Result<std::optional<std::string>> lost = Await(keeper->Swap((*read)->stored, late));
  ASSERT_TRUE(lost);
  EXPECT_FALSE(*lost);
  EXPECT_EQ((*Await(keeper->Load()))->refreshingBy, "replica \"1\"");
  // An absent record is not swapped from any bytes.
  ASSERT_TRUE(Await(records->Erase(kRecord)));
  Result<std::optional<std::string>> none = Await(keeper->Swap((*read)->stored, late));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*Await(keeper->Load()));
}

TEST(RecordsSessionKeeper, TokensAreSealedUnderTheirOwnKey) {
  auto records = store::NewMemoryRecords();
  ASSERT_TRUE(Await(Keeper(records, "state secret")->Save(Sample())));
  Result<std::optional<std::string>> raw = Await(records->Get(kRecord));
  ASSERT_TRUE(raw && *raw);
  for (const char* part : {"5e3ret", "syt_", "syr_", "hs.example", "DEV"}) {
    EXPECT_EQ((*raw)->find(part), std::string::npos) << part;
  }
  // Not the pickle key of the same secret: the encryption keys' sealing differs.
  Result<crypto::PickleKey> pickle = crypto::PickleKey::Derive("state secret");
  ASSERT_TRUE(pickle);
  EXPECT_FALSE(crypto::Open(**raw, *pickle));

  Result<std::optional<KeptSession>> other = Await(Keeper(records, "another secret")->Load());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "the record matrix.session cannot be opened with this VOK_STATE_SECRET (open: wrong "
            "key or altered text)");

  EXPECT_FALSE(RecordsSessionKeeper::New(records, ""));
}

TEST(RecordsSessionKeeper, RecordsInAnotherFormAreErrors) {
  Result<crypto::PickleKey> key =
      crypto::PickleKey::Derive("state secret", RecordsSessionKeeper::kKeyLabel);
  ASSERT_TRUE(key);
  auto sealed = [&](std::string_view plain) { return *crypto::Seal(plain, *key); };
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"not sealed", "syt_plain_token"},
      {"not JSON", sealed("syt_plain_token")},
      {"an array", sealed("[]")},
      {"another version", sealed(R"({"v":2,"homeserver":"h","user_id":"u","device_id":"d",)"
                                 R"("access_token":"syt_x","refresh_token":"","origin":""})")},
      {"a member missing", sealed(R"({"v":1,"homeserver":"h","user_id":"u","device_id":"d",)"
                                  R"("access_token":"syt_x","origin":""})")},
      {"a number for a text", sealed(R"({"v":1,"homeserver":"h","user_id":"u","device_id":7,)"
                                     R"("access_token":"syt_x","refresh_token":"","origin":""})")},
      {"a claim without its time",
       sealed(R"({"v":1,"homeserver":"h","user_id":"u","device_id":"d","access_token":"syt_x",)"
              R"("refresh_token":"","origin":"","refreshing_by":"r1"})")},
      {"a claim's time as a text",
       sealed(R"({"v":1,"homeserver":"h","user_id":"u","device_id":"d","access_token":"syt_x",)"
              R"("refresh_token":"","origin":"","refreshing_by":"r1","refreshing_since":"5"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = store::NewMemoryRecords();
    ASSERT_TRUE(Await(records->Set(kRecord, c.stored)));
    Result<std::optional<KeptSession>> got = Await(Keeper(records, "state secret")->Load());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("the record matrix.session "), std::string::npos);
    EXPECT_EQ(got.error().text().find("syt_"), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace pelorin::testing
