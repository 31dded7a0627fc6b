// A store over a database whose calls block on disk or network, with the named records of the
// same database: every call of either is queued for a database thread of the store's own, which takes all queued calls at once and hands them to the
// backend as one batch (one transaction, so that a burst of puts costs one sync), then resumes
// each waiting coroutine on its own executor. No worker's event loop ever waits on the database.
//
//   Result<std::unique_ptr<MyBackend>> b = MyBackend::Open(...);   // on the starting thread
//   store::Tables t = store::NewThreadedTables(std::move(*b));   // t.store, t.records
//
// The calls of a batch stay independent: one that fails on its own (a value too big, say) fails
// alone, and the others are answered as if it had not been made. The store is safe to call from any coroutine at once. Destroying it finishes the queued calls,
// then ends the thread; the coroutines that made them must still be able to run then.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "state/store/records.h"
#include "state/store/store.h"

namespace pelorin::store {

// One call of the store or of the records, and what the backend answers to it.
struct Op {
  enum class Kind {
    kLookup, kPut, kTake,                                        // of the sent messages, by key
    kGetRecord, kSetRecord, kSwapRecord, kEraseRecord,           // of the records, by name (key)
  };
  Kind kind = Kind::kLookup;
  std::string key;                      // a sent message's key, or a record's name
  std::string room;                     // kPut only
  sentMatrixEvent event;                // kPut only
  std::string value;                    // kSetRecord and kSwapRecord: the value to write
  std::optional<std::string> expected;  // kSwapRecord: the value it must find (none: absent)

  // Filled in by the backend: an error, or for kLookup and kTake the entry found (if any), for
  // kGetRecord the record's value (if any), for kSwapRecord whether it wrote.
  std::optional<Error> error;
  std::optional<sentMatrixEvent> entry;
  std::optional<std::string> found;
  bool wrote = false;

  bool IsRecord() const { return kind >= Kind::kGetRecord; }
  // Forgets the answers of a try that was rolled back (the error stays).
  void ClearAnswer() {
    entry.reset();
    found.reset();
    wrote = false;
  }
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

// A database whose batches may overlap on one connection (PostgreSQL's pipeline mode): the
// thread sends a batch and, while its answers are on their way, the next ones (each once as
// many calls wait as the batch before it held), so that the server finds the next batch waiting
// when it has answered one. Batches sent
// on one connection run in the order sent; one whose calls the backend sends again (without a
// call that failed on its own, say) runs after those sent meanwhile, which is still an order
// its callers may see: none of them has been answered.
class PipelinedBackend {
 public:
  virtual ~PipelinedBackend() = default;
  // Sends the calls of a batch, named by `id`, without waiting for any answer. The calls stay
  // where they are until the batch is answered.
  virtual void Send(uint64_t id, std::span<Op> batch) = 0;
  // Reads answers until at least one batch is answered whole, or `wake` (a descriptor, -1 for
  // none) is readable. Returns the ids of the batches answered whole, their calls filled in as
  // Backend::Run fills them, in any order.
  virtual std::vector<uint64_t> Receive(int wake) = 0;
  // Whether the backend waits for no answer, of a batch or of work of its own (a trim, say).
  virtual bool Idle() const = 0;
};

// The most calls one batch holds; the rest wait for the next.
inline constexpr size_t kMaxBatch = 1024;

// The two tables of one database, served by one object (one thread, one connection).
struct Tables {
  std::shared_ptr<Store> store;
  std::shared_ptr<Records> records;
};
Tables NewThreadedTables(std::unique_ptr<Backend> backend);
// `maxInFlight` (at least 1) is the most batches sent and not yet answered.
Tables NewThreadedTables(std::unique_ptr<PipelinedBackend> backend, size_t maxInFlight);

}  // namespace pelorin::store
