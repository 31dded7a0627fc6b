// Which of the replicas sharing one database leads: runs the work that only one of them may run
// at a time (the Matrix sync loop). A database that one process holds alone (SQLite, memory)
// makes every caller the leader; a shared one (PostgreSQL) gives the lead to one connection at a
// time, and frees it when that connection ends, so that a holder that dies is replaced.
//
//   std::shared_ptr<store::Leadership> l = store::NewSoleLeadership();
//   Result<bool> leading = co_await l->TryLead();   // again every kLeadRetry
//
// TryLead may be called from any worker's coroutine; it never blocks the caller's event loop.
// The object must outlive the calls made on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "base/error/result.h"

namespace pelorin::store {

class Leadership {
 public:
  virtual ~Leadership() = default;
  // Whether this process leads now: takes the lead when it is free, confirms it when held. A
  // holder that can no longer confirm it (its connection lost or too slow) answers false or an
  // error, and from then on must act as one that does not lead: the database may have given
  // the lead to another. An error says why the database could not answer.
  virtual boost::asio::awaitable<Result<bool>> TryLead() = 0;
  // Whether other processes may lead instead (a shared database); false for a process alone on
  // its state, which always leads.
  virtual bool shared() const = 0;
};

// How often a process asks again: one that does not lead, to take over from a holder that
// died; one that leads, to notice that it lost the lead.
inline constexpr std::chrono::seconds kLeadRetry{15};

// The lead of a process that is alone on its state (memory, SQLite): always its own.
std::shared_ptr<Leadership> NewSoleLeadership();

}  // namespace pelorin::store
