#include "state/sqlitestore/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "state/store/threaded.h"

namespace pelorin::sqlitestore {
namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Rows are kept in filing order by their rowid: a put deletes the key's row and inserts a new
// one, which gets a rowid above every row present, so the smallest rowid is the oldest entry.
constexpr const char* kCreate =
    "CREATE TABLE sent_messages ("
    " key TEXT PRIMARY KEY NOT NULL,"
    " room TEXT NOT NULL,"
    " event_id TEXT NOT NULL,"
    " html TEXT NOT NULL,"
    " filed_at INTEGER NOT NULL,"  // Unix time in milliseconds
    " lifecycle TEXT NOT NULL DEFAULT '')";

// The named records (store::Records): opaque values, never trimmed.
constexpr const char* kCreateRecords =
    "CREATE TABLE records (name TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)";

// From version 1, without the lifecycle: its entries get an empty one.
constexpr const char* kMigrateFrom1 =
    "ALTER TABLE sent_messages ADD COLUMN lifecycle TEXT NOT NULL DEFAULT ''";
// Version 2 had no records table: kCreateRecords.

// The text of a column of the current row, byte for byte (it may hold any bytes).
std::string Column(sqlite3_stmt* s, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  int size = sqlite3_column_bytes(s, i);
  return text == nullptr ? std::string() : std::string(text, static_cast<size_t>(size));
}

void Bind(sqlite3_stmt* s, int i, std::string_view text) {
  sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// A record's value, as a blob: compared byte for byte, never converted. An empty value is a
// blob of length zero (sqlite3_bind_zeroblob), not a null.
void BindBlob(sqlite3_stmt* s, int i, std::string_view bytes) {
  if (bytes.empty()) {
    sqlite3_bind_zeroblob(s, i, 0);
  } else {
    sqlite3_bind_blob64(s, i, bytes.data(), bytes.size(), SQLITE_STATIC);
  }
}

std::string BlobColumn(sqlite3_stmt* s, int i) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, i));
  int size = sqlite3_column_bytes(s, i);
  return bytes == nullptr ? std::string() : std::string(bytes, static_cast<size_t>(size));
}

// Resets a statement when the scope that stepped it ends, so that it holds no read lock.
struct ResetOnExit {
  sqlite3_stmt* s;
  ~ResetOnExit() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

class SqliteBackend final : public store::Backend {
 public:
  static Result<std::unique_ptr<SqliteBackend>> Open(const std::string& path, size_t maxEntries,
                                                     Sync sync) {
    auto b = std::unique_ptr<SqliteBackend>(new SqliteBackend(path, maxEntries, sync));
    if (Result<void> r = b->Setup(); !r) {
      std::string why = r.error().text();
      if (b->db_ && sqlite3_errcode(b->db_.get()) == SQLITE_BUSY)
        why += " (is another pelorin using it?)";
      return Error::Wrap("state: cannot open SQLite database " + log::EscapeControl(path), why);
    }
    return b;
  }

  void Run(std::span<store::Op> batch) override {
    if (std::optional<Error> gone = CheckFile()) {
      for (store::Op& op : batch) op.error = *gone;
      return;
    }
    for (;;) {
      const size_t before = count_;
      dropped_.clear();
      std::optional<size_t> failed;  // the call that failed the transaction
      Result<void> r = Exec("BEGIN IMMEDIATE");
      for (size_t i = 0; r && i < batch.size(); ++i) {
        if (batch[i].error) continue;  // failed on its own in an earlier try
        r = Apply(batch[i]);
        if (!r) failed = i;
      }
      if (r) r = Exec("COMMIT");
      if (r) break;
      const int code = sqlite3_errcode(db_.get());
      (void)Exec("ROLLBACK");  // fails harmlessly when the failure already ended the transaction
      count_ = before;
      for (store::Op& op : batch) op.ClearAnswer();
      Error e = Error::Wrap("state: SQLite database " + log::EscapeControl(path_), r.error().text());
      // A call that fails on its own (a constraint, a text too big) fails alone: the batch runs
      // again without it.
      if (failed && (code == SQLITE_CONSTRAINT || code == SQLITE_TOOBIG || code == SQLITE_MISMATCH)) {
        batch[*failed].error = e;
        log::Printf("%s (a call on key %s; the rest of its batch goes again)", e.text().c_str(),
                    log::EscapeControl(batch[*failed].key.substr(0, 200)).c_str());
        continue;
      }
      for (store::Op& op : batch) {
        if (!op.error) op.error = e;
      }
      return;
    }
    for (const std::string& key : dropped_) store::LogDropped(key, max_);
  }

  size_t count() const { return count_; }

  // Whether the file at path_ is still the one open: a file deleted or replaced (by a restore,
  // say) under the running store would take entries that no later start sees. The file's
  // identity is checked before each batch (one stat); when it changed, the database is closed
  // and the batch fails; when a file is at the path again, it is opened (the next batch).
  std::optional<Error> CheckFile() {
    struct stat now {};
    bool there = ::stat(path_.c_str(), &now) == 0;
    if (db_ && there && now.st_dev == id_.st_dev && now.st_ino == id_.st_ino) return std::nullopt;
    const std::string shown = log::EscapeControl(path_);
    if (db_) {
      log::Printf("state: SQLite database %s was %s while open: closed; it is opened again once "
                  "a file is there",
                  shown.c_str(), there ? "replaced" : "deleted");
      Close();
      return Error("state: SQLite database " + shown + " was " +
                   (there ? "replaced" : "deleted") + " while open");
    }
    if (!there) return Error("state: SQLite database " + shown + " is missing");
    if (Result<void> r = Setup(false); !r) {
      Close();
      return Error::Wrap("state: cannot open SQLite database " + shown + " again",
                         r.error().text());
    }
    return std::nullopt;
  }

 private:
  SqliteBackend(std::string path, size_t maxEntries, Sync sync)
      : path_(std::move(path)), max_(maxEntries < 1 ? 1 : maxEntries), sync_(sync) {}

  Error Failure() const { return Error(sqlite3_errmsg(db_.get())); }

  Result<void> Exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Failure();
    return {};
  }

  Result<Statement> Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      return Failure();
    }
    return Statement(s);
  }

  // The single integer that `sql` answers (a PRAGMA or a count).
  Result<int64_t> QueryInt(const char* sql) {
    Result<Statement> s = Prepare(sql);
    if (!s) return s.error();
    if (sqlite3_step(s->get()) != SQLITE_ROW) return Failure();
    return static_cast<int64_t>(sqlite3_column_int64(s->get(), 0));
  }

  // Closes a database whose file is gone from its path. SQLite does not checkpoint a moved
  // file at its close and leaves its log (path-wal) in place, where a database later put at
  // the path would read the old one's pages from it; so the log goes too, if it is still this
  // database's (the same inode), and only then: a log at the path may be another database's.
  // Nothing lets SQLite delete a log by name here (PERSIST_WAL).
  void Close() {
    lookup_.reset();
    take_.reset();
    insert_.reset();
    dropOldest_.reset();
    getRecord_.reset();
    setRecord_.reset();
    updateRecord_.reset();
    insertRecord_.reset();
    eraseRecord_.reset();
    if (db_) {
      int persist = 1;
      sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    db_.reset();
    struct stat wal {};
    const std::string walPath = path_ + "-wal";
    if (walID_.st_ino != 0 && ::stat(walPath.c_str(), &wal) == 0 &&
        wal.st_dev == walID_.st_dev && wal.st_ino == walID_.st_ino) {
      (void)::unlink(walPath.c_str());
    }
    walID_ = {};
  }

  // Opens the file (creating it at start only: a file gone later is waited for, not made).
  Result<void> Setup(bool create = true) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                                 SQLITE_OPEN_NOMUTEX,
                             nullptr);
    db_.reset(raw);  // closed on every path, also when the open failed
    if (rc != SQLITE_OK) return raw ? Failure() : Error(sqlite3_errstr(rc));
    sqlite3_busy_timeout(db_.get(), 1000);
    // An exclusive lock, taken by the first write below and kept, so that no second process
    // writes behind this one's entry count; WAL then needs no shared-memory file.
    if (Result<void> r = Exec("PRAGMA locking_mode=EXCLUSIVE"); !r) return r;
    {
      Result<Statement> s = Prepare("PRAGMA journal_mode=WAL");
      if (!s) return s.error();
      if (sqlite3_step(s->get()) != SQLITE_ROW) return Failure();
      if (Column(s->get(), 0) != "wal") return Error("cannot switch the journal to WAL");
    }
    // In WAL mode NORMAL writes each commit to the log before it returns (the answer waits for
    // that), and syncs at checkpoints: a commit survives a crash or kill of the process, and the
    // file stays consistent after a crash of the machine, which may lose the last commits. FULL
    // also syncs the log at every commit (once per batch).
    if (Result<void> r = Exec(sync_ == Sync::kFull ? "PRAGMA synchronous=FULL"
                                                   : "PRAGMA synchronous=NORMAL");
        !r) {
      return r;
    }
    if (Result<void> r = Exec("BEGIN IMMEDIATE"); !r) return r;
    Result<void> schema = Schema();
    if (!schema) {
      (void)Exec("ROLLBACK");
      return schema;
    }
    if (Result<void> r = Exec("COMMIT"); !r) return r;
    auto statement = [this](Statement& into, const char* sql) -> Result<void> {
      Result<Statement> s = Prepare(sql);
      if (!s) return s.error();
      into = std::move(*s);
      return {};
    };
    for (auto [into, sql] : {
             std::pair{&lookup_,
                       "SELECT event_id, html, lifecycle FROM sent_messages WHERE key = ?1"},
             std::pair{&take_, "DELETE FROM sent_messages WHERE key = ?1 "
                               "RETURNING event_id, html, lifecycle"},
             std::pair{&insert_,
                       "INSERT INTO sent_messages (key, room, event_id, html, filed_at, lifecycle)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
             std::pair{&dropOldest_,
                       "DELETE FROM sent_messages WHERE rowid = "
                       "(SELECT min(rowid) FROM sent_messages) RETURNING key"},
             std::pair{&getRecord_, "SELECT value FROM records WHERE name = ?1"},
             std::pair{&setRecord_,
                       "INSERT INTO records (name, value) VALUES (?1, ?2) "
                       "ON CONFLICT (name) DO UPDATE SET value = excluded.value"},
             std::pair{&updateRecord_,
                       "UPDATE records SET value = ?3 WHERE name = ?1 AND value = ?2"},
             std::pair{&insertRecord_,
                       "INSERT INTO records (name, value) VALUES (?1, ?2) "
                       "ON CONFLICT (name) DO NOTHING"},
             std::pair{&eraseRecord_, "DELETE FROM records WHERE name = ?1"},
         }) {
      if (Result<void> r = statement(*into, sql); !r) return r;
    }
    Result<int64_t> n = QueryInt("SELECT count(*) FROM sent_messages");
    if (!n) return n.error();
    count_ = static_cast<size_t>(*n);
    // The identity of the file now open (held locked from the first write on, so no other
    // process replaces its content: only the name can change).
    if (::stat(path_.c_str(), &id_) != 0) return Error("cannot stat the file it opened");
    if (::stat((path_ + "-wal").c_str(), &walID_) != 0) walID_ = {};
    log::Printf("state: SQLite database %s (entries: %zu, synchronous=%s)",
                log::EscapeControl(path_).c_str(), count_, sync_ == Sync::kFull ? "full" : "normal");
    return {};
  }

  // Inside the opening transaction: creates the table in a new database, checks the version of
  // an existing one.
  Result<void> Schema() {
    Result<int64_t> version = QueryInt("PRAGMA user_version");
    if (!version) return version.error();
    if (*version > kSchemaVersion) {
      return Error("it holds schema version " + std::to_string(*version) +
                   ", newer than this build knows (" + std::to_string(kSchemaVersion) + ")");
    }
    if (*version == kSchemaVersion) return {};
    if (*version >= 1) {
      // Each step takes a version to the next, in the opening transaction.
      if (*version == 1) {
        if (Result<void> r = Exec(kMigrateFrom1); !r) return r;
      }
      if (Result<void> r = Exec(kCreateRecords); !r) return r;
      log::Printf("state: SQLite database %s: schema version %lld migrated to %d",
                  log::EscapeControl(path_).c_str(), static_cast<long long>(*version),
                  kSchemaVersion);
      return Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    }
    Result<int64_t> objects = QueryInt("SELECT count(*) FROM sqlite_schema");
    if (!objects) return objects.error();
    if (*objects != 0) return Error("it holds tables of another program");
    if (Result<void> r = Exec(kCreate); !r) return r;
    if (Result<void> r = Exec(kCreateRecords); !r) return r;
    return Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  }

  // The entry that a SELECT or DELETE ... RETURNING (event_id, html, lifecycle) finds, stepped
  // to its end.
  Result<std::optional<store::sentMatrixEvent>> Found(sqlite3_stmt* s, std::string_view key) {
    ResetOnExit reset{s};
    Bind(s, 1, key);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::optional<store::sentMatrixEvent>();
    if (rc != SQLITE_ROW) return Failure();
    store::sentMatrixEvent e{Column(s, 0), Column(s, 1), Column(s, 2)};
    if (sqlite3_step(s) != SQLITE_DONE) return Failure();
    return std::optional<store::sentMatrixEvent>(std::move(e));
  }

  Result<void> Apply(store::Op& op) {
    switch (op.kind) {
      case store::Op::Kind::kLookup: {
        Result<std::optional<store::sentMatrixEvent>> e = Found(lookup_.get(), op.key);
        if (!e) return e.error();
        op.entry = std::move(*e);
        return {};
      }
      case store::Op::Kind::kTake: {
        Result<std::optional<store::sentMatrixEvent>> e = Found(take_.get(), op.key);
        if (!e) return e.error();
        if (*e) --count_;
        op.entry = std::move(*e);
        return {};
      }
      case store::Op::Kind::kPut:
        return Put(op);
      case store::Op::Kind::kGetRecord: {
        sqlite3_stmt* s = getRecord_.get();
        ResetOnExit reset{s};
        Bind(s, 1, op.key);
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
          op.found = BlobColumn(s, 0);
          rc = sqlite3_step(s);
        }
        return rc == SQLITE_DONE ? Result<void>() : Failure();
      }
      case store::Op::Kind::kSetRecord:
        return Step(setRecord_.get(), op.key, {op.value});
      case store::Op::Kind::kSwapRecord: {
        // The batch's transaction holds the database's write lock: nothing changes the record
        // between the comparison and the write.
        Result<void> r = op.expected ? Step(updateRecord_.get(), op.key, {*op.expected, op.value})
                                     : Step(insertRecord_.get(), op.key, {op.value});
        if (r) op.wrote = sqlite3_changes64(db_.get()) == 1;
        return r;
      }
      case store::Op::Kind::kEraseRecord:
        return Step(eraseRecord_.get(), op.key, {});
    }
    return {};
  }

  // Runs a statement of the records that answers no rows: the name as ?1, the blobs after it.
  Result<void> Step(sqlite3_stmt* s, std::string_view name,
                    std::initializer_list<std::string_view> blobs) {
    ResetOnExit reset{s};
    Bind(s, 1, name);
    int i = 2;
    for (std::string_view b : blobs) BindBlob(s, i++, b);
    return sqlite3_step(s) == SQLITE_DONE ? Result<void>() : Failure();
  }

  Result<void> Put(const store::Op& op) {
    Result<std::optional<store::sentMatrixEvent>> old = Found(take_.get(), op.key);
    if (!old) return old.error();
    if (*old) --count_;
    {
      sqlite3_stmt* s = insert_.get();
      ResetOnExit reset{s};
      Bind(s, 1, op.key);
      Bind(s, 2, op.room);
      Bind(s, 3, op.event.eventID);
      Bind(s, 4, op.event.sentFormattedBody);
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(now.count()));
      Bind(s, 6, op.event.lifecycle);
      if (sqlite3_step(s) != SQLITE_DONE) return Failure();
    }
    ++count_;
    while (count_ > max_) {
      sqlite3_stmt* s = dropOldest_.get();
      ResetOnExit reset{s};
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) {  // fewer rows than counted: nothing is left to drop
        count_ = 0;
        break;
      }
      if (rc != SQLITE_ROW) return Failure();
      dropped_.push_back(Column(s, 0));
      if (sqlite3_step(s) != SQLITE_DONE) return Failure();
      --count_;
    }
    return {};
  }

  const std::string path_;
  const size_t max_;
  const Sync sync_;
  Database db_;
  Statement lookup_, take_, insert_, dropOldest_;  // finalized before db_ is closed
  Statement getRecord_, setRecord_, updateRecord_, insertRecord_, eraseRecord_;  // so are these
  struct stat id_ {};                              // device and inode of the file open
  struct stat walID_ {};                           // and of its log (st_ino 0: none seen)
  size_t count_ = 0;                               // rows in the table
  std::vector<std::string> dropped_;               // keys dropped by the running batch
};

}  // namespace

Result<store::Tables> Open(const std::string& path, size_t maxEntries, Sync sync) {
  Result<std::unique_ptr<SqliteBackend>> b = SqliteBackend::Open(path, maxEntries, sync);
  if (!b) return b.error();
  return store::NewThreadedTables(std::move(*b));
}

}  // namespace pelorin::sqlitestore
