// Where the session keeps its login between starts: the user, the device and the tokens, so that
// a restart continues the same device instead of logging in as a new one. The session loads it
// at start and saves it after every login and every refresh; src/service keeps it in the state
// store, sealed with a key derived from VOK_STATE_SECRET.
//
//   ClientSettings s = ...;
//   s.keeper = keeper;                       // null: nothing is kept (login and logout as ever)
//   NewMatrixWriteCloser(s);
//
// The calls are awaitable: the session makes them from main at start (on a loop of its own) and
// from the coroutine that refreshes the tokens afterwards, one at a time per process. Replicas
// sharing the store refresh one at a time too: the one whose Swap marks the kept session as
// being refreshed (refreshingBy) refreshes and swaps in the new pair; the others wait for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error/result.h"

namespace pelorin::matrix {

// A session as kept. The tokens are secrets: never logged, never in an error text.
struct KeptSession {
  std::string homeserver;  // the homeserver's URL, as parsed (origin and path)
  std::string userID, deviceID;
  std::string accessToken, refreshToken;
  // For a session that began with an operator's access token: a digest of that token, so that
  // a new token given replaces what was kept; "" after a password login.
  std::string origin;
  // A refresh of these tokens under way: the start that claimed it ("" when none) and when, in
  // milliseconds since the epoch by its clock.
  std::string refreshingBy;
  int64_t refreshingSinceMs = 0;
};

// A kept session as read, with the record's bytes, which a swap compares.
struct KeptRead {
  KeptSession session;
  std::string stored;
};

class SessionKeeper {
 public:
  virtual ~SessionKeeper() = default;
  // The kept session, nullopt when none is kept. An error when one is kept but cannot be read
  // (the store failed, or it cannot be opened: the secret changed); its text holds no token.
  virtual boost::asio::awaitable<Result<std::optional<KeptSession>>> Load() = 0;
  // Replaces the kept session.
  virtual boost::asio::awaitable<Result<void>> Save(KeptSession session) = 0;
  // As Load, with the bytes the session was read from.
  virtual boost::asio::awaitable<Result<std::optional<KeptRead>>> Read() = 0;
  // Replaces the kept session with `next` if the record still holds `stored` (bytes Read gave),
  // in one step: the bytes now stored, or nullopt when another start wrote it meanwhile.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> Swap(std::string stored,
                                                                          KeptSession next) = 0;
};

}  // namespace pelorin::matrix
