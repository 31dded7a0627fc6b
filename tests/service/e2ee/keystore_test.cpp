// The device's key store over the named records, in memory, in a SQLite file and in a PostgreSQL
// the test starts: every record read back as it was saved, under
// the record names the service shares; a room session saved only over the one its writer saw,
// so that of concurrent writers from one message index exactly one wins; a record in another
// form an error naming it, never its value.
#include "service/e2ee/recordkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "state/opener/state.h"
#include "state/support.h"
#include "support/await.h"

namespace pelorin::testing {
namespace {

using matrix::e2ee::AccountRecord;
using matrix::e2ee::CrossSigningRecord;
using matrix::e2ee::KeyStore;
using matrix::e2ee::RoomSessionRecord;

// One kind of storage to repeat a test on. Each call of `make` gives records with nothing in them,
// so cases do not see what earlier ones saved.
struct Backend {
  const char* name;
  std::function<std::shared_ptr<store::Records>()> make;
};

// The records of a store state::Open gives, kept alive with it.
std::shared_ptr<store::Records> Opened(const std::string& url) {
  Result<state::Opened> o = state::Open(url, 1000);
  // Thrown because the function returns a value and so cannot use a fatal assertion; GoogleTest
  // reports the exception as a failed test.
  if (!o) throw std::runtime_error(o.error().text());
  auto held = std::make_shared<state::Opened>(std::move(*o));
  // The pointer refers to the records but shares ownership of the whole opened store. The store is
  // thus closed when the last user lets go, and not while a key store still works on it.
  return std::shared_ptr<store::Records>(held, held->records.get());
}

std::vector<Backend> Backends() {
  // These are static because the lambdas use them after this function has returned, and because
  // starting one PostgreSQL server for all tests is enough. The file counter goes up with each
  // SQLite store, giving k1.db, k2.db and so on, so no file is opened twice.
  static TempDir dir;
  static Postgres pg;
  static int files = 0;
  return {{"memory", [] { return store::NewMemoryRecords(); }},
          {"SQLite", [] { return Opened(dir.path() + "/k" + std::to_string(++files) + ".db"); }},
          {"PostgreSQL", [] {
             std::shared_ptr<store::Records> r = Opened(pg.Url());
             pg.Query("DELETE FROM pelorin_records");  // each case on an empty table
             return r;
           }}};
}

// A room ID and texts that need escaping in the record's framing.
const std::string kRoom = "!r\"\\\n\xc3\xa9:hs";

// `count` is the message index that a later save is compared with. The recipients are fixed and
// contain a quote, base64 signs and a multi-byte character, so they exercise the record's framing
// as well.
RoomSessionRecord Session(std::string id, uint32_t count, std::string pickle = "p") {
  return {std::move(id),
          std::move(pickle),
          1700000000123,
          count,
          {{"@a:hs", "DEV\"1", "curve/+A"}, {"@b\xe2\x82\xac:hs", "D2", "c2"}}};
}

template <class T>
T Must(Result<T> r) {
  // Unwraps a result inside an expression and turns an error into an exception with its text. It
  // must not be used on a std::thread, where an exception that escapes ends the process.
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}
void Must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().text());
}

TEST(RecordsKeyStore, EveryRecordReadsBackAsSavedUnderItsName) {
  for (const Backend& b : Backends()) {
    SCOPED_TRACE(b.name);
    std::shared_ptr<store::Records> records = b.make();
    service::RecordsKeyStore keys(records, "BOT\"DEV");
    // Absence is a success holding an empty optional, not an error: Must would throw on an error,
    // and the check then sees the empty value.
    EXPECT_FALSE(Must(Await(keys.LoadAccount())));
    EXPECT_FALSE(Must(Await(keys.LoadCrossSigning())));
    EXPECT_FALSE(Must(Await(keys.LoadRoomSession(kRoom))));
    EXPECT_FALSE(Must(Await(keys.LoadOlmSession("curveA"))));

    Must(Await(keys.SaveAccount({"@bot:hs", "BOT\"DEV", "pickle+/=", true})));
    Must(Await(keys.SaveCrossSigning({"m", "s\\", "u\n", false})));
    EXPECT_TRUE(Must(Await(keys.SaveRoomSession(kRoom, std::nullopt, Session("s1", 7)))));
    // The length is given because the text has a zero byte inside it, as binary session data may.
    // A store that cut it there would return just "olm".
    Must(Await(keys.SaveOlmSession("curveA", std::string("olm\0pickle", 10))));

    AccountRecord a = *Must(Await(keys.LoadAccount()));
    EXPECT_EQ(a.user_id, "@bot:hs");
    EXPECT_EQ(a.device_id, "BOT\"DEV");
    EXPECT_EQ(a.pickle, "pickle+/=");
    EXPECT_TRUE(a.keys_uploaded);
    CrossSigningRecord c = *Must(Await(keys.LoadCrossSigning()));
    EXPECT_EQ(std::tie(c.master, c.self_signing, c.user_signing, c.uploaded),
              std::make_tuple("m", "s\\", "u\n", false));
    RoomSessionRecord r = *Must(Await(keys.LoadRoomSession(kRoom)));
    RoomSessionRecord want = Session("s1", 7);
    EXPECT_EQ(r.session_id, want.session_id);
    EXPECT_EQ(r.pickle, want.pickle);
    EXPECT_EQ(r.created_ms, want.created_ms);
    EXPECT_EQ(r.message_count, 7u);
    EXPECT_EQ(r.shared_with, want.shared_with);
    EXPECT_EQ(*Must(Await(keys.LoadOlmSession("curveA"))), std::string("olm\0pickle", 10));
    // Having one room's session saved must not make another room appear to have one.
    EXPECT_FALSE(Must(Await(keys.LoadRoomSession("!other:hs"))));

    // The names other parts of the service (and a replica of another build) rely on.
    for (std::string name : {std::string("e2ee.account"), std::string("e2ee.cross_signing"),
                             "e2ee.room." + kRoom, std::string("e2ee.olm.curveA")}) {
      // Reads the records directly, past the key store. A renamed record would still pass the
      // round trip above but would no longer be found under the name it was saved with.
      EXPECT_TRUE(Must(Await(records->Get(name)))) << name;
    }
  }
}

// The save is a compare-and-set: both the session ID and the message count must match what the
// writer saw, and nullopt means it saw none. With s1 stored at 4, a writer that saw s1 at 3 is
// refused, and so is one that saw s1 at 3 when s2 is stored at 3. A refusal is a successful result
// holding false, not an error.
TEST(RecordsKeyStore, ARoomSessionIsSavedOnlyOverTheOneItsWriterSaw) {
  struct Case {
    const char* name;
    std::optional<RoomSessionRecord> stored;
    std::optional<KeyStore::Previous> previous;
    bool want;
  } cases[] = {
      {"none stored, none seen", std::nullopt, std::nullopt, true},
      {"none stored, one seen", std::nullopt, KeyStore::Previous{"s1", 3}, false},
      {"one stored, none seen", Session("s1", 3), std::nullopt, false},
      {"the one seen", Session("s1", 3), KeyStore::Previous{"s1", 3}, true},
      {"advanced since", Session("s1", 4), KeyStore::Previous{"s1", 3}, false},
      {"rotated since", Session("s2", 3), KeyStore::Previous{"s1", 3}, false},
  };
  for (const Backend& b : Backends()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.name) + ": " + c.name);
      service::RecordsKeyStore keys(b.make(), "BOT\"DEV");
      if (c.stored) {
        // Seeds the case through the same call, with nullopt because the store is still empty.
        ASSERT_TRUE(Must(Await(keys.SaveRoomSession(kRoom, std::nullopt, *c.stored))));
      }
      EXPECT_EQ(Must(Await(keys.SaveRoomSession(kRoom, c.previous, Session("new", 9, "np")))),
                c.want);
      // Read back after the attempt, since a refused save must also leave the stored session as it
      // was.
      std::optional<RoomSessionRecord> now = Must(Await(keys.LoadRoomSession(kRoom)));
      if (c.want) {
        ASSERT_TRUE(now);
        EXPECT_EQ(now->session_id, "new");
        EXPECT_EQ(now->pickle, "np");
      } else if (c.stored) {
        ASSERT_TRUE(now);
        EXPECT_EQ(now->session_id, c.stored->session_id);
        EXPECT_EQ(now->message_count, c.stored->message_count);
      } else {
        EXPECT_FALSE(now);
      }
    }
  }
}

// Writers that all saw index 3 and each encrypted one message: one save holds, and the stored
// session is that writer's.
TEST(RecordsKeyStore, OfConcurrentWritersFromOneIndexExactlyOneWins) {
  constexpr int kWriters = 8;
  for (const Backend& b : Backends()) {
    SCOPED_TRACE(b.name);
    auto keys = std::make_shared<service::RecordsKeyStore>(b.make(), "BOT\"DEV");
    ASSERT_TRUE(Must(Await(keys->SaveRoomSession(kRoom, std::nullopt, Session("s1", 3)))));
    // Threads write these at the same time, so they are atomic. A lost race and a storage error
    // are counted apart.
    std::atomic<int> wins{0}, failures{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // `i` is captured by value because the loop changes it while the thread may still be
      // starting.
      writers.emplace_back([&, i] {
        Result<bool> saved = Await(keys->SaveRoomSession(
            kRoom, KeyStore::Previous{"s1", 3}, Session("s1", 4, "writer" + std::to_string(i))));
        // An error here would mean that contention surfaced as a failure. Losing must come back as
        // false, which adds to neither counter.
        if (!saved) {
          ++failures;
        } else if (*saved) {
          ++wins;
          winner = i;
        }
      });
    }
    // All writers must be done before the counters are read and before the variables they refer to
    // go away.
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wins.load(), 1);
    RoomSessionRecord now = *Must(Await(keys->LoadRoomSession(kRoom)));
    // The eight writers move the index by one step altogether, from 3 to 4, and the pickle tells
    // whose save it was.
    EXPECT_EQ(now.message_count, 4u);
    EXPECT_EQ(now.pickle, "writer" + std::to_string(winner.load()));
  }
}

// The bot logged in as a new device: what the old one kept reads as absent (the user's
// cross-signing keys stay), and the new device's saves take the records' places.
TEST(RecordsKeyStore, AnotherDevicesRecordsReadAsAbsentAndAreWrittenOver) {
  for (const Backend& b : Backends()) {
    SCOPED_TRACE(b.name);
    std::shared_ptr<store::Records> records = b.make();
    // Two key stores over the same records, differing in device ID alone.
    service::RecordsKeyStore old_device(records, "OLD");
    Must(Await(old_device.SaveAccount({"@bot:hs", "OLD", "old pickle", true})));
    Must(Await(old_device.SaveCrossSigning({"m", "s", "u", true})));
    ASSERT_TRUE(Must(Await(old_device.SaveRoomSession(kRoom, std::nullopt, Session("s1", 5)))));
    Must(Await(old_device.SaveOlmSession("curveA", "old olm")));

    service::RecordsKeyStore keys(records, "NEW");
    EXPECT_FALSE(Must(Await(keys.LoadAccount())));
    EXPECT_TRUE(Must(Await(keys.LoadCrossSigning())));
    EXPECT_FALSE(Must(Await(keys.LoadRoomSession(kRoom))));
    EXPECT_FALSE(Must(Await(keys.LoadOlmSession("curveA"))));
    // The ID and count match what is stored, but that record belongs to the old device and reads
    // as absent, so claiming to have seen it is refused. Saving with nullopt succeeds right after,
    // for the same reason.
    EXPECT_FALSE(
        Must(Await(keys.SaveRoomSession(kRoom, KeyStore::Previous{"s1", 5}, Session("s1", 6)))));
    EXPECT_TRUE(Must(Await(keys.SaveRoomSession(kRoom, std::nullopt, Session("s9", 0)))));
    Must(Await(keys.SaveAccount({"@bot:hs", "NEW", "new pickle", false})));
    Must(Await(keys.SaveOlmSession("curveA", "new olm")));
    EXPECT_EQ(Must(Await(keys.LoadRoomSession(kRoom)))->session_id, "s9");
    EXPECT_EQ(Must(Await(keys.LoadAccount()))->pickle, "new pickle");
    EXPECT_EQ(*Must(Await(keys.LoadOlmSession("curveA"))), "new olm");
    // It works in the other direction too: once the new device has written the room's record, the
    // old one finds nothing there.
    EXPECT_FALSE(Must(Await(old_device.LoadRoomSession(kRoom))));
  }
}

TEST(RecordsKeyStore, ARecordInAnotherFormIsAnErrorNamingItButNotItsValue) {
  // From no JSON at all to an object that lacks a field: the last value has no keys_uploaded but
  // does hold a pickle, which must not reach the error text.
  const char* values[] = {
      "", "not json", "[]", "{\"user_id\":1}",
      "{\"user_id\":\"@b:hs\",\"device_id\":\"D\",\"pickle\":\"secretpickle\"}"};
  for (const Backend& b : Backends()) {
    for (const char* v : values) {
      SCOPED_TRACE(std::string(b.name) + ": " + v);
      std::shared_ptr<store::Records> records = b.make();
      Must(Await(records->Set("e2ee.account", v)));
      // Valid JSON with a negative message count. The device ID matches the key store's own, as
      // otherwise the record would read as absent and no error would be given.
      Must(Await(records->Set(
          "e2ee.room.!r:hs",
          std::string(
              "{\"device_id\":\"BOT\\\"DEV\",\"session_id\":\"s\",\"pickle\":\"secretpickle\","
              "\"created_ms\":1,\"message_count\":-1,"
              "\"shared_with\":[]}"))));
      service::RecordsKeyStore keys(records, "BOT\"DEV");
      Result<std::optional<AccountRecord>> a = Await(keys.LoadAccount());
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().text(),
                "e2ee: the stored record e2ee.account is not in the form this build keeps");
      Result<std::optional<RoomSessionRecord>> r = Await(keys.LoadRoomSession("!r:hs"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text().find("secretpickle"), std::string::npos);
      // A save has to compare with the stored session, so an unreadable one makes it fail as well.
      // The check below expects an error, not a result holding false, which would look like a lost
      // race.
      Result<bool> s =
          Await(keys.SaveRoomSession("!r:hs", KeyStore::Previous{"s", 0}, Session("n", 1)));
      EXPECT_FALSE(s);
    }
  }
}

}  // namespace
}  // namespace pelorin::testing
