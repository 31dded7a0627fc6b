#include "service/server/server.h"

#include <cstdlib>

#include "base/log/log.h"

namespace pelorin::server {

std::unique_ptr<Server> BuildServer(ContextPtr ctx, std::shared_ptr<matrix::WriteCloser> wc,
                                    const cfg::AppSettings& settings,
                                    std::shared_ptr<store::Store> sent) {
  auto s = std::make_unique<Server>();
  s->ctx = std::move(ctx);
  s->appSettings = settings;
  s->formats = Formats(settings);
  s->poster.mode = settings.ResolveMode;
  s->poster.store = sent ? std::move(sent) : store::NewMemoryStore();
  if (wc) s->SetWriteCloser(std::move(wc));
  return s;
}

boost::asio::awaitable<void> Server::forwardRoute(http::ResponseWriter& w, http::Request& r) {
  ForwardOutcome outcome = co_await handleGrafanaAlert(w, r);
  if (outcome.status == 408) {  // a sender too slow to deliver its request: not a forward
    w.WriteHeader(outcome.status);
    if (outcome.error) log::Print(outcome.error->text());
    co_return;
  }
  metrics.totalForwardCount.fetch_add(1, std::memory_order_relaxed);
  w.WriteHeader(outcome.status);
  if (outcome.error) {
    metrics.failForwardCount.fetch_add(1, std::memory_order_relaxed);
    log::Print(outcome.error->text());
    if (!outcome.body.empty()) {
      if (Result<void> written = w.Write(outcome.body); !written) log::Print(written.error().text());
    }
    co_return;
  }
  metrics.successForwardCount.fetch_add(1, std::memory_order_relaxed);
  if (Result<void> written = w.Write("OK"); !written) log::Print(written.error().text());
}

boost::asio::awaitable<void> Server::metricsRoute(http::ResponseWriter& w, http::Request&) {
  if (Result<void> r = handleMetricsRequest(w); !r) {
    log::Print(r.error().text());
    w.WriteHeader(500);
  }
  co_return;
}

http::Router Server::Routes() {
  http::Router router;
  router.Handle("/api/v0/forward", [this](http::ResponseWriter& w, http::Request& r) {
    return forwardRoute(w, r);
  });
  router.Handle("/metrics", [this](http::ResponseWriter& w, http::Request& r) {
    return metricsRoute(w, r);
  });
  return router;
}

void Server::SetWriteCloser(std::shared_ptr<matrix::WriteCloser> wc) {
  matrixWriteCloser = std::move(wc);
  poster.writer = matrixWriteCloser->GetWriter();
  rooms = matrixWriteCloser->GetRoomResolver();
}

namespace {

std::string Address(const cfg::AppSettings& s) {
  return s.ServerHost + ":" + std::to_string(s.ServerPort);
}

}  // namespace

Result<void> Server::Bind() {
  http::Limits limits;
  limits.max_body_bytes = static_cast<std::uint64_t>(appSettings.ServerMaxBodyBytes);
  limits.max_connections = static_cast<size_t>(appSettings.ServerMaxConnections);
  limits.read_timeout = std::chrono::seconds(appSettings.ServerReadTimeoutSeconds);
  listener = std::make_unique<http::Server>(Routes(), 0, limits);
  return listener->Bind(Address(appSettings));
}

Result<void> Server::Start() {
  log::Print("starting webserver ...");
  log::Printf("resolve mode set to: %s", std::string(cfg::ResolveModeName(appSettings.ResolveMode)).c_str());
  std::string address = Address(appSettings);
  if (!listener) {
    if (Result<void> bound = Bind(); !bound) {
      log::Printf("server error: %s\n", bound.error().text().c_str());
      std::_Exit(1);
    }
  }
  listener->Accept();
  log::Printf("webserver listening at %s", address.c_str());
  log::Print("ready");

  ctx->Wait();
  log::Print("shutting down ...");
  for (const std::function<void()>& stop : stopBeforeClose) stop();
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(kShutdownTimeout);
  if (Result<void> r = matrixWriteCloser->Close(); !r) {
    log::Printf("matrix client logout failed: %s", r.error().text().c_str());
    std::_Exit(1);
  }
  if (Result<void> r = listener->Shutdown(deadline); !r) {
    log::Printf("server shutdown failed: %s", r.error().text().c_str());
    std::_Exit(1);
  }
  return {};
}

}  // namespace pelorin::server
