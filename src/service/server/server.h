// The running service: the record it serves from, and its start-to-stop sequence.
//
//   std::unique_ptr<Server> s = BuildServer(ctx, writeCloser, settings);
//   Result<void> r = s->Start();   // serves until ctx is cancelled, then logs out and drains
//
// The forward and metrics routes run on the HTTP server's worker threads, many at once; they
// share the counters (atomic), the format list and the decision core (read-only; its writer and
// store are safe to share).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "service/cfg/cfg.h"
#include "service/server/context.h"
#include "base/error/result.h"
#include "net/http/server.h"
#include "matrix/writer/writer.h"
#include "service/server/metrics.h"
#include "relay/notification.h"
#include "relay/relay.h"
#include "state/store/store.h"

namespace pelorin::server {

inline constexpr std::chrono::nanoseconds kShutdownTimeout{5000000000};

// What a forward request came to: the answer's status, and for a failure the error that the
// route logs and counts.
struct ForwardOutcome {
  int status = 200;
  std::optional<Error> error;
  std::string body = {};  // the answer's one-line reason, when it has one
};

struct Server {
  ContextPtr ctx;
  std::shared_ptr<matrix::WriteCloser> matrixWriteCloser;
  cfg::AppSettings appSettings;
  serverMetrics metrics;
  // The payload formats, in the order the forward route asks them (formats.cpp).
  std::vector<std::unique_ptr<relay::Format>> formats;
  relay::Poster poster;  // the decision core over the writer and the table of sent messages
  // Resolves a roomId that is a room alias ("#..."); without one an alias is taken as it is.
  std::shared_ptr<matrix::RoomResolver> rooms;

  // Binds the listening socket at the settings' address, accepting nothing yet: a taken or
  // malformed address fails here, before the login. Error texts as Start logs them after
  // "server error: ".
  Result<void> Bind();

  // What runs beside serving and must end before the writer closes (the sync loop): called in
  // order once the context is cancelled, on the thread that runs Start.
  std::vector<std::function<void()>> stopBeforeClose;

  // The writer posts go through; set before Start when BuildServer was given none.
  void SetWriteCloser(std::shared_ptr<matrix::WriteCloser> wc);

  // Blocks until the context is cancelled and the shutdown is done. A fatal condition (serving,
  // logout or shutdown failure) logs its line and ends the process with status 1. Binds first
  // unless Bind already did.
  Result<void> Start();

  std::unique_ptr<http::Server> listener;  // made by Bind

  // The route table with the forward and metrics routes, bound to this record.
  http::Router Routes();

  boost::asio::awaitable<void> forwardRoute(http::ResponseWriter& w, http::Request& r);
  boost::asio::awaitable<void> metricsRoute(http::ResponseWriter& w, http::Request& r);
  // Handles one forward request; sets headers on `w` where the answer needs them, but leaves
  // the status and body to the route.
  boost::asio::awaitable<ForwardOutcome> handleGrafanaAlert(http::ResponseWriter& w,
                                                            http::Request& r);
  Result<void> handleMetricsRequest(http::ResponseWriter& w) const;
};

// The payload formats, each made from the settings' plain values; the first that recognises a
// body decodes it.
std::vector<std::unique_ptr<relay::Format>> Formats(const cfg::AppSettings& settings);

// `sent` is the table of sent messages; without one the server keeps an in-memory table. `wc`
// may be null, and set later with SetWriteCloser.
std::unique_ptr<Server> BuildServer(ContextPtr ctx, std::shared_ptr<matrix::WriteCloser> wc,
                                    const cfg::AppSettings& settings,
                                    std::shared_ptr<store::Store> sent = nullptr);

}  // namespace pelorin::server
