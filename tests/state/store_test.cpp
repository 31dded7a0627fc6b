// The store contract, the same for every kind of store: what a put, lookup and take see, bytes
// and keys of any length kept exactly, the entry limit dropping the oldest, takes of one entry
// from many threads at once, and (for the databases) entries and their order surviving a
// reopen, and a call that fails on its own failing alone. Then PostgreSQL's own: a table of
// the first schema migrated, a call that gives up waiting on a row lock, and two replicas'
// trims beside their puts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "state/opener/state.h"
#include "state/pgstore/pg.h"
#include "state/support.h"

namespace pelorin::testing {
namespace {

namespace asio = boost::asio;
using store::sentMatrixEvent;
using Entry = std::optional<sentMatrixEvent>;

// A store called from a test thread: each call runs on an event loop of its own until it ends.
class SyncStore {
 public:
  SyncStore(const std::string& url, int64_t maxEntries, size_t pgPipeline = 1)
      : SyncStore(Stored(state::Open(url, maxEntries, pgPipeline))) {}
  explicit SyncStore(Result<store::Tables> t) : SyncStore(Stored(std::move(t))) {}
  explicit SyncStore(Result<std::shared_ptr<store::Store>> s) {
    if (!s) throw std::runtime_error(s.error().text());
    store_ = *s;
  }
  template <class T>
  static Result<std::shared_ptr<store::Store>> Stored(Result<T> opened) {
    if (!opened) return opened.error();
    return opened->store;
  }

  Entry Lookup(std::string key) { return Value(Run(LookupOp(store_, std::move(key)))); }
  Entry Take(std::string key) { return Value(Run(TakeOp(store_, std::move(key)))); }
  void Put(std::string key, sentMatrixEvent e) {
    Result<void> r = Run(PutOp(store_, std::move(key), std::move(e)));
    if (!r) throw std::runtime_error(r.error().text());
  }
  const std::shared_ptr<store::Store>& get() const { return store_; }

  static asio::awaitable<Result<Entry>> LookupOp(std::shared_ptr<store::Store> s, std::string k) {
    co_return co_await s->Lookup(std::move(k));
  }
  static asio::awaitable<Result<Entry>> TakeOp(std::shared_ptr<store::Store> s, std::string k) {
    co_return co_await s->Take(std::move(k));
  }
  static asio::awaitable<Result<void>> PutOp(std::shared_ptr<store::Store> s, std::string k,
                                             sentMatrixEvent e) {
    std::string room = "!room";
    co_return co_await s->Put(std::move(k), std::move(room), std::move(e));
  }

 private:
  template <class T>
  static asio::awaitable<void> Keep(asio::awaitable<T> call, std::optional<T>& out) {
    out.emplace(co_await std::move(call));
  }
  template <class T>
  static T Run(asio::awaitable<T> call) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, Keep(std::move(call), out), asio::detached);
    io.run();
    return std::move(*out);
  }
  static Entry Value(Result<Entry> r) {
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }

  std::shared_ptr<store::Store> store_;
};

sentMatrixEvent Event(const std::string& id) { return {"$" + id, "<b>" + id + "</b>"}; }

void ExpectEntry(const Entry& got, const sentMatrixEvent& want) {
  ASSERT_TRUE(got);
  EXPECT_EQ(got->eventID, want.eventID);
  EXPECT_EQ(got->sentFormattedBody, want.sentFormattedBody);
  EXPECT_EQ(got->lifecycle, want.lifecycle);
}

void PutTakeLookup(SyncStore& s) {
  EXPECT_FALSE(s.Take("a"));
  EXPECT_FALSE(s.Lookup("a"));
  s.Put("a", Event("1"));
  ExpectEntry(s.Lookup("a"), Event("1"));
  ExpectEntry(s.Lookup("a"), Event("1"));  // a lookup leaves it in place
  s.Put("a", Event("2"));                  // replaces
  ExpectEntry(s.Take("a"), Event("2"));
  EXPECT_FALSE(s.Take("a"));  // taken once only
  EXPECT_FALSE(s.Lookup("a"));

  // Keys, bodies and the lifecycle are kept byte for byte: NUL, bytes that are not UTF-8, line
  // feeds, a large body.
  const std::string key("k\0\xff\n<'\"", 8);
  const sentMatrixEvent odd{"$e\xc3\x28", std::string("\0<b>", 4) + std::string(200000, 'x'),
                            std::string("{\"v\":1}\0\xff\n", 10)};
  s.Put(key, odd);
  EXPECT_FALSE(s.Lookup(std::string("k")));
  ExpectEntry(s.Take(key), odd);

  // Keys of any length (a room and a long group key); two that differ in their last byte only.
  const std::string long_key = "!room " + std::string(300000, 'g');
  s.Put(long_key + "1", Event("long1"));
  s.Put(long_key + "2", Event("long2"));
  ExpectEntry(s.Lookup(long_key + "1"), Event("long1"));
  ExpectEntry(s.Take(long_key + "2"), Event("long2"));
  EXPECT_FALSE(s.Lookup(long_key + "2"));
  ExpectEntry(s.Take(long_key + "1"), Event("long1"));
}

// With a limit of 3: a put beyond it drops the entry filed longest ago; filing a key again
// makes it the newest; a take makes room.
void DropsOldest(SyncStore& s) {
  for (const char* k : {"k1", "k2", "k3"}) s.Put(k, Event(k));
  s.Put("k1", Event("k1b"));
  s.Put("k4", Event("k4"));
  EXPECT_FALSE(s.Lookup("k2"));
  ExpectEntry(s.Lookup("k1"), Event("k1b"));
  ExpectEntry(s.Lookup("k3"), Event("k3"));
  ExpectEntry(s.Lookup("k4"), Event("k4"));
  ExpectEntry(s.Take("k3"), Event("k3"));
  s.Put("k5", Event("k5"));
  for (const char* k : {"k1", "k4", "k5"}) EXPECT_TRUE(s.Lookup(k)) << k;
}

asio::awaitable<void> CountTake(std::shared_ptr<store::Store> s, std::string key,
                                std::atomic<int>& got, std::atomic<int>& failed) {
  Result<Entry> r = co_await s->Take(std::move(key));
  if (!r) {
    ++failed;
  } else if (*r) {
    ++got;
  }
}

// Many takes of one entry at once, from four event loops on four threads, through each of
// `takers` (two stores on one database stand for two replicas): exactly one gets it.
void TakesAreAtomic(SyncStore& s, const std::vector<SyncStore*>& takers) {
  constexpr int kKeys = 30, kLoops = 4, kTakesPerLoop = 4;
  for (int k = 0; k < kKeys; ++k) {
    std::string key = "race" + std::to_string(k);
    s.Put(key, Event(key));
    std::atomic<int> got{0}, failed{0};
    std::vector<std::thread> loops;
    for (int l = 0; l < kLoops; ++l) {
      SyncStore* taker = takers[static_cast<size_t>(l) % takers.size()];
      loops.emplace_back([&, taker] {
        asio::io_context io;
        for (int t = 0; t < kTakesPerLoop; ++t) {
          asio::co_spawn(io, CountTake(taker->get(), key, got, failed), asio::detached);
        }
        io.run();
      });
    }
    for (auto& t : loops) t.join();
    EXPECT_EQ(got.load(), 1) << key;
    EXPECT_EQ(failed.load(), 0) << key;
  }
}

// Calls of one key made at once (so that a database store takes them in one batch) keep their
// order: puts replace one another, a take between them gets the put before it.
void OneKeyInOneBatch(SyncStore& s) {
  asio::io_context io;
  std::vector<Result<void>> puts;
  std::optional<Result<Entry>> taken;
  auto put = [&](std::string id) -> asio::awaitable<void> {
    Result<void> r = co_await SyncStore::PutOp(s.get(), "batch", Event(id));
    puts.push_back(std::move(r));
  };
  auto take = [&]() -> asio::awaitable<void> {
    Result<Entry> r = co_await SyncStore::TakeOp(s.get(), "batch");
    taken.emplace(std::move(r));
  };
  for (const char* id : {"b1", "b2"}) asio::co_spawn(io, put(id), asio::detached);
  asio::co_spawn(io, take(), asio::detached);
  for (const char* id : {"b3", "b4"}) asio::co_spawn(io, put(id), asio::detached);
  io.run();
  ASSERT_EQ(puts.size(), 4u);
  for (const Result<void>& r : puts) EXPECT_TRUE(r) << r.error().text();
  ASSERT_TRUE(taken && *taken);
  ExpectEntry(**taken, Event("b2"));
  ExpectEntry(s.Take("batch"), Event("b4"));
}

// Calls made at once (one batch for a database store), one of which the database refuses on
// its own ("refused" in its key, by a rule the test installed): that call alone fails, and
// every other call is answered as if it had been alone, its effect committed.
void OneCallFailsAlone(SyncStore& s) {
  s.Put("before", Event("before"));
  asio::io_context io;
  std::map<std::string, Result<void>> puts;
  std::optional<Result<Entry>> taken;
  auto put = [&](std::string key) -> asio::awaitable<void> {
    Result<void> r = co_await SyncStore::PutOp(s.get(), key, Event(key));
    puts.emplace(key, std::move(r));
  };
  auto take = [&]() -> asio::awaitable<void> {
    Result<Entry> r = co_await SyncStore::TakeOp(s.get(), "before");
    taken.emplace(std::move(r));
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back("k" + std::to_string(i));
  keys.insert(keys.begin() + 10, "a refused key");
  for (const std::string& k : keys) asio::co_spawn(io, put(k), asio::detached);
  asio::co_spawn(io, take(), asio::detached);
  io.run();
  ASSERT_EQ(puts.size(), keys.size());
  for (const std::string& k : keys) {
    SCOPED_TRACE(k);
    if (k == "a refused key") {
      EXPECT_FALSE(puts.at(k));
      EXPECT_FALSE(s.Lookup(k));
    } else {
      EXPECT_TRUE(puts.at(k)) << puts.at(k).error().text();
      ExpectEntry(s.Lookup(k), Event(k));
    }
  }
  ASSERT_TRUE(taken && *taken) << taken->error().text();
  ExpectEntry(**taken, Event("before"));
  EXPECT_FALSE(s.Lookup("before"));
}

void Contract(const std::string& url, size_t pgPipeline = 1) {
  SyncStore s(url, 3, pgPipeline);
  {
    SCOPED_TRACE("put, take, lookup");
    PutTakeLookup(s);
  }
  {
    SCOPED_TRACE("drops the oldest");
    DropsOldest(s);
  }
  {
    SCOPED_TRACE("one key in one batch");
    OneKeyInOneBatch(s);
  }
  SCOPED_TRACE("atomic takes");
  if (url.rfind("postgres", 0) == 0) {
    SyncStore other(url, 3, pgPipeline);  // a second store on the same database
    TakesAreAtomic(s, {&s, &other});
  } else {
    TakesAreAtomic(s, {&s});
  }
}

// Entries, their age order and the entry count outlive the store that filed them.
void Reopen(const std::string& url) {
  {
    SyncStore s(url, 3);
    for (const char* k : {"r1", "r2", "r3"}) s.Put(k, Event(k));
  }
  {
    SyncStore s(url, 3);
    ExpectEntry(s.Lookup("r2"), Event("r2"));
    s.Put("r4", Event("r4"));  // over the limit: r1 is the oldest
    EXPECT_FALSE(s.Lookup("r1"));
    ExpectEntry(s.Take("r2"), Event("r2"));
  }
  {
    SyncStore s(url, 1);  // a lower limit: the next put leaves one entry, the newest
    s.Put("r5", Event("r5"));
    for (const char* k : {"r3", "r4"}) EXPECT_FALSE(s.Lookup(k)) << k;
    ExpectEntry(s.Lookup("r5"), Event("r5"));
  }
}

TEST(StoreContract, Memory) { Contract(""); }

TEST(StoreContract, Sqlite) {
  TempDir dir;
  Contract(dir.path() + "/contract.db");
}

TEST(StoreContract, SqliteReopen) {
  TempDir dir;
  Reopen("sqlite:" + dir.path() + "/reopen.db");
}

// A caller whose event loop ends as soon as its answer came and is destroyed at once (the
// start-up's calls run that way on the main thread): the database thread is done with that loop
// once it has posted the answer, so many such loops one after another are safe.
TEST(StoreContract, SqliteCallerLoopGoneRightAfterItsAnswer) {
  TempDir dir;
  Result<state::Opened> opened = state::Open(dir.path() + "/gone.db", 100);
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<store::Records> records = opened->records;
  for (int i = 0; i < 3000; ++i) {
    auto io = std::make_unique<asio::io_context>(1);
    std::optional<Result<void>> out;
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          std::string value = std::to_string(i);
          out.emplace(co_await records->Set("k", std::move(value)));
        },
        asio::detached);
    // The call's answer is outstanding work of the loop: it runs out of work only after it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!out && !io->stopped() && std::chrono::steady_clock::now() < until) {
      io->run_one_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(out) << "call " << i << ": the loop ran out of work before its answer";
    ASSERT_TRUE(*out) << out->error().text();
    io.reset();
  }
}

TEST(StoreContract, Postgres) {
  Postgres pg;
  Contract(pg.Url());
}

TEST(StoreContract, SqliteOneCallFailsAlone) {
  TempDir dir;
  const std::string path = dir.path() + "/refusing.db";
  { SyncStore made(path, 100); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON sent_messages "
                         "WHEN instr(NEW.key, 'refused') > 0 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  SyncStore s(path, 100);
  OneCallFailsAlone(s);
}

TEST(StoreContract, PostgresOneCallFailsAlone) {
  for (size_t pipeline : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(pipeline);
    Postgres pg;
    SyncStore s(pg.Url(), 100, pipeline);
    pg.Query("ALTER TABLE pelorin_sent_messages ADD CONSTRAINT refuse "
             "CHECK (position('refused'::bytea in key) = 0)");
    OneCallFailsAlone(s);
  }
}

// With batches overlapping on the connection.
TEST(StoreContract, PostgresPipelined) {
  Postgres pg;
  Contract(pg.Url(), 4);
}

TEST(StoreContract, PostgresReopen) {
  Postgres pg;
  Reopen(pg.Url());
}

// A SQLite file of schema version 1 (without the lifecycle) with an entry: opened, it is
// migrated, keeps its entry (with an empty lifecycle) and keeps lifecycles from then on.
TEST(SqliteStore, MigratesTheFirstSchema) {
  TempDir dir;
  const std::string path = dir.path() + "/v1.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE sent_messages (key TEXT PRIMARY KEY NOT NULL, room TEXT NOT "
                         "NULL, event_id TEXT NOT NULL, html TEXT NOT NULL, filed_at INTEGER NOT "
                         "NULL); INSERT INTO sent_messages VALUES ('old', '!r', '$old', "
                         "'<b>old</b>', 1); PRAGMA user_version=1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  {
    ::testing::internal::CaptureStderr();
    SyncStore s("sqlite:" + path, 100);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "state: SQLite database " + path + ": schema version 1 migrated to 3\n"),
              std::string::npos);
    ExpectEntry(s.Lookup("old"), Event("old"));
    sentMatrixEvent live = Event("live");
    live.lifecycle = "{\"v\":1}";
    s.Put("live", live);
  }
  ::testing::internal::CaptureStderr();
  SyncStore again("sqlite:" + path, 100);  // no second migration
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("migrated"), std::string::npos);
  ExpectEntry(again.Take("old"), Event("old"));
  sentMatrixEvent live = Event("live");
  live.lifecycle = "{\"v\":1}";
  ExpectEntry(again.Take("live"), live);
}

// A table of schema version 1 (the key itself its primary key) with an entry: opened, it is
// migrated to the current version, keeps its entry and takes keys of any length.
TEST(PostgresStore, MigratesTheFirstSchema) {
  Postgres pg;
  for (const char* sql : {
           "CREATE TABLE pelorin_meta (id integer PRIMARY KEY CHECK (id = 1), "
           "schema_version integer NOT NULL, entries bigint NOT NULL)",
           "CREATE SEQUENCE pelorin_sent_seq",
           "CREATE TABLE pelorin_sent_messages (key bytea PRIMARY KEY, room bytea NOT NULL, "
           "event_id bytea NOT NULL, html bytea NOT NULL, filed_at timestamptz NOT NULL DEFAULT "
           "now(), seq bigint NOT NULL DEFAULT nextval('pelorin_sent_seq'))",
           "CREATE INDEX pelorin_sent_messages_seq ON pelorin_sent_messages (seq)",
           "INSERT INTO pelorin_meta VALUES (1, 1, 0)",
           "INSERT INTO pelorin_sent_messages (key, room, event_id, html) "
           "VALUES ('old', '!r', '$old', '<b>old</b>')",
       }) {
    pg.Query(sql);
  }
  {
    SyncStore s(pg.Url(), 100);
    ExpectEntry(s.Lookup("old"), Event("old"));
    s.Put(std::string(10000, 'k'), Event("long"));
  }
  EXPECT_EQ(pg.Query("SELECT schema_version FROM pelorin_meta"), std::vector<std::string>{"4"});
  EXPECT_EQ(pg.Query("SELECT count(*) FROM pelorin_records"), std::vector<std::string>{"0"});
  SyncStore again(pg.Url(), 100);  // no second migration
  ExpectEntry(again.Take("old"), Event("old"));
  ExpectEntry(again.Take(std::string(10000, 'k')), Event("long"));
}

// A take that waits on a row another session holds locked gives up after the store's wait: it
// is cancelled on the server, so that when the lock goes nothing of it happens later, and its
// answer (an error) agrees with the table (the entry still there, for the next take).
TEST(PostgresStore, GivingUpLeavesNoLaterEffect) {
  Postgres pg;
  SyncStore s(pgstore::Open(pg.Url(), 100, std::chrono::milliseconds(500)));
  s.Put("locked", Event("locked"));
  s.Put("free", Event("free"));
  const std::string conninfo = pg.Url();
  PGconn* holder = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  auto exec = [&](const char* sql) {
    PGresult* r = PQexec(holder, sql);
    ExecStatusType st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    PQclear(r);
  };
  exec("BEGIN");
  exec("SELECT * FROM pelorin_sent_messages WHERE key = 'locked' FOR UPDATE");
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(s.Take("locked"), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  exec("COMMIT");  // the lock goes
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PQfinish(holder);
  EXPECT_EQ(pg.Query("SELECT count(*) FROM pelorin_sent_messages WHERE key = 'locked'"),
            std::vector<std::string>{"1"});
  ExpectEntry(s.Take("locked"), Event("locked"));  // the store serves on
  ExpectEntry(s.Take("free"), Event("free"));
}

// Two replicas, each on its own connection, put, re-put and take keys of one small set while
// both trim (a limit of 20, so that nearly every batch is followed by a trim): a trim passes over
// rows that another transaction holds instead of waiting for them, so that no call fails with a
// deadlock. Once the load is over, a run of puts through one replica leaves the limit exactly,
// the newest entries kept.
TEST(PostgresStore, TrimsOfTwoReplicasAndTheirPutsNeverDeadlock) {
  Postgres pg;
  constexpr size_t kLimit = 20;
  SyncStore a(pgstore::Open(pg.Url(), kLimit)), b(pgstore::Open(pg.Url(), kLimit));
  std::atomic<int> failed{0}, calls{0};
  std::mutex mu;
  std::string firstError;
  auto worker = [&](std::shared_ptr<store::Store> s, int seed) -> asio::awaitable<void> {
    for (int i = 0; i < 150; ++i) {
      // Keys of a set of 60 in a varying order, so that batches and trims meet the same rows.
      const int k = (seed * 7 + i * 13) % 60;
      std::string key = "key" + std::to_string(k);
      sentMatrixEvent event = Event(key);
      Result<void> put = co_await SyncStore::PutOp(s, key, std::move(event));
      Result<Entry> other = Entry();
      if (i % 3 == 0) {
        std::string taken = "key" + std::to_string((k + 31) % 60);
        other = co_await SyncStore::TakeOp(s, std::move(taken));
      }
      calls += 2;
      for (const Error* e : {put ? nullptr : &put.error(), other ? nullptr : &other.error()}) {
        if (!e) continue;
        ++failed;
        std::lock_guard lock(mu);
        if (firstError.empty()) firstError = e->text();
      }
    }
  };
  ::testing::internal::CaptureStderr();  // the drops' lines
  std::vector<std::thread> loops;
  for (int l = 0; l < 4; ++l) {
    loops.emplace_back([&, l] {
      asio::io_context io;
      for (int c = 0; c < 8; ++c) {
        asio::co_spawn(io, worker((l % 2 == 0 ? a : b).get(), l * 8 + c), asio::detached);
      }
      io.run();
    });
  }
  for (auto& t : loops) t.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.load(), 4 * 8 * 150 * 2);
  EXPECT_EQ(failed.load(), 0) << firstError;
  EXPECT_EQ(log.find("deadlock"), std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find("cannot drop"), std::string::npos) << log.substr(0, 2000);
  ::testing::internal::CaptureStderr();
  for (size_t i = 0; i < kLimit + 5; ++i) a.Put("last" + std::to_string(i), Event("last"));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pg.Query("SELECT count(*) FROM pelorin_sent_messages"),
            std::vector<std::string>{std::to_string(kLimit)});
  for (size_t i = 5; i < kLimit + 5; ++i) ExpectEntry(a.Lookup("last" + std::to_string(i)), Event("last"));
}

}  // namespace
}  // namespace pelorin::testing
