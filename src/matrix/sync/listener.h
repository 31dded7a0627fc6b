// The seams of the sync loop: what it tells other features after each /sync (Listener), and
// where it keeps its position between syncs and starts (PositionKeeper). Matrix-side interfaces:
// the service adapts its state layer to them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "matrix/sync/response.h"

namespace pelorin::matrix::sync {

// Called on the sync loop's own thread, one call at a time, in the order registered.
class Listener {
 public:
  virtual ~Listener() = default;
  // One call per /sync answer, after the loop handled its invites and before it keeps the
  // position. The loop waits for the call to return before the next /sync (and a stop waits for
  // it too): every wait in it must have a deadline.
  virtual boost::asio::awaitable<void> OnSync(const SyncResponse& r) = 0;
};

// The since token of the last /sync handled.
class PositionKeeper {
 public:
  virtual ~PositionKeeper() = default;
  // The token kept, or nothing when none was.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> Load() = 0;
  virtual boost::asio::awaitable<Result<void>> Save(std::string since) = 0;
};

// A keeper in memory: the position lasts as long as the process. Thread-safe.
std::shared_ptr<PositionKeeper> NewMemoryPositionKeeper();

}  // namespace pelorin::matrix::sync
