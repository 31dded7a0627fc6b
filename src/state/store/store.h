// The table of sent messages: per key, the last message posted for it, so that a resolve can
// answer that message. One object per running server, shared by every request.
//
//   std::shared_ptr<store::Store> s = store::NewMemoryStore(maxEntries);
//   co_await s->Put(key, room, {eventID, html});
//   Result<std::optional<sentMatrixEvent>> e = co_await s->Take(key);   // at most once per Put
//
// The calls are awaitable so that a store may complete them later (on a database thread or an
// asynchronous client); they may be made from any worker's coroutine at once. An error means the
// store could not answer; an absent entry is not an error.
//
// Every store keeps at most `maxEntries` entries: a put beyond that drops the oldest entry (the
// one filed longest ago) and logs one line naming its key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace pelorin::store {

// What the table holds per key.
struct sentMatrixEvent {
  std::string eventID;            // the message's event ID, as the homeserver returned it
  std::string sentFormattedBody;  // its HTML body, exactly as it was sent (or last edited to)
  // What a live message's format keeps with it between notifications (a group's snapshot of
  // alerts and times), opaque to the store; empty for other messages and for entries filed by
  // versions without it.
  std::string lifecycle = {};
};

class Store {
 public:
  virtual ~Store() = default;

  // The entry under `key`, left in place.
  virtual boost::asio::awaitable<Result<std::optional<sentMatrixEvent>>> Lookup(
      std::string key) = 0;

  // Files `event` under `key`, replacing any entry. `room` is the room it was posted into, kept
  // for formats whose key names one, empty otherwise.
  virtual boost::asio::awaitable<Result<void>> Put(std::string key, std::string room,
                                                   sentMatrixEvent event) = 0;

  // Removes the entry under `key` and returns it, atomically: of several takes of one entry,
  // exactly one gets it and the others get nothing.
  virtual boost::asio::awaitable<Result<std::optional<sentMatrixEvent>>> Take(std::string key) = 0;
};

// The entry limit when none is configured (VOK_STATE_MAX_ENTRIES).
inline constexpr size_t kDefaultMaxEntries = 100000;

// The in-memory table: lost when the process ends. `maxEntries` is at least 1.
std::shared_ptr<Store> NewMemoryStore(size_t maxEntries = kDefaultMaxEntries);

// The log line of a store that dropped its oldest entry to stay within `maxEntries`.
void LogDropped(std::string_view key, size_t maxEntries);

}  // namespace pelorin::store
