// Internal to the HTTP client: the proxy path. Requests that go through a proxy (the usual
// environment variables) are whole libcurl transfers, which know the proxy's ways, on a multi
// handle of the event loop: an Asio service per io_context, so every worker thread (and the
// blocking calls' loop) has a multi handle and a connection cache of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/httpclient/client.h"

namespace pelorin::httpclient::internal {

class CurlLoop : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;  // NOLINT: Asio's service identification

  explicit CurlLoop(boost::asio::execution_context& ctx);
  ~CurlLoop() override;
  void shutdown() override;

  // Starts the transfer on this service's event loop, `ex`; `done` gets the outcome on that
  // loop, never from inside this call. Certificates as for SetUpHandle. A transfer that has
  // not ended after `timeout` is ended by libcurl and its outcome is TimedOut's.
  void Start(const boost::asio::any_io_executor& ex, Request request,
             std::function<void(Outcome)> done, const std::string& ca_file,
             const std::string& ca_dir, std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelorin::httpclient::internal
