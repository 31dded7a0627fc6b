// A table of small named records the service keeps beside the sent-message table: the Matrix
// session, the sync position, key material. One object per running server, from the same
// database as its store (state::Open gives both).
//
//   std::shared_ptr<store::Records> r = store::NewMemoryRecords();
//   co_await r->Set("matrix.sync.since", token);
//   Result<std::optional<std::string>> since = co_await r->Get("matrix.sync.since");
//   Result<bool> won = co_await r->Swap("e2ee.room.!a:x", oldValue, newValue);
//
// Values are opaque bytes of any content (NUL bytes included); callers seal secrets before
// they hand them over. Records are never trimmed by VOK_STATE_MAX_ENTRIES. The calls are
// awaitable so that a database may answer them from a thread of its own; they may be made from
// any worker's coroutine at once. An error means the table could not answer; an absent record
// is not an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/error/result.h"

namespace pelorin::store {

class Records {
 public:
  virtual ~Records() = default;
  // The value of the record `name`, or nullopt when there is none.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> Get(std::string name) = 0;
  // Writes `value` under `name`, replacing any value.
  virtual boost::asio::awaitable<Result<void>> Set(std::string name, std::string value) = 0;
  // Writes `value` if the record now holds `expected` (nullopt: absent), atomically (a row
  // lock / conditional update in a database); answers whether it wrote.
  virtual boost::asio::awaitable<Result<bool>> Swap(std::string name,
                                                    std::optional<std::string> expected,
                                                    std::string value) = 0;
  // Removes the record `name`; removing an absent record is not an error.
  virtual boost::asio::awaitable<Result<void>> Erase(std::string name) = 0;
};

// Records in memory, lost when the process ends; safe to call from any thread.
std::shared_ptr<Records> NewMemoryRecords();

}  // namespace pelorin::store
