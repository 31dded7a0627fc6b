// The named-records contract, the same for every kind of table (memory, a SQLite file, a
// PostgreSQL the test starts, also with batches overlapping on its connection): absent, set,
// replaced, erased; values of any bytes kept exactly; a swap that writes only over what it
// expected, and of many swaps from one value at once from several threads, exactly one winning.
// Then the databases' own: records kept across a reopen and never trimmed with the entries, a
// call refused on its own failing alone in its batch, and two replicas on one PostgreSQL racing
// to swap one record.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "state/opener/state.h"
#include "state/store/records.h"
#include "state/support.h"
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

// The PostgreSQL server the tests of this file share; each test empties its tables first.
Postgres& SharedPostgres() {
  static Postgres pg;
  return pg;
}

// A kind of table: `place` names a new, empty one (a URL for state::Open).
struct Kind {
  std::string name;
  bool durable = false;
  std::function<std::string()> place;
  size_t pgPipeline = 1;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

std::string NewSqliteFile() {
  static TempDir dir;
  static int n = 0;
  return "sqlite:" + dir.path() + "/records" + std::to_string(++n) + ".db";
}

std::string EmptiedPostgres() {
  Postgres& pg = SharedPostgres();
  pg.Query(
      "DO $$ BEGIN IF to_regclass('pelorin_records') IS NOT NULL THEN "
      "DELETE FROM pelorin_records; DELETE FROM pelorin_sent_messages; "
      "ALTER TABLE pelorin_records DROP CONSTRAINT IF EXISTS refuse; END IF; END $$");
  return pg.Url();
}

const Kind kMemory{"memory", false, [] { return std::string(); }};
const Kind kSqlite{"sqlite", true, NewSqliteFile};
const Kind kPostgres{"postgres", true, EmptiedPostgres};
const Kind kPostgresPipelined{"postgres_pipelined", true, EmptiedPostgres, 4};

state::Opened MustOpen(const std::string& url, int64_t maxEntries, size_t pgPipeline) {
  Result<state::Opened> o = state::Open(url, maxEntries, pgPipeline);
  if (!o) throw std::runtime_error(o.error().text());
  return std::move(*o);
}

class RecordsTest : public ::testing::TestWithParam<Kind> {
 protected:
  SyncRecords Open() {
    state::Opened o = MustOpen(GetParam().place(), 100, GetParam().pgPipeline);
    EXPECT_EQ(o.durable, GetParam().durable);
    return SyncRecords(o.records);
  }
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
                         ::testing::Values(kMemory, kSqlite, kPostgres, kPostgresPipelined),
                         [](const ::testing::TestParamInfo<Kind>& p) { return p.param.name; });

class DurableRecordsTest : public ::testing::TestWithParam<Kind> {};

// Records outlive the store that wrote them, and a limit of one entry, which drops the sent
// messages beyond it, leaves every record.
TEST_P(DurableRecordsTest, KeptAcrossReopenAndNeverTrimmed) {
  const std::string url = GetParam().place();
  const std::string big(1 << 20, '\x01');
  {
    state::Opened o = MustOpen(url, 1, GetParam().pgPipeline);
    SyncRecords r(o.records);
    r.Set("matrix.session", std::string("tok\0en", 6));
    r.Set("e2ee.account", big);
    r.Set("gone", "x");
    r.Erase("gone");
    for (const char* key : {"k1", "k2", "k3"}) {
      Result<void> put = Await(o.store->Put(key, "!r", {std::string("$") + key, "<b>x</b>"}));
      ASSERT_TRUE(put) << put.error().text();
    }
  }
  state::Opened again = MustOpen(url, 1, GetParam().pgPipeline);
  SyncRecords r(again.records);
  EXPECT_EQ(r.Get("matrix.session"), Value(std::string("tok\0en", 6)));
  EXPECT_TRUE(r.Get("e2ee.account") == Value(big));
  EXPECT_EQ(r.Get("gone"), std::nullopt);
  Result<std::optional<store::sentMatrixEvent>> k1 = Await(again.store->Lookup("k1"));
  ASSERT_TRUE(k1);
  EXPECT_FALSE(k1->has_value());  // trimmed: the limit applies to the entries only
}

// Calls made at once (one batch), entries and records mixed, one record call of which the
// database refuses on its own ("refused" in its name, by a rule the test installed): that
// call alone fails, and every other is answered and committed as if it had been alone.
TEST_P(DurableRecordsTest, ARecordCallRefusedOnItsOwnFailsAlone) {
  const std::string url = GetParam().place();
  if (url.rfind("sqlite:", 0) == 0) {
    { MustOpen(url, 100, 1); }  // made, then closed for the rule
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
    for (const char* when : {"INSERT", "UPDATE"}) {
      std::string sql = std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                        " ON records WHEN instr(NEW.name, 'refused') > 0 "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
  }
  state::Opened o = MustOpen(url, 100, GetParam().pgPipeline);
  if (url.rfind("postgres", 0) == 0) {
    SharedPostgres().Query("ALTER TABLE pelorin_records ADD CONSTRAINT refuse "
                           "CHECK (position('refused'::bytea in name) = 0)");
  }
  SyncRecords r(o.records);
  r.Set("swapped", "old");
  ::testing::internal::CaptureStderr();
  boost::asio::io_context io;
  std::map<std::string, bool> ok;
  std::optional<Result<bool>> swapped;
  auto set = [&](std::string name) -> boost::asio::awaitable<void> {
    std::string value = "v:" + name;
    Result<void> done = co_await o.records->Set(name, std::move(value));
    ok[name] = done.has_value();
  };
  auto put = [&](std::string key) -> boost::asio::awaitable<void> {
    std::string room = "!r";
    store::sentMatrixEvent event{"$" + key, "<b>x</b>"};
    Result<void> done = co_await o.store->Put(key, std::move(room), std::move(event));
    ok[key] = done.has_value();
  };
  auto swap = [&]() -> boost::asio::awaitable<void> {
    std::string name = "swapped", value = "new";
    std::optional<std::string> expected = "old";
    Result<bool> done = co_await o.records->Swap(std::move(name), std::move(expected),
                                                 std::move(value));
    swapped.emplace(std::move(done));
  };
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("n" + std::to_string(i));
  names.insert(names.begin() + 5, "a refused name");
  for (const std::string& n : names) boost::asio::co_spawn(io, set(n), boost::asio::detached);
  for (const char* k : {"e1", "e2"}) boost::asio::co_spawn(io, put(k), boost::asio::detached);
  boost::asio::co_spawn(io, swap(), boost::asio::detached);
  io.run();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("a refused name"), std::string::npos) << log;  // the call is named
  EXPECT_EQ(log.find("v:a refused name"), std::string::npos) << log;  // its value is not
  EXPECT_EQ(log.find("763a"), std::string::npos) << log;              // not even in hex
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    if (n == "a refused name") {
      EXPECT_FALSE(ok.at(n));
      EXPECT_EQ(r.Get(n), std::nullopt);
    } else {
      EXPECT_TRUE(ok.at(n));
      EXPECT_EQ(r.Get(n), Value("v:" + n));
    }
  }
  EXPECT_TRUE(ok.at("e1") && ok.at("e2"));
  Result<std::optional<store::sentMatrixEvent>> e2 = Await(o.store->Lookup("e2"));
  ASSERT_TRUE(e2 && e2->has_value());
  ASSERT_TRUE(swapped && *swapped);
  EXPECT_TRUE(**swapped);
  EXPECT_EQ(r.Get("swapped"), Value("new"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DurableRecordsTest,
                         ::testing::Values(kSqlite, kPostgres, kPostgresPipelined),
                         [](const ::testing::TestParamInfo<Kind>& p) { return p.param.name; });

// Two replicas (two stores, two connections) on one PostgreSQL swap one record from the value
// each read, from several threads: of every round exactly one of them wins, so two replicas
// never both advance a shared value from the same state.
TEST(PostgresRecords, TwoReplicasSwappingOneRecordExactlyOneWins) {
  const std::string url = EmptiedPostgres();
  state::Opened a = MustOpen(url, 100, 1);
  state::Opened b = MustOpen(url, 100, 4);
  SyncRecords r(a.records);
  constexpr int kThreads = 8, kRounds = 25;
  r.Set("e2ee.room.!r", "0");
  int rounds_with_one_winner = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string seen = *r.Get("e2ee.room.!r");
    const std::string next = std::to_string(round + 1);
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        SyncRecords mine(t % 2 == 0 ? a.records : b.records);
        if (mine.Swap("e2ee.room.!r", seen, next)) ++won;
      });
    }
    for (std::thread& t : threads) t.join();
    if (won == 1) ++rounds_with_one_winner;
  }
  EXPECT_EQ(rounds_with_one_winner, kRounds);
  EXPECT_EQ(*SyncRecords(b.records).Get("e2ee.room.!r"), std::to_string(kRounds));
}

}  // namespace
}  // namespace pelorin::testing
