// The store contract, the same for every kind of store: what a put, lookup and take see, bytes
// kept exactly, the entry limit dropping the oldest, takes of one entry from many threads at
// once, and (for the databases) entries and their order surviving a reopen.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "state/opener/state.h"
#include "state/support.h"

namespace pelorin::testing {
namespace {

namespace asio = boost::asio;
using store::sentMatrixEvent;
using Entry = std::optional<sentMatrixEvent>;

// A store called from a test thread: each call runs on an event loop of its own until it ends.
class SyncStore {
 public:
  SyncStore(const std::string& url, int64_t maxEntries) {
    Result<std::shared_ptr<store::Store>> s = state::Open(url, maxEntries);
    if (!s) throw std::runtime_error(s.error().text());
    store_ = *s;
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

  // Keys and bodies are kept byte for byte: NUL, bytes that are not UTF-8, line feeds, a
  // large body.
  const std::string key("k\0\xff\n<'\"", 8);
  const sentMatrixEvent odd{"$e\xc3\x28", std::string("\0<b>", 4) + std::string(200000, 'x')};
  s.Put(key, odd);
  EXPECT_FALSE(s.Lookup(std::string("k")));
  ExpectEntry(s.Take(key), odd);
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

void Contract(const std::string& url) {
  SyncStore s(url, 3);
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
    SyncStore other(url, 3);  // a second store on the same database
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

TEST(StoreContract, Postgres) {
  Postgres pg;
  Contract(pg.Url());
}

TEST(StoreContract, PostgresReopen) {
  Postgres pg;
  Reopen(pg.Url());
}

}  // namespace
}  // namespace pelorin::testing
