// The sync position over the named records: none at first, the token saved read back, kept
// under the record name the service shares, and a table that cannot answer named in the error.
#include "service/position/position.h"

#include <gtest/gtest.h>

#include "support/await.h"

namespace pelorin::testing {
namespace {

using boost::asio::awaitable;

// Records that fail every call.
class BrokenRecords final : public store::Records {
 public:
  awaitable<Result<std::optional<std::string>>> Get(std::string) override { co_return Error("disk I/O error"); }
  awaitable<Result<void>> Set(std::string, std::string) override { co_return Error("disk I/O error"); }
  awaitable<Result<bool>> Swap(std::string, std::optional<std::string>, std::string) override {
    co_return Error("disk I/O error");
  }
  awaitable<Result<void>> Erase(std::string) override { co_return Error("disk I/O error"); }
};

TEST(RecordsPositionKeeper, KeepsTheSinceToken) {
  std::shared_ptr<store::Records> records = store::NewMemoryRecords();
  service::RecordsPositionKeeper keeper(records);
  Result<std::optional<std::string>> none = Await(keeper.Load());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(Await(keeper.Save("s72595_4483_1934")));
  ASSERT_TRUE(Await(keeper.Save("s72596_4483_1934")));
  Result<std::optional<std::string>> kept = Await(keeper.Load());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, "s72596_4483_1934");
  Result<std::optional<std::string>> raw = Await(records->Get("matrix.sync.since"));
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, "s72596_4483_1934");
}

TEST(RecordsPositionKeeper, ErrorsNameTheRecord) {
  service::RecordsPositionKeeper keeper(std::make_shared<BrokenRecords>());
  Result<std::optional<std::string>> loaded = Await(keeper.Load());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "reading the record matrix.sync.since: disk I/O error");
  Result<void> saved = Await(keeper.Save("s1"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "writing the record matrix.sync.since: disk I/O error");
}

}  // namespace
}  // namespace pelorin::testing
