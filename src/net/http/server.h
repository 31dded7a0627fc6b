// The HTTP/1.1 connection engine on Boost.Beast: one listener that hands accepted connections
// round a few worker threads (one per CPU the process may use), each with an event loop of its
// own, and one coroutine per connection that reads requests, lets the router (http/router.h)
// answer them and writes the answers.
//
//   http::Server server(std::move(router));        // or (router, workers) for a fixed count
//   server.Serve("0.0.0.0:6000", on_fatal);         // returns at once
//   Result<void> r = server.Shutdown(deadline);     // graceful: idle connections close at once
//
// Keep-alive, pipelining, Expect: 100-continue and chunked request bodies are supported. What
// cannot be served is answered and the connection closed, before the handler runs: a malformed
// head 400 (431 when it is too large), a head whose body length could be read two ways 400
// (Content-Length beside Transfer-Encoding) or 501 (any transfer coding but a lone "chunked"), an
// HTTP/1.1 request without exactly one Host 400. A body that fails while the handler reads it
// fails that read, and the answer is a close, after 400 for a malformed chunked body, 413 for
// one longer than the limit (at once for a Content-Length over it, before any body byte is
// read), 408 for one that stalls, whatever the handler wrote (see Request::body_failure).
//
// Every resource a client can hold is bounded (Limits): a head must arrive within the read
// timeout of the connection's accept or its previous answer, else 408 and a close (a connection
// that sent nothing of its next request is closed silently); heads not yet complete hold at most
// a fixed total of memory, past which the oldest of them are closed; past the connection limit
// the connections that have not delivered a complete request are closed oldest first, and when
// every connection is busy with a complete request, new ones wait in the listen queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "net/http/router.h"

namespace pelorin::http {

// What a server takes at most, and how long it waits for a client.
struct Limits {
  std::uint64_t max_body_bytes = 16 << 20;
  // Open client connections; never more than the open-file limit less kReservedDescriptors.
  std::size_t max_connections = 10000;
  // How long a head may take to arrive, a read of a body to make progress, an answer to be taken.
  std::chrono::milliseconds read_timeout{30000};
  // The memory held by heads not yet complete, across all connections.
  std::size_t max_incomplete_head_bytes = 64 << 20;
};
// Descriptors kept for what the process opens besides client connections.
inline constexpr std::size_t kReservedDescriptors = 64;

class Server {
 public:
  // workers 0: one per CPU the process may use.
  explicit Server(Router router, unsigned workers = 0, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening on "host:port" in the background and returns at once. When listening or
  // accepting fails for good, `on_fatal` is called with the error, on a worker thread.
  void Serve(std::string address, std::function<void(const Error&)> on_fatal);

  // The same in two steps, so that a taken or malformed address fails before anything else
  // starts: Bind resolves and binds now (blocking the caller, which must not be a worker) and
  // returns the error Serve would have reported; Accept then accepts on the bound socket.
  Result<void> Bind(std::string address);
  void Accept();

  // Stops accepting, closes every connection that has not delivered a complete request (and
  // those whose answer waits for a client that does not read it), lets the requests being
  // handled finish and returns when no connection is left, or "context
  // deadline exceeded" when the deadline passes first.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port once listening (0 before); for tests that listen on port 0.
  unsigned short port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::http
