// The lead among the replicas sharing one PostgreSQL database: a session advisory lock
// (pg_try_advisory_lock) on a key derived from a name, held by a connection of its own. The
// server frees the lock when that connection ends, also when its process dies (kill -9 closes
// the socket) or goes silent (TCP keepalives on both ends give up within about 25 s), so that
// a replica asking every store::kLeadRetry takes over within a minute.
//
//   Result<std::shared_ptr<store::Leadership>> l = pgstore::OpenLeadership(url, "pelorin.sync");
//   Result<bool> leading = co_await (*l)->TryLead();
//
// The connection is made by the first TryLead and again by the first after one was lost, all on
// a thread of the object's own: a call blocks that thread (connecting is bounded by 5 s, each
// answer by `answerTimeout`), never the caller's event loop. A holder whose check fails (the
// connection lost, or no answer in time) closes its connection, which frees the lock for
// another, and answers an error; the next call connects again and asks for the lock.
// Messages show no more of `url` than its scheme, user, host, port and database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "state/store/leadership.h"

namespace pelorin::pgstore {

// The lock key of `name`: a fixed 64-bit digest (FNV-1a), the same in every build.
int64_t LeadKey(std::string_view name);

// Reads `url` as pgstore::ParseURI does; connects nothing yet.
Result<std::shared_ptr<store::Leadership>> OpenLeadership(
    const std::string& url, std::string_view name,
    std::chrono::milliseconds answerTimeout = std::chrono::milliseconds(10000));

}  // namespace pelorin::pgstore
