// A store over a database whose calls block on disk or network: every call is queued for a
// database thread of the store's own, which takes all queued calls at once and hands them to the
// backend as one batch (one transaction, so that a burst of puts costs one sync), then resumes
// each waiting coroutine on its own executor. No worker's event loop ever waits on the database.
//
//   Result<std::unique_ptr<MyBackend>> b = MyBackend::Open(...);   // on the starting thread
//   std::shared_ptr<store::Store> s = store::NewThreadedStore(std::move(*b));
//
// The store is safe to call from any coroutine at once. Destroying it finishes the queued calls,
// then ends the thread; the coroutines that made them must still be able to run then.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error/result.h"
#include "state/store/store.h"

namespace pelorin::store {

// One call of the store, and what the backend answers to it.
struct Op {
  enum class Kind { kLookup, kPut, kTake };
  Kind kind = Kind::kLookup;
  std::string key;
  std::string room;       // kPut only
  sentMatrixEvent event;  // kPut only

  // Filled in by the backend: an error, or for kLookup and kTake the entry found (if any).
  std::optional<Error> error;
  std::optional<sentMatrixEvent> entry;
};

// What a database does with a batch of calls, on the database thread only (one batch at a time,
// so it needs no lock of its own).
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the calls in their order, as one transaction where the database has them, and fills in
  // each one's answer; when the transaction fails, every call of the batch gets its error.
  virtual void Run(std::span<Op> batch) = 0;
};

// The most calls one batch holds; the rest wait for the next.
inline constexpr size_t kMaxBatch = 1024;

std::shared_ptr<Store> NewThreadedStore(std::unique_ptr<Backend> backend);

}  // namespace pelorin::store
