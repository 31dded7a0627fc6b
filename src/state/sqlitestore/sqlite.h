// The table of sent messages and the named records in a SQLite database file, for one pelorin
// on one machine.
//
//   Result<store::Tables> t = sqlitestore::Open("/var/lib/pelorin/state.db", 100000);
//   if (!t) ... t.error().text()   // "state: cannot open SQLite database ...: file is not a database"
//
// One table of entries (key, room, event ID, HTML body, time filed), one of records (name,
// value), the schema version in
// PRAGMA user_version, a WAL journal. An answered put has been written to the file: with
// Sync::kNormal (synchronous=NORMAL) it survives a crash or kill -9 of the process, and a crash
// of the machine may lose the last commits but never corrupts the file; with Sync::kFull
// (synchronous=FULL) the log is also synced before the answer, so it survives a power loss too,
// at the cost of one sync per batch. The calls run on a database thread of the store's own,
// batched into one transaction per turn (store::NewThreadedStore). The file is held with an
// exclusive lock for as long as the store lives: a second process cannot open it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "state/store/threaded.h"

namespace pelorin::sqlitestore {

// The schema version this build writes and reads.
inline constexpr int kSchemaVersion = 3;  // 2: the lifecycle column; 3: the records table

// Opens the database at `path`, creating the file and its table when absent. Fails on a file
// that is not a database, one that holds other tables, a schema newer than kSchemaVersion, or a
// file that cannot be created, locked or written. Call it before serving: it blocks.
enum class Sync { kNormal, kFull };

Result<store::Tables> Open(const std::string& path, size_t maxEntries, Sync sync = Sync::kNormal);

}  // namespace pelorin::sqlitestore
