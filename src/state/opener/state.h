// Opens the table of sent messages that the VOK_STATE_URL setting names:
//   ""                                   in memory, lost at exit
//   "/var/lib/pelorin/state.db"          a SQLite database file (so is "sqlite:" + a path);
//                                        "?synchronous=full" at the end syncs every commit
//   "postgres://user:pw@host:5432/db"    a PostgreSQL database (also "postgresql://")
//
//   Result<std::shared_ptr<store::Store>> s = state::Open(settings.StateURL, store::kDefaultMaxEntries);
//   if (!s) { log::Print(s.error().text()); return 1; }   // one line; never holds a password
//
// Call it at start, before serving: opening a database blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "state/store/store.h"

namespace pelorin::state {

// `maxEntries` comes from VOK_STATE_MAX_ENTRIES and must be at least 1; `pgPipeline` (from
// VOK_STATE_PG_PIPELINE) is the most PostgreSQL batches in flight at once.
Result<std::shared_ptr<store::Store>> Open(const std::string& url, int64_t maxEntries,
                                           size_t pgPipeline = 1);

}  // namespace pelorin::state
