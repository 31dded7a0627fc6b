#include "state/pgstore/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/log/log.h"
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

// How long calls fail at once, with the last reason, after a failed connection attempt.
constexpr auto kRetryPause = std::chrono::seconds(1);

// A fixed number that names the schema setup among advisory locks.
constexpr const char* kSetupLock = "SELECT pg_advisory_xact_lock(7366453201)";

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
    "INSERT INTO pelorin_meta VALUES (1, 3, 0)",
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
// order (the row with a null key is the count).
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
    {"trim",
     "WITH counted AS (SELECT count(*) AS n FROM pelorin_sent_messages), "
     "gone AS (DELETE FROM pelorin_sent_messages WHERE key_digest = ANY(ARRAY("
     "SELECT key_digest FROM pelorin_sent_messages ORDER BY seq "
     "LIMIT greatest(0, (SELECT n FROM counted) - $1))) RETURNING key, seq) "
     "SELECT NULL::bytea, (SELECT n FROM counted) - (SELECT count(*) FROM gone), 0::bigint "
     "UNION ALL SELECT key, 0, seq FROM gone ORDER BY 3",
     {kInt8}},
};

// libpq's messages end in a line feed and may hold several lines: one log line of them, with
// the secrets of the URI masked.
std::string OneLine(const char* message, const std::vector<std::string>& secrets) {
  std::string out;
  for (const char* p = message; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += *p;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return log::EscapeControl(Mask(std::move(out), secrets));
}

std::string Int8(int64_t v) {
  std::string out(8, '\0');
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(u & 0xFF);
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

class PgBackend final : public store::Backend {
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

  void Run(std::span<store::Op> batch) override {
    for (bool resent = false;;) {
      if (!conn_) {
        if (std::optional<Error> e = Reconnect()) return Fail(batch, *e);
      }
      Answers answers;
      Result<void> r = RunBatch(batch, answers);
      if (r) {
        if (entries_ > static_cast<int64_t>(max_) + slack_) Trim();
        return;
      }
      for (store::Op& op : batch) op.entry.reset();
      if (answers.own) {
        // One call failed on its own (its key or values, a constraint): it alone is answered
        // with the error, and the batch goes again without it, after the aborted transaction
        // is rolled back.
        store::Op& op = batch[*answers.own];
        op.error = Error("state: PostgreSQL: " + r.error().text());
        log::Printf("state: the PostgreSQL database %s refused a call on key %s: %s",
                    shown_.c_str(), ShownKey(op.key).c_str(), r.error().text().c_str());
        if (RollBack()) continue;
      }
      bool lost = answers.endedByServer || PQstatus(conn_.get()) == CONNECTION_BAD;
      conn_.reset();  // a transaction left open is rolled back
      std::string text = r.error().text();
      if (cancelled_ && answers.commitAnswered) {
        text = "no answer within " + std::to_string(timeout_.count()) +
               " ms: cancelled on the server, none of the batch took effect (" + text + ")";
      }
      // Sent and never answered: a COMMIT may have reached the server and run. The answer is an
      // error all the same, and the next call reads what the database holds.
      if (answers.commitSent && !answers.commitAnswered && (lost || answers.unanswered))
        text += " (whether the batch's writes were committed is unknown)";
      log::Printf("state: %s PostgreSQL database %s: %s",
                  lost ? "lost the connection to the" : "failed transaction on the",
                  shown_.c_str(), text.c_str());
      // A connection that died while idle (the server restarted, say) fails the first batch
      // sent on it before any answer: the server never saw it, so it goes once more on a new
      // connection.
      if (lost && !answers.any && !resent) {
        resent = true;
        continue;
      }
      for (store::Op& op : batch) {
        if (!op.error) op.error = Error("state: PostgreSQL: " + text);
      }
      return;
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

  std::string Line(const char* message) const { return OneLine(message, target_.secrets); }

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
    // Defaults first: the URI's own parameters, read after them, override them. The URI's
    // parts go as keywords, never as a string for libpq to read, so that its messages cannot
    // quote a piece of it.
    std::vector<const char*> keys = {"connect_timeout", "application_name"};
    std::vector<const char*> values = {"5", "pelorin"};
    for (const auto& [k, v] : target_.params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_.reset(PQconnectdbParams(keys.data(), values.data(), 0));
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
        if (version == 1) {
          for (const char* sql : kMigrateFrom1) {
            if (Result<Rows> r = Exec(sql); !r) return r.error();
          }
        }
        for (const char* sql : kMigrateFrom2) {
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

  bool SendText(const char* sql) {
    return PQsendQueryParams(conn_.get(), sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  }

  // What the server made of a batch so far: whether it answered any of it, whether it said it
  // was ending the connection, whether the commit went out and came back, whether a call
  // failed on its own (its place in the batch), and whether the wait gave up.
  struct Answers {
    bool any = false;
    bool endedByServer = false;
    bool commitSent = false;
    bool commitAnswered = false;
    std::optional<size_t> own;
    bool unanswered = false;
  };

  // Waits until the connection's socket is ready for `events`. When the wait passes its
  // deadline, the statement the server is running is cancelled (so that nothing of the batch
  // runs later, a lock wait say) and the wait goes on as long again for the outcome, which
  // the answers then say; after that the outcome is unknown and the connection is given up.
  Result<void> Await(short events, Answers& answers) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      pollfd p{PQsocket(conn_.get()), events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return Error("poll failed");
      if (n < 0 || std::chrono::steady_clock::now() < deadline_) continue;
      const std::string waited = std::to_string(timeout_.count()) + " ms";
      if (cancelled_) {
        answers.unanswered = true;
        return Error("no answer within " + waited + ", nor " + waited + " after cancelling");
      }
      cancelled_ = true;
      deadline_ = std::chrono::steady_clock::now() + timeout_;
      if (std::optional<Error> e = Cancel()) {
        answers.unanswered = true;
        return Error("no answer within " + waited + ", and cannot cancel: " + e->text());
      }
    }
  }

  // Asks the server to cancel the statement it is running on this connection (a connection of
  // its own; blocking, bounded by the connection time-out).
  std::optional<Error> Cancel() {
    std::unique_ptr<PGcancel, void (*)(PGcancel*)> c(PQgetCancel(conn_.get()), PQfreeCancel);
    char why[256] = {};
    if (!c || PQcancel(c.get(), why, sizeof why) != 1) return Error(Line(why));
    return std::nullopt;
  }

  // Ends the queued commands with a sync point and sends them all.
  Result<void> Flush(Answers& answers) {
    if (PQpipelineSync(conn_.get()) != 1) return Failure();
    for (;;) {
      int f = PQflush(conn_.get());
      if (f == 0) return {};
      if (f < 0) return Failure();
      if (Result<void> w = Await(POLLOUT | POLLIN, answers); !w) return w;
      if (PQconsumeInput(conn_.get()) != 1) return Failure();
    }
  }

  // The next result, waiting for it without blocking in libpq; nothing at a command's end.
  Result<Rows> Next(Answers& answers) {
    while (PQisBusy(conn_.get())) {
      int f = PQflush(conn_.get());
      if (f < 0) return Failure();
      if (Result<void> w = Await(static_cast<short>(POLLIN | (f == 1 ? POLLOUT : 0)), answers); !w)
        return w.error();
      if (PQconsumeInput(conn_.get()) != 1) return Failure();
    }
    return Rows(PQgetResult(conn_.get()));
  }

  // Starts the wait for a pipeline's answers.
  void StartWait() {
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    cancelled_ = false;
  }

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

  // The results of the `n` commands sent before the sync point, then the sync point itself.
  // The first failed command's error, after reading up to the sync point; `failed` is then
  // that command's place, and whether the failure was its own.
  Result<std::vector<Rows>> Collect(size_t n, Answers& answers,
                                    std::optional<std::pair<size_t, bool>>* failedAt = nullptr) {
    std::vector<Rows> out;
    std::optional<Error> failed;
    for (size_t i = 0; i < n; ++i) {
      Result<Rows> r = Next(answers);
      if (!r) return r.error();
      if (!*r) return Failure();  // the connection broke
      ExecStatusType s = PQresultStatus(r->get());
      if (s == PGRES_FATAL_ERROR && EndsConnection(r->get())) {
        // The server ending the connection says so before it closes (libpq may not have seen
        // the close yet): the connection is lost all the same. Met first (the commands after
        // it come back aborted, unrun), it answers nothing of the batch: the server ended a
        // connection that was idle.
        answers.endedByServer = true;
      } else if (s != PGRES_PIPELINE_ABORTED) {
        answers.any = true;
      }
      if (s == PGRES_FATAL_ERROR && !failed) {
        failed = Error(Line(PQresultErrorMessage(r->get())));
        if (failedAt) *failedAt = std::pair{i, OwnFailure(r->get())};
      }
      if (s == PGRES_PIPELINE_SYNC) return Error("fewer answers than statements");
      Result<Rows> end = Next(answers);  // the null that ends each command's results
      if (!end) return end.error();
      out.push_back(std::move(*r));
    }
    Result<Rows> sync = Next(answers);
    if (!sync) return sync.error();
    if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) return Failure();
    if (failed) return *failed;
    if (PQstatus(conn_.get()) != CONNECTION_OK) return Failure();
    return out;
  }

  // Ends the transaction that a failed statement left aborted, so that the connection serves
  // the next batch; false when that fails (the connection is then given up).
  bool RollBack() {
    Answers answers;
    StartWait();
    if (!SendText("ROLLBACK")) return false;
    if (!Flush(answers)) return false;
    return static_cast<bool>(Collect(1, answers));
  }

  // The batch's statements in one pipeline, sent in one write, answered together: one round
  // trip and, for a batch that writes, one commit. They go in the order of their keys (each
  // key's own calls in their order), so that transactions of several connections lock rows in
  // one order and never deadlock; of puts of one key in a row, only the last is sent, since it
  // replaces the others' rows in the same transaction. Calls already answered with an error
  // (of their own, in an earlier try of the batch) are left out. `answers` says what the
  // server has answered.
  Result<void> RunBatch(std::span<store::Op> batch, Answers& answers) {
    std::vector<size_t> order;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].error) order.push_back(i);
    }
    if (order.empty()) return {};
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return batch[a].key < batch[b].key; });
    auto replaced = [&](size_t at) {
      const store::Op& op = batch[order[at]];
      if (op.kind != store::Op::Kind::kPut || at + 1 == order.size()) return false;
      const store::Op& next = batch[order[at + 1]];
      return next.kind == store::Op::Kind::kPut && next.key == op.key;
    };
    bool writes = false;
    for (size_t i : order) writes |= batch[i].kind != store::Op::Kind::kLookup;
    bool ok = true;
    std::vector<size_t> sentOps;  // the op of each statement sent; batch.size() for BEGIN, COMMIT
    auto send = [&](bool queued, size_t op) {
      ok = ok && queued;
      sentOps.push_back(op);
    };
    StartWait();
    if (writes) send(SendText("BEGIN"), batch.size());
    for (size_t at = 0; at < order.size(); ++at) {
      if (replaced(at)) continue;
      const store::Op& op = batch[order[at]];
      switch (op.kind) {
        case store::Op::Kind::kLookup:
          send(Send("lookup", {op.key}), order[at]);
          break;
        case store::Op::Kind::kTake:
          send(Send("take", {op.key}), order[at]);
          break;
        case store::Op::Kind::kPut:
          send(Send("put", {op.key, op.room, op.event.eventID, op.event.sentFormattedBody,
                            op.event.lifecycle}),
               order[at]);
          break;
      }
    }
    if (writes) send(SendText("COMMIT"), batch.size());
    if (!ok) return Failure();
    answers.commitSent = writes;
    if (Result<void> f = Flush(answers); !f) return f;
    std::optional<std::pair<size_t, bool>> failedAt;
    Result<std::vector<Rows>> results = Collect(sentOps.size(), answers, &failedAt);
    if (!results) {
      if (failedAt && failedAt->second && sentOps[failedAt->first] < batch.size())
        answers.own = sentOps[failedAt->first];
      if (failedAt) answers.commitAnswered = true;  // aborted, with the sync's answer
      return results.error();
    }
    answers.commitAnswered = true;
    // A COMMIT that the server turned into a rollback reports "ROLLBACK" without an error.
    if (writes && std::string_view(PQcmdStatus(results->back().get())) != "COMMIT")
      return Error("the transaction was rolled back");

    size_t next = writes ? 1 : 0;
    for (size_t at = 0; at < order.size(); ++at) {
      if (replaced(at)) continue;
      store::Op& op = batch[order[at]];
      PGresult* r = (*results)[next++].get();
      if (PQntuples(r) < 1) continue;
      if (op.kind == store::Op::Kind::kPut) {
        if (PQgetlength(r, 0, 0) == 1 && PQgetvalue(r, 0, 0)[0] == 1) ++entries_;  // added
      } else {
        if (op.kind == store::Op::Kind::kTake) --entries_;
        op.entry = store::sentMatrixEvent{Bytes(r, 0, 0), Bytes(r, 0, 1), Bytes(r, 0, 2)};
      }
    }
    return {};
  }

  // Drops the oldest entries beyond the limit, in a transaction of its own after the batch's
  // (whose answers stand whatever happens here), and takes the exact count left. A failure is
  // logged; the next batch tries again.
  void Trim() {
    Answers answers;
    Result<std::vector<Rows>> results = [&]() -> Result<std::vector<Rows>> {
      StartWait();
      if (!Send("trim", {Int8(static_cast<int64_t>(max_))})) return Failure();
      if (Result<void> f = Flush(answers); !f) return f.error();
      return Collect(1, answers);
    }();
    if (!results) {
      log::Printf("state: cannot drop the oldest entries of the PostgreSQL database %s: %s",
                  shown_.c_str(), results.error().text().c_str());
      if (PQstatus(conn_.get()) == CONNECTION_BAD) conn_.reset();
      return;
    }
    PGresult* r = results->front().get();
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
  std::chrono::steady_clock::time_point deadline_;  // of the running wait
  bool cancelled_ = false;  // the running wait has cancelled the server's statement
  Connection conn_;  // null while there is no usable connection
  std::optional<Error> unavailable_;  // why the last connection attempt failed
  std::chrono::steady_clock::time_point lastAttempt_;
};

}  // namespace

Result<std::shared_ptr<store::Store>> Open(const std::string& url, size_t maxEntries,
                                           std::chrono::milliseconds answerTimeout) {
  Result<Target> target = ParseURI(url);
  if (!target) {
    return Error::Wrap("state: cannot open the PostgreSQL database of VOK_STATE_URL",
                       target.error().text());
  }
  Result<std::unique_ptr<PgBackend>> b = PgBackend::Open(std::move(*target), maxEntries, answerTimeout);
  if (!b) return b.error();
  return store::NewThreadedStore(std::move(*b));
}

}  // namespace pelorin::pgstore
