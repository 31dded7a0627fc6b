// The table of sent messages and the named records in a PostgreSQL database, shared by every
// pelorin that names it: replicas behind one load balancer see one another's entries, and a
// take is atomic (DELETE ... RETURNING), so that of two replicas given the same resolve exactly
// one answers it; a record's swap is one conditional statement, so that of two replicas
// swapping one value exactly one writes.
//
//   Result<store::Tables> t =
//       pgstore::Open("postgres://pelorin:secret@db.example.org/pelorin", 100000);
//
// The calls run on a database thread of the store's own over one connection, batched into one
// transaction per turn and sent in one pipeline (one round trip, one commit for a burst). A
// transaction locks only the rows of its own keys, taken in key order so that those of several
// replicas never deadlock; repeated puts of one key in a batch go as one. Each connection
// estimates the entries from what its puts added and its takes removed; past the limit by a
// hundredth of it (at once for limits under 100), one statement counts the table and drops the
// oldest beyond the limit, and the estimate is exact again. pelorin_meta holds the schema
// version. A lost connection is opened again by the next batch; while that fails, calls fail
// at once with the reason, retrying the connection at most once a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "state/store/threaded.h"

namespace pelorin::pgstore {

// The schema version this build writes and reads.
inline constexpr int kSchemaVersion = 4;  // 3: the lifecycle column; 4: the records table

// Connects to `url` (a postgres:// or postgresql:// URI, read as pgstore::ParseURI says),
// creating the tables when absent, and checks the schema version. Call it before serving: it
// blocks. No message of the store, its errors or libpq's, shows more of `url` than its scheme,
// user, host, port and database.
// `answerTimeout` bounds each wait for the server: past it, the statement running is cancelled
// on the server and the wait goes on as long again for the outcome; the calls are answered
// only once it is known (an error when nothing of them was done), or with an error saying it
// is unknown when not even the cancel brought an answer.
inline constexpr std::chrono::milliseconds kDefaultAnswerTimeout{10000};
// `pipeline` is the most batches in flight at once on the connection (1: each batch waits for
// the one before it to be answered).
Result<store::Tables> Open(const std::string& url, size_t maxEntries,
                           std::chrono::milliseconds answerTimeout = kDefaultAnswerTimeout,
                           size_t pipeline = 1);

}  // namespace pelorin::pgstore
