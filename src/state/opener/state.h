// Opens the state that the VOK_STATE_URL setting names: the table of sent messages, the named
// records of the same database, and the lead among replicas sharing it.
//   ""                                   in memory, lost at exit
//   "/var/lib/pelorin/state.db"          a SQLite database file (so is "sqlite:" + a path);
//                                        "?synchronous=full" at the end syncs every commit
//   "postgres://user:pw@host:5432/db"    a PostgreSQL database (also "postgresql://")
//
//   Result<state::Opened> s = state::Open(settings.StateURL, store::kDefaultMaxEntries);
//   if (!s) { log::Print(s.error().text()); return 1; }   // one line; never holds a password
//   s->store, s->records, s->leadership, s->durable
//
// Call it at start, before serving: opening a database blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "state/store/leadership.h"
#include "state/store/records.h"
#include "state/store/store.h"

namespace pelorin::state {

struct Opened {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<store::Records> records;  // of the same database as `store`
  // Memory and SQLite: always this process's. PostgreSQL: a lock of the database's that one
  // replica at a time holds (named kSyncLead).
  std::shared_ptr<store::Leadership> leadership;
  bool durable = false;  // kept across restarts: a database, not memory
};

// The name of the lead that runs the Matrix sync loop.
inline constexpr const char* kSyncLead = "pelorin.matrix.sync";

// `maxEntries` comes from VOK_STATE_MAX_ENTRIES and must be at least 1; `pgPipeline` (from
// VOK_STATE_PG_PIPELINE) is the most PostgreSQL batches in flight at once.
Result<Opened> Open(const std::string& url, int64_t maxEntries, size_t pgPipeline = 1);

}  // namespace pelorin::state
