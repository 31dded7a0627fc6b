#include "state/pgstore/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "base/log/log.h"
#include "state/pgstore/connect.h"
#include "state/pgstore/uri.h"
#include "state/store/threaded.h"

namespace pelorin::pgstore {
namespace {

struct Finish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct Clear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Connection = std::unique_ptr<PGconn, Finish>;
using Rows = std::unique_ptr<PGresult, Clear>;

constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kByteaArray = 1001;

// How long calls fail at once, with the last reason, after a failed connection attempt.
constexpr auto kRetryPause = std::chrono::seconds(1);

// A fixed number that names the schema setup among advisory locks.
constexpr const char* kSetupLock = "SELECT pg_advisory_xact_lock(7366453201)";

// The named records (store::Records): opaque values, never trimmed. Names are indexed by their
// digest, as the keys of the sent messages are.
constexpr const char* kCreateRecords =
    "CREATE TABLE pelorin_records ("
    " name bytea NOT NULL,"
    " value bytea NOT NULL,"
    " name_digest bytea PRIMARY KEY GENERATED ALWAYS AS (sha256(name)) STORED)";

// Entries are kept in filing order by `seq` (a put deletes the key's row and inserts a new one).
// A key may be of any length: the index holds its SHA-256 digest (a btree entry must fit in a
// third of a page), and every statement compares the key itself besides.
constexpr std::array kCreate = {
    "CREATE TABLE pelorin_meta ("
    " id integer PRIMARY KEY CHECK (id = 1),"
    " schema_version integer NOT NULL,"
    " entries bigint NOT NULL)",
    "CREATE SEQUENCE pelorin_sent_seq",
    "CREATE TABLE pelorin_sent_messages ("
    " key bytea NOT NULL,"
    " room bytea NOT NULL,"
    " event_id bytea NOT NULL,"
    " html bytea NOT NULL,"
    " filed_at timestamptz NOT NULL DEFAULT now(),"
    " seq bigint NOT NULL DEFAULT nextval('pelorin_sent_seq'),"
    " key_digest bytea PRIMARY KEY GENERATED ALWAYS AS (sha256(key)) STORED,"
    " lifecycle bytea NOT NULL DEFAULT ''::bytea)",
    "CREATE INDEX pelorin_sent_messages_seq ON pelorin_sent_messages (seq)",
    kCreateRecords,
    "INSERT INTO pelorin_meta VALUES (1, 4, 0)",
};

// From version 1, whose primary key was the key itself (keys longer than some 2,700 bytes
// failed): the table is rewritten once with the digest column.
constexpr std::array kMigrateFrom1 = {
    "ALTER TABLE pelorin_sent_messages DROP CONSTRAINT pelorin_sent_messages_pkey",
    "ALTER TABLE pelorin_sent_messages ADD COLUMN key_digest bytea "
    "GENERATED ALWAYS AS (sha256(key)) STORED",
    "ALTER TABLE pelorin_sent_messages ADD PRIMARY KEY (key_digest)",
    "UPDATE pelorin_meta SET schema_version = 2 WHERE id = 1",
};

// From version 2, without the lifecycle: its entries get an empty one.
constexpr std::array kMigrateFrom2 = {
    "ALTER TABLE pelorin_sent_messages ADD COLUMN lifecycle bytea NOT NULL DEFAULT ''::bytea",
    "UPDATE pelorin_meta SET schema_version = 3 WHERE id = 1",
};

// From version 3, without the records.
constexpr std::array kMigrateFrom3 = {
    kCreateRecords,
    "UPDATE pelorin_meta SET schema_version = 4 WHERE id = 1",
};

struct Prepared {
  const char* name;
  const char* sql;
  std::vector<Oid> types;
};
// No writer locks anything but the rows of its own keys, so that the transactions of all
// connections (and replicas) overlap and share WAL flushes. "put" answers whether it added a
// row (xmax is 0 only on a new one, not on a replaced one); "take" whether it removed one. Each
// connection keeps its own estimate of the entries from those; "trim" counts them exactly, drops
// the oldest beyond the limit ($1) and returns the count left, then the dropped keys in filing
// order (the row with a null key is the count). The trim passes over rows that another
// transaction holds (SKIP LOCKED: another replica's put, take or trim) instead of waiting for
// them: it never waits on a lock, so that it never deadlocks with a batch that locks those rows
// in key order (it locked them in its own order before); what it passed over goes at a later
// trim.
const Prepared kStatements[] = {
    {"lookup",
     "SELECT event_id, html, lifecycle FROM pelorin_sent_messages "
     "WHERE key_digest = sha256($1) AND key = $1",
     {kBytea}},
    {"take",
     "DELETE FROM pelorin_sent_messages WHERE key_digest = sha256($1) AND key = $1 "
     "RETURNING event_id, html, lifecycle",
     {kBytea}},
    {"put",
     "INSERT INTO pelorin_sent_messages (key, room, event_id, html, lifecycle) "
     "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (key_digest) DO UPDATE SET key = EXCLUDED.key, "
     "room = EXCLUDED.room, "
     "event_id = EXCLUDED.event_id, html = EXCLUDED.html, filed_at = EXCLUDED.filed_at, "
     "seq = EXCLUDED.seq, lifecycle = EXCLUDED.lifecycle RETURNING xmax = 0",
     {kBytea, kBytea, kBytea, kBytea, kBytea}},
    // Several puts of distinct keys in one statement: a burst of new keys costs the server one
    // statement (one plan, one executor start) instead of one each.
    {"puts",
     "INSERT INTO pelorin_sent_messages (key, room, event_id, html, lifecycle) "
     "SELECT * FROM unnest($1::bytea[], $2::bytea[], $3::bytea[], $4::bytea[], $5::bytea[]) "
     "ON CONFLICT (key_digest) DO UPDATE SET key = EXCLUDED.key, "
     "room = EXCLUDED.room, "
     "event_id = EXCLUDED.event_id, html = EXCLUDED.html, filed_at = EXCLUDED.filed_at, "
     "seq = EXCLUDED.seq, lifecycle = EXCLUDED.lifecycle RETURNING xmax = 0",
     {kByteaArray, kByteaArray, kByteaArray, kByteaArray, kByteaArray}},
    {"trim",
     "WITH counted AS (SELECT count(*) AS n FROM pelorin_sent_messages), "
     "gone AS (DELETE FROM pelorin_sent_messages WHERE key_digest = ANY(ARRAY("
     "SELECT key_digest FROM pelorin_sent_messages ORDER BY seq "
     "LIMIT greatest(0, (SELECT n FROM counted) - $1) FOR UPDATE SKIP LOCKED)) "
     "RETURNING key, seq) "
     "SELECT NULL::bytea, (SELECT n FROM counted) - (SELECT count(*) FROM gone), 0::bigint "
     "UNION ALL SELECT key, 0, seq FROM gone ORDER BY 3",
     {kInt8}},
    // The records. A swap is one conditional statement: an update of the row holding the value
    // expected, or an insert where none is there. Of two transactions swapping one record at
    // once, the second waits for the first's row lock and then finds the value changed (an
    // update reads the row again after the wait) or the row there (the insert's conflict).
    {"record_get",
     "SELECT value FROM pelorin_records WHERE name_digest = sha256($1) AND name = $1",
     {kBytea}},
    {"record_set",
     "INSERT INTO pelorin_records (name, value) VALUES ($1, $2) ON CONFLICT (name_digest) "
     "DO UPDATE SET name = EXCLUDED.name, value = EXCLUDED.value",
     {kBytea, kBytea}},
    {"record_update",
     "UPDATE pelorin_records SET value = $3 "
     "WHERE name_digest = sha256($1) AND name = $1 AND value = $2 RETURNING true",
     {kBytea, kBytea, kBytea}},
    {"record_insert",
     "INSERT INTO pelorin_records (name, value) VALUES ($1, $2) "
     "ON CONFLICT (name_digest) DO NOTHING RETURNING true",
     {kBytea, kBytea}},
    {"record_erase",
     "DELETE FROM pelorin_records WHERE name_digest = sha256($1) AND name = $1",
     {kBytea}},
};

std::string Int8(int64_t v) {
  std::string out(8, '\0');
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(u & 0xFF);
  return out;
}

void AppendInt4(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A one-dimensional bytea[] in PostgreSQL's binary array form: dimensions, no nulls, the
// element type, the length and lower bound, then each element's length and bytes.
std::string ByteaArray(const std::vector<std::string_view>& items) {
  std::string out;
  AppendInt4(out, 1);
  AppendInt4(out, 0);
  AppendInt4(out, kBytea);
  AppendInt4(out, static_cast<uint32_t>(items.size()));
  AppendInt4(out, 1);
  for (std::string_view item : items) {
    AppendInt4(out, static_cast<uint32_t>(item.size()));
    out.append(item);
  }
  return out;
}

int64_t ReadInt8(const char* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int64_t>(u);
}

std::string Bytes(const PGresult* r, int row, int column) {
  return std::string(PQgetvalue(r, row, column), static_cast<size_t>(PQgetlength(r, row, column)));
}

class PgBackend final : public store::PipelinedBackend {
 public:
  static Result<std::unique_ptr<PgBackend>> Open(Target target, size_t maxEntries,
                                                 std::chrono::milliseconds timeout) {
    auto b = std::unique_ptr<PgBackend>(new PgBackend(std::move(target), maxEntries, timeout));
    Result<int64_t> entries = b->Connect();
    if (!entries) {
      return Error::Wrap("state: cannot open PostgreSQL database " + b->shown_,
                         entries.error().text());
    }
    log::Printf("state: PostgreSQL database %s (entries: %lld)", b->shown_.c_str(),
                static_cast<long long>(*entries));
    return b;
  }

  void Send(uint64_t id, std::span<store::Op> batch) override {
    Segment seg;
    seg.id = id;
    seg.ops = batch;
    if (!conn_) {
      if (std::optional<Error> e = Reconnect()) {
        Fail(batch, *e);
        done_.push_back(id);
        return;
      }
    }
    Queue(std::move(seg));
  }

  bool Idle() const override { return segments_.empty() && done_.empty(); }

  std::vector<uint64_t> Receive(int wake) override {
    for (;;) {
      if (!done_.empty()) return std::exchange(done_, {});
      if (segments_.empty()) return {};
      if (PQconsumeInput(conn_.get()) != 1) {
        Lose(Failure());
        continue;
      }
      while (conn_ && !segments_.empty() && !PQisBusy(conn_.get())) {
        if (!Take(Rows(PQgetResult(conn_.get())))) break;
      }
      if (!done_.empty() || !conn_ || segments_.empty()) continue;
      if (PQstatus(conn_.get()) == CONNECTION_BAD) {
        Lose(Failure());
        continue;
      }
      int f = PQflush(conn_.get());
      if (f < 0) {
        Lose(Failure());
        continue;
      }
      pollfd p[2] = {{PQsocket(conn_.get()), static_cast<short>(POLLIN | (f == 1 ? POLLOUT : 0)), 0},
                     {wake, POLLIN, 0}};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      int n = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n < 0 && errno != EINTR) {
        Lose(Error("poll failed"));
        continue;
      }
      if (n > 0 && wake >= 0 && (p[1].revents & POLLIN)) return std::exchange(done_, {});
      if (n != 0 || std::chrono::steady_clock::now() < deadline_) continue;
      // No answer within the wait: the statement the server runs is cancelled, so that nothing
      // of it runs later (a lock wait, say), and the answers are waited for as long again; they
      // then say what was done. Without them, nothing is known.
      const std::string waited = std::to_string(timeout_.count()) + " ms";
      if (!cancelled_) {
        cancelled_ = true;
        deadline_ = std::chrono::steady_clock::now() + timeout_;
        if (std::optional<Error> e = Cancel())
          Lose(Error("no answer within " + waited + ", and cannot cancel: " + e->text()));
        continue;
      }
      Lose(Error("no answer within " + waited + ", nor " + waited + " after cancelling"));
    }
  }

 private:
  PgBackend(Target target, size_t maxEntries, std::chrono::milliseconds timeout)
      : target_(std::move(target)), shown_(target_.shown),
        max_(maxEntries < 1 ? 1 : maxEntries), slack_(static_cast<int64_t>(max_ / 100)),
        timeout_(timeout) {}

  // A key for a log line: at most 200 bytes of it.
  static std::string ShownKey(std::string_view key) {
    if (key.size() <= 200) return log::EscapeControl(key);
    return log::EscapeControl(key.substr(0, 200)) + "... (" + std::to_string(key.size()) +
           " bytes)";
  }

  static void Fail(std::span<store::Op> batch, const Error& e) {
    for (store::Op& op : batch) op.error = e;
  }

  std::string Line(const char* message) const { return MaskedLine(message, target_.secrets); }

  Error Failure() const {
    std::string text = Line(PQerrorMessage(conn_.get()));
    return Error(text.empty() ? "the connection failed without a message" : text);
  }

  // A new connection for the next batch, or the reason there is none; after a failed attempt,
  // the same reason for a while without trying again.
  std::optional<Error> Reconnect() {
    auto now = std::chrono::steady_clock::now();
    if (unavailable_ && now - lastAttempt_ < kRetryPause) return unavailable_;
    lastAttempt_ = now;
    Result<int64_t> c = Connect();
    if (!c) {
      if (!unavailable_) {
        log::Printf("state: cannot reach the PostgreSQL database %s: %s", shown_.c_str(),
                    c.error().text().c_str());
      }
      conn_.reset();
      unavailable_ = Error("state: PostgreSQL unavailable: " + c.error().text());
      return unavailable_;
    }
    log::Printf("state: connected to the PostgreSQL database %s again", shown_.c_str());
    unavailable_.reset();
    return std::nullopt;
  }

  // Connects, sets the schema up and prepares the statements (blocking), then puts the
  // connection in non-blocking pipeline mode. Returns the entry count.
  Result<int64_t> Connect() {
    conn_.reset(ConnectTo(target_, {{"connect_timeout", "5"}, {"application_name", "pelorin"}}));
    if (!conn_) return Error("out of memory");
    if (PQstatus(conn_.get()) != CONNECTION_OK) return Failure();
    Result<int64_t> entries = Schema();
    if (!entries) return entries.error();
    for (const Prepared& p : kStatements) {
      Rows r(PQprepare(conn_.get(), p.name, p.sql, static_cast<int>(p.types.size()),
                       p.types.data()));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return Error(Line(PQresultErrorMessage(r.get())));
    }
    if (PQsetnonblocking(conn_.get(), 1) != 0 || PQenterPipelineMode(conn_.get()) != 1)
      return Failure();
    entries_ = *entries;
    return entries;
  }

  // One blocking statement of the setup, in text form.
  Result<Rows> Exec(const char* sql) {
    Rows r(PQexec(conn_.get(), sql));
    ExecStatusType s = PQresultStatus(r.get());
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
      return Error(Line(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get())));
    }
    return r;
  }

  // Creates the tables in a database without them, or checks the version of the ones there;
  // recounts the entries. One transaction, under an advisory lock so that replicas starting
  // together create the tables once.
  Result<int64_t> Schema() {
    Result<int64_t> entries = SchemaSteps();
    if (!entries) {
      (void)Exec("ROLLBACK");
      return entries;
    }
    if (Result<Rows> r = Exec("COMMIT"); !r) return r.error();
    return entries;
  }

  Result<int64_t> SchemaSteps() {
    for (const char* sql : {"BEGIN", kSetupLock}) {
      if (Result<Rows> r = Exec(sql); !r) return r.error();
    }
    Result<Rows> exists = Exec("SELECT to_regclass('pelorin_meta') IS NOT NULL");
    if (!exists) return exists.error();
    if (std::string_view(PQgetvalue(exists->get(), 0, 0)) == "t") {
      Result<Rows> v = Exec("SELECT schema_version FROM pelorin_meta WHERE id = 1");
      if (!v) return v.error();
      if (PQntuples(v->get()) != 1) return Error("the table pelorin_meta holds no version");
      int version = std::atoi(PQgetvalue(v->get(), 0, 0));
      if (version > kSchemaVersion) {
        return Error("it holds schema version " + std::to_string(version) +
                     ", newer than this build knows (" + std::to_string(kSchemaVersion) + ")");
      }
      if (version < kSchemaVersion) {
        // Each step takes a version to the next, in the opening transaction.
        if (version <= 1) {
          for (const char* sql : kMigrateFrom1) {
            if (Result<Rows> r = Exec(sql); !r) return r.error();
          }
        }
        if (version <= 2) {
          for (const char* sql : kMigrateFrom2) {
            if (Result<Rows> r = Exec(sql); !r) return r.error();
          }
        }
        for (const char* sql : kMigrateFrom3) {
          if (Result<Rows> r = Exec(sql); !r) return r.error();
        }
        log::Printf("state: PostgreSQL database %s: schema version %d migrated to %d",
                    shown_.c_str(), version, kSchemaVersion);
      }
    } else {
      for (const char* sql : kCreate) {
        if (Result<Rows> r = Exec(sql); !r) return r.error();
      }
    }
    Result<Rows> n = Exec(
        "UPDATE pelorin_meta SET entries = (SELECT count(*) FROM pelorin_sent_messages) "
        "WHERE id = 1 RETURNING entries");
    if (!n) return n.error();
    return static_cast<int64_t>(std::atoll(PQgetvalue(n->get(), 0, 0)));
  }

  // Queues a prepared statement with binary parameters and results.
  bool Send(const char* name, std::initializer_list<std::string_view> params) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (std::string_view p : params) {
      values.push_back(p.data());
      lengths.push_back(static_cast<int>(p.size()));
      formats.push_back(1);
    }
    return PQsendQueryPrepared(conn_.get(), name, static_cast<int>(values.size()), values.data(),
                               lengths.data(), formats.data(), 1) == 1;
  }

  // A batch sent (or the trim), up to its sync point, with what has come back of it.
  struct Segment {
    uint64_t id = 0;
    std::span<store::Op> ops;  // empty for the trim
    bool trim = false;
    bool writes = false;
    bool resent = false;       // sent again once after a connection that died while idle
    bool split = false;        // every put as a statement of its own
    std::vector<std::vector<size_t>> sent;  // the ops of each statement sent, in the order sent
    std::vector<Rows> results;
    bool awaitingEnd = false;  // the null that ends a statement's results comes next
    bool any = false;          // the server answered some of it
    bool endedByServer = false;
    std::optional<Error> failed;       // the first failed statement's error
    std::optional<size_t> failedAt;    // its place among `sent`
    bool failedOnItsOwn = false;
  };

  // Whether an error is the server ending the connection: shut down by its administrator or
  // a terminated backend, a crash, an idle-session timeout (SQLSTATE class 57P), or a
  // connection exception (class 08).
  static bool EndsConnection(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string_view code = state ? state : "";
    return code.substr(0, 3) == "57P" || code.substr(0, 2) == "08";
  }

  // Whether an error is the statement's own, of its data rather than of the server or the
  // transaction: a data exception (SQLSTATE class 22), a constraint (23), a limit such as an
  // index row's size (54), or a trigger's (P0).
  static bool OwnFailure(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string_view code = state ? std::string_view(state).substr(0, 2) : "";
    return code == "22" || code == "23" || code == "54" || code == "P0";
  }

  // Asks the server to cancel the statement it is running on this connection (a connection of
  // its own; blocking, bounded by the connection time-out).
  std::optional<Error> Cancel() {
    std::unique_ptr<PGcancel, void (*)(PGcancel*)> c(PQgetCancel(conn_.get()), PQfreeCancel);
    char why[256] = {};
    if (!c || PQcancel(c.get(), why, sizeof why) != 1) return Error(Line(why));
    return std::nullopt;
  }

  // Sends a batch's statements and its sync point: one implicit transaction, committed at the
  // sync point, or rolled back whole when a statement fails. They go in the order of their
  // keys (each key's own calls in their order), so that transactions of several connections
  // lock rows in one order and never deadlock; of puts of one key in a row, only the last is
  // sent, since it replaces the others' rows in the same transaction. Calls already answered
  // with an error (their own, in an earlier try of the batch) are left out.
  void Queue(Segment seg) {
    if (segments_.empty()) {
      deadline_ = std::chrono::steady_clock::now() + timeout_;
      cancelled_ = false;
    }
    bool ok = true;
    if (seg.trim) {
      ok = Send("trim", {Int8(static_cast<int64_t>(max_))});
      seg.sent.push_back({});
      seg.writes = true;
      trimming_ = true;
    } else {
      std::vector<size_t> order;
      for (size_t i = 0; i < seg.ops.size(); ++i) {
        if (!seg.ops[i].error) order.push_back(i);
      }
      if (order.empty()) {
        done_.push_back(seg.id);
        return;
      }
      // Records and entries are rows of two tables: a name and a key alike are ordered by the
      // table too, so that every transaction locks them in one order.
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const store::Op& x = seg.ops[a];
        const store::Op& y = seg.ops[b];
        return x.key != y.key ? x.key < y.key : !x.IsRecord() && y.IsRecord();
      });
      auto isPut = [&](size_t at) { return seg.ops[order[at]].kind == store::Op::Kind::kPut; };
      std::vector<size_t> puts;  // a run of puts of distinct keys, for one statement
      auto sendPuts = [&] {
        if (puts.empty()) return;
        if (puts.size() == 1) {
          const store::Op& op = seg.ops[puts[0]];
          ok = ok && Send("put", {op.key, op.room, op.event.eventID, op.event.sentFormattedBody,
                                  op.event.lifecycle});
        } else {
          std::vector<std::string_view> keys, rooms, ids, bodies, lifecycles;
          for (size_t i : puts) {
            keys.push_back(seg.ops[i].key);
            rooms.push_back(seg.ops[i].room);
            ids.push_back(seg.ops[i].event.eventID);
            bodies.push_back(seg.ops[i].event.sentFormattedBody);
            lifecycles.push_back(seg.ops[i].event.lifecycle);
          }
          ok = ok && Send("puts", {ByteaArray(keys), ByteaArray(rooms), ByteaArray(ids),
                                   ByteaArray(bodies), ByteaArray(lifecycles)});
        }
        seg.writes = true;
        seg.sent.push_back(std::move(puts));
        puts.clear();
      };
      for (size_t at = 0; at < order.size(); ++at) {
        const store::Op& op = seg.ops[order[at]];
        if (isPut(at)) {
          if (at + 1 < order.size() && isPut(at + 1) && seg.ops[order[at + 1]].key == op.key)
            continue;  // replaced by the next
          puts.push_back(order[at]);
          if (seg.split) sendPuts();
          continue;
        }
        sendPuts();
        ok = ok && SendOne(op);
        seg.writes |= op.kind != store::Op::Kind::kLookup && op.kind != store::Op::Kind::kGetRecord;
        seg.sent.push_back({order[at]});
      }
      sendPuts();
    }
    ok = ok && PQpipelineSync(conn_.get()) == 1;
    segments_.push_back(std::move(seg));
    if (!ok || PQflush(conn_.get()) < 0) Lose(Failure());
  }

  // Queues the statement of one call other than a put.
  bool SendOne(const store::Op& op) {
    using Kind = store::Op::Kind;
    switch (op.kind) {
      case Kind::kPut:  // puts go by sendPuts, in runs
        return Send("put", {op.key, op.room, op.event.eventID, op.event.sentFormattedBody,
                            op.event.lifecycle});
      case Kind::kLookup:
        return Send("lookup", {op.key});
      case Kind::kTake:
        return Send("take", {op.key});
      case Kind::kGetRecord:
        return Send("record_get", {op.key});
      case Kind::kSetRecord:
        return Send("record_set", {op.key, op.value});
      case Kind::kSwapRecord:
        return op.expected ? Send("record_update", {op.key, *op.expected, op.value})
                           : Send("record_insert", {op.key, op.value});
      case Kind::kEraseRecord:
        return Send("record_erase", {op.key});
    }
    return false;
  }

  // Takes the next result of the front segment; false when there is none to take.
  bool Take(Rows r) {
    Segment& seg = segments_.front();
    if (seg.awaitingEnd) {
      if (r) {
        Lose(Error("more results than statements"));
        return false;
      }
      seg.awaitingEnd = false;
      return true;
    }
    if (!r) return false;
    ExecStatusType s = PQresultStatus(r.get());
    if (s == PGRES_PIPELINE_SYNC) {
      if (seg.results.size() != seg.sent.size()) {
        Lose(Error("fewer answers than statements"));
        return false;
      }
      Segment done = std::move(seg);
      segments_.pop_front();
      deadline_ = std::chrono::steady_clock::now() + timeout_;
      Finish(std::move(done));
      return true;
    }
    if (s == PGRES_FATAL_ERROR && EndsConnection(r.get())) {
      // The server ending the connection says so before it closes (libpq may not have seen
      // the close yet): the connection is lost all the same. Met first (the statements after
      // it come back aborted, unrun), it answers nothing of the batch: the server ended a
      // connection that was idle.
      seg.endedByServer = true;
    } else if (s != PGRES_PIPELINE_ABORTED) {
      seg.any = true;
    }
    if (s == PGRES_FATAL_ERROR && !seg.failed) {
      seg.failedAt = seg.results.size();
      // A record's value may be key material: the message's detail, which can quote the row,
      // is left out for records.
      const size_t at = *seg.failedAt;
      const bool record = at < seg.sent.size() && !seg.sent[at].empty() &&
                          seg.ops[seg.sent[at].front()].IsRecord();
      const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
      seg.failed = Error(record && primary != nullptr ? Line(primary)
                                                      : Line(PQresultErrorMessage(r.get())));
      seg.failedOnItsOwn = OwnFailure(r.get());
    }
    seg.results.push_back(std::move(r));
    seg.awaitingEnd = true;
    if (seg.endedByServer) {
      Lose(*seg.failed);
      return false;
    }
    return true;
  }

  // A segment answered up to its sync point.
  void Finish(Segment seg) {
    if (seg.trim) return FinishTrim(seg);
    if (!seg.failed) {
      for (size_t i = 0; i < seg.sent.size(); ++i) {
        store::Op& op = seg.ops[seg.sent[i].front()];
        PGresult* r = seg.results[i].get();
        switch (op.kind) {
          case store::Op::Kind::kPut:
            for (int row = 0; row < PQntuples(r); ++row) {
              if (PQgetlength(r, row, 0) == 1 && PQgetvalue(r, row, 0)[0] == 1) ++entries_;  // added
            }
            break;
          case store::Op::Kind::kTake:
          case store::Op::Kind::kLookup:
            if (PQntuples(r) >= 1) {
              if (op.kind == store::Op::Kind::kTake) --entries_;
              op.entry = store::sentMatrixEvent{Bytes(r, 0, 0), Bytes(r, 0, 1), Bytes(r, 0, 2)};
            }
            break;
          case store::Op::Kind::kGetRecord:
            if (PQntuples(r) >= 1) op.found = Bytes(r, 0, 0);
            break;
          case store::Op::Kind::kSwapRecord:
            op.wrote = PQntuples(r) == 1;
            break;
          case store::Op::Kind::kSetRecord:
          case store::Op::Kind::kEraseRecord:
            break;
        }
      }
      done_.push_back(seg.id);
      if (entries_ > static_cast<int64_t>(max_) + slack_ && !trimming_) {
        Segment trim;
        trim.trim = true;
        Queue(std::move(trim));
      }
      return;
    }
    for (store::Op& op : seg.ops) op.ClearAnswer();
    if (seg.failedOnItsOwn && seg.sent[*seg.failedAt].size() > 1) {
      // A statement of several puts failed on its own: which put it was shows when the batch
      // goes again with a statement per put.
      Segment again;
      again.id = seg.id;
      again.ops = seg.ops;
      again.split = true;
      return Queue(std::move(again));
    }
    if (seg.failedOnItsOwn) {
      // One call failed on its own (its key or values, a constraint): it alone is answered with
      // the error, and the batch goes again without it (the failure rolled the rest back).
      store::Op& op = seg.ops[seg.sent[*seg.failedAt].front()];
      op.error = Error("state: PostgreSQL: " + seg.failed->text());
      log::Printf("state: the PostgreSQL database %s refused a call on key %s: %s",
                  shown_.c_str(), ShownKey(op.key).c_str(), seg.failed->text().c_str());
      Segment again;
      again.id = seg.id;
      again.ops = seg.ops;
      return Queue(std::move(again));
    }
    std::string text = seg.failed->text();
    if (cancelled_) {
      text = "no answer within " + std::to_string(timeout_.count()) +
             " ms: cancelled on the server, none of the batch took effect (" + text + ")";
    }
    log::Printf("state: failed transaction on the PostgreSQL database %s: %s", shown_.c_str(),
                text.c_str());
    for (store::Op& op : seg.ops) {
      if (!op.error) op.error = Error("state: PostgreSQL: " + text);
    }
    done_.push_back(seg.id);
  }

  // The connection is lost (or given up): every segment in flight ends with it. Their calls are
  // answered with the error, and where a segment writes, its commit may or may not have run:
  // the log says so, and the next call reads what the database holds. A connection that died
  // while idle (the server restarted, say) fails the first segment sent on it before any
  // answer: the server never saw any of them, so they go once more on a new connection.
  void Lose(const Error& e) {
    std::deque<Segment> lost = std::move(segments_);
    segments_.clear();
    trimming_ = false;
    conn_.reset();
    bool unseen = !lost.empty() && !lost.front().any && !lost.front().resent;
    bool writes = false;
    for (const Segment& seg : lost) writes |= seg.writes && !seg.trim;
    log::Printf("state: lost the connection to the PostgreSQL database %s: %s%s", shown_.c_str(),
                e.text().c_str(),
                !unseen && writes ? " (whether the writes in flight were committed is unknown)"
                                  : "");
    if (unseen) {
      if (!Reconnect()) {
        for (Segment& seg : lost) {
          if (seg.trim) continue;
          Segment again;
          again.id = seg.id;
          again.ops = seg.ops;
          again.resent = true;
          if (!conn_) {
            Fail(again.ops, unavailable_ ? *unavailable_ : e);
            done_.push_back(again.id);
            continue;
          }
          Queue(std::move(again));
        }
        return;
      }
    }
    for (Segment& seg : lost) {
      if (seg.trim) continue;
      for (store::Op& op : seg.ops) {
        op.ClearAnswer();
        if (!op.error) op.error = Error("state: PostgreSQL: " + e.text());
      }
      done_.push_back(seg.id);
    }
  }

  // The trim: sent after a batch whose answers stand whatever happens here, it drops the
  // oldest entries beyond the limit and gives the exact count left. A failure is logged; a
  // later batch tries again.
  void FinishTrim(const Segment& seg) {
    trimming_ = false;
    if (seg.failed) {
      log::Printf("state: cannot drop the oldest entries of the PostgreSQL database %s: %s",
                  shown_.c_str(), seg.failed->text().c_str());
      return;
    }
    PGresult* r = seg.results.front().get();
    for (int i = 0; i < PQntuples(r); ++i) {
      if (PQgetisnull(r, i, 0)) {
        entries_ = static_cast<int64_t>(ReadInt8(PQgetvalue(r, i, 1)));
      } else {
        store::LogDropped(Bytes(r, i, 0), max_);
      }
    }
  }

  const Target target_;      // holds the password: only its `shown` is ever logged
  const std::string shown_;  // the database for the log: scheme, user, host, port, name
  const size_t max_;
  // Entries beyond max_ that wait for a trim: a hundredth of the limit, so that a flood of new
  // keys costs one count of the table per that many puts.
  const int64_t slack_;
  // This connection's estimate of the entries: exact after a trim; other replicas' calls since
  // are not in it.
  int64_t entries_ = 0;
  const std::chrono::milliseconds timeout_;  // of a wait for answers, and again after a cancel
  std::chrono::steady_clock::time_point deadline_;  // of the wait for the next answer
  bool cancelled_ = false;  // that wait has cancelled the server's statement
  Connection conn_;  // null while there is no usable connection; then segments_ is empty
  std::deque<Segment> segments_;  // sent, in the order sent, not yet answered to the sync
  std::vector<uint64_t> done_;    // batches answered whole, for the next Receive
  bool trimming_ = false;         // a trim is in flight
  std::optional<Error> unavailable_;  // why the last connection attempt failed
  std::chrono::steady_clock::time_point lastAttempt_;
};

}  // namespace

Result<store::Tables> Open(const std::string& url, size_t maxEntries,
                           std::chrono::milliseconds answerTimeout, size_t pipeline) {
  Result<Target> target = ParseURI(url);
  if (!target) {
    return Error::Wrap("state: cannot open the PostgreSQL database of VOK_STATE_URL",
                       target.error().text());
  }
  Result<std::unique_ptr<PgBackend>> b = PgBackend::Open(std::move(*target), maxEntries, answerTimeout);
  if (!b) return b.error();
  return store::NewThreadedTables(std::move(*b), pipeline);
}

}  // namespace pelorin::pgstore
