// The named-records contract, the same for every kind of table: absent, set, replaced, erased;
// values of any bytes kept exactly; a swap that writes only over what it expected, and of many
// swaps from one value at once from several threads, exactly one winning.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "state/store/records.h"
#include "support/await.h"

namespace pelorin::testing {
namespace {

using Value = std::optional<std::string>;

// Calls made from a test thread, each on an event loop of its own; a failed call throws.
class SyncRecords {
 public:
  explicit SyncRecords(std::shared_ptr<store::Records> r) : r_(std::move(r)) {}

  Value Get(std::string name) { return Must(Await(GetOp(r_, std::move(name)))); }
  void Set(std::string name, std::string value) {
    Must(Await(SetOp(r_, std::move(name), std::move(value))));
  }
  bool Swap(std::string name, Value expected, std::string value) {
    return Must(Await(SwapOp(r_, std::move(name), std::move(expected), std::move(value))));
  }
  void Erase(std::string name) { Must(Await(EraseOp(r_, std::move(name)))); }
  const std::shared_ptr<store::Records>& get() const { return r_; }

 private:
  static boost::asio::awaitable<Result<Value>> GetOp(std::shared_ptr<store::Records> r,
                                                     std::string n) {
    co_return co_await r->Get(std::move(n));
  }
  static boost::asio::awaitable<Result<void>> SetOp(std::shared_ptr<store::Records> r,
                                                    std::string n, std::string v) {
    co_return co_await r->Set(std::move(n), std::move(v));
  }
  static boost::asio::awaitable<Result<bool>> SwapOp(std::shared_ptr<store::Records> r,
                                                     std::string n, Value e, std::string v) {
    co_return co_await r->Swap(std::move(n), std::move(e), std::move(v));
  }
  static boost::asio::awaitable<Result<void>> EraseOp(std::shared_ptr<store::Records> r,
                                                      std::string n) {
    co_return co_await r->Erase(std::move(n));
  }
  template <class T>
  static T Must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }
  static void Must(Result<void> r) {
    if (!r) throw std::runtime_error(r.error().text());
  }

  std::shared_ptr<store::Records> r_;
};

// A kind of table: how a test opens one.
struct Kind {
  std::string name;
  std::function<std::shared_ptr<store::Records>()> open;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class RecordsTest : public ::testing::TestWithParam<Kind> {
 protected:
  SyncRecords Open() { return SyncRecords(GetParam().open()); }
};

TEST_P(RecordsTest, SetGetReplaceErase) {
  SyncRecords r = Open();
  EXPECT_EQ(r.Get("matrix.session"), std::nullopt);
  r.Erase("matrix.session");  // absent: not an error
  r.Set("matrix.session", "one");
  r.Set("matrix.sync.since", "s72_5");
  EXPECT_EQ(r.Get("matrix.session"), Value("one"));
  r.Set("matrix.session", "two");
  EXPECT_EQ(r.Get("matrix.session"), Value("two"));
  r.Set("matrix.session", "");  // an empty value is a value, not an absent record
  EXPECT_EQ(r.Get("matrix.session"), Value(""));
  r.Erase("matrix.session");
  EXPECT_EQ(r.Get("matrix.session"), std::nullopt);
  EXPECT_EQ(r.Get("matrix.sync.since"), Value("s72_5"));  // untouched by the other's calls
}

TEST_P(RecordsTest, ValuesAndNamesKeptByteForByte) {
  SyncRecords r = Open();
  std::string nul("a\0b\0", 4);
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nul", nul},
      {"every byte", all},
      {"one megabyte", big},
      {"e2ee.room.!ünïcode:example.org", "\xff\xfe not UTF-8"},
      {"e2ee.olm." + std::string(300, 'k'), "a long name"},
  };
  for (const auto& [name, value] : cases) r.Set(name, value);
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name.substr(0, 40));
    Value got = r.Get(name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), value.size());
    EXPECT_TRUE(*got == value);
  }
  EXPECT_TRUE(r.Swap("nul", nul, big));  // compared byte for byte, NULs included
  EXPECT_FALSE(r.Swap("nul", std::string("a"), "x"));  // a prefix up to the first NUL is not it
  EXPECT_TRUE(*r.Get("nul") == big);
}

TEST_P(RecordsTest, SwapWritesOnlyOverWhatItExpected) {
  SyncRecords r = Open();
  struct Case {
    const char* name;
    Value before;    // nullopt: no record
    Value expected;  // nullopt: expects none
    bool wins;
  };
  const Case cases[] = {
      {"absent, expected absent", std::nullopt, std::nullopt, true},
      {"absent, expected a value", std::nullopt, "v1", false},
      {"absent, expected empty", std::nullopt, "", false},
      {"a value, expected it", "v1", "v1", true},
      {"a value, expected absent", "v1", std::nullopt, false},
      {"a value, expected another", "v1", "v2", false},
      {"empty, expected empty", "", "", true},
      {"empty, expected absent", "", std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "swap." + std::to_string(n++);
    if (c.before) r.Set(name, *c.before);
    EXPECT_EQ(r.Swap(name, c.expected, "new"), c.wins);
    EXPECT_EQ(r.Get(name), c.wins ? Value("new") : c.before);
  }
}

// Threads swap one record from the value each read: of every round, exactly one wins, so the
// counter kept in the record ends at the number of wins, none lost and none doubled.
TEST_P(RecordsTest, ConcurrentSwapsFromOneValueExactlyOneWins) {
  SyncRecords r = Open();
  constexpr int kThreads = 8, kRounds = 25;
  r.Set("counter", "0");
  std::atomic<int> wins{0};
  std::atomic<int> roundsWithOneWinner{0};
  for (int round = 0; round < kRounds; ++round) {
    const std::string seen = *r.Get("counter");
    const std::string next = std::to_string(std::stoi(seen) + 1);
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        SyncRecords mine(r.get());
        if (mine.Swap("counter", seen, next + "." + std::to_string(t))) ++won;
      });
    }
    for (std::thread& t : threads) t.join();
    if (won == 1) ++roundsWithOneWinner;
    wins += won;
    // The winner's suffix is dropped for the next round.
    Value now = r.Get("counter");
    ASSERT_TRUE(now.has_value());
    r.Set("counter", now->substr(0, now->find('.')));
  }
  EXPECT_EQ(roundsWithOneWinner.load(), kRounds);
  EXPECT_EQ(*r.Get("counter"), std::to_string(wins.load()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordsTest,
                         ::testing::Values(Kind{"memory", [] { return store::NewMemoryRecords(); }}),
                         [](const ::testing::TestParamInfo<Kind>& p) { return p.param.name; });

}  // namespace
}  // namespace pelorin::testing
