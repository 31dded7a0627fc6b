// Internal to the HTTP client: owners of libcurl handles, the options every easy handle shares,
// and Driver, a libcurl multi handle run by one event loop's socket and timer events.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace pelorin::httpclient::internal {

namespace asio = boost::asio;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The options that every easy handle here shares: no signals, TCP_NODELAY, the peer verified
// (against `ca_file` / `ca_dir` when they are not empty).
void SetUpHandle(CURL* e, const std::string& ca_file, const std::string& ca_dir);

// A libcurl multi handle driven by one single-threaded event loop: its sockets' readiness and its
// timeouts come from the loop. Everything here runs on the thread that runs the loop, one thread
// at a time. `Finished` hands back each transfer the multi handle has done with.
class Driver {
 public:
  explicit Driver(const asio::any_io_executor& ex);
  virtual ~Driver() { Stop(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  CURLM* multi() const { return multi_; }
  const asio::any_io_executor& executor() const { return executor_; }
  bool stopped() const { return stopped_; }

  // Sockets opened and closed here, so that their registration with the event loop lives as
  // long as the connection does, across the transfers that reuse it.
  void Own(CURL* e);

  struct Watch {
    explicit Watch(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT, or 0
    bool reading = false, writing = false;
    bool closed = false;
  };

  // The watch of a socket this driver opened, or null.
  std::shared_ptr<Watch> Socket(int fd) const {
    auto it = sockets_.find(fd);
    return it == sockets_.end() ? nullptr : it->second;
  }

  // Runs the timeouts libcurl asked to have at once during the calls just made into it. A few
  // rounds in a row, then through the event loop, so that other connections get their turn.
  void RunDue();

 protected:
  virtual void Finished(CURL* e, CURLcode code) = 0;

  // Ends the multi handle (after the owner has taken its transfers off it): it closes its cached
  // connections through OnCloseSocket.
  void Stop();

 private:
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address);
  static int OnCloseSocket(void* self, curl_socket_t fd);
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int OnTimer(CURLM*, long timeout_ms, void* self);
  void Arm(int fd, const std::shared_ptr<Watch>& w);
  void ArmOne(int fd, const std::shared_ptr<Watch>& w, int poll, bool Watch::*waiting,
              asio::posix::descriptor_base::wait_type type, int select);
  void Action(curl_socket_t fd, int events);
  void Step(curl_socket_t fd, int events);

  CURLM* multi_ = nullptr;
  bool stopped_ = false;
  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> timer_;
  uint64_t timer_generation_ = 0;
  bool run_now_ = false;  // libcurl asked for a timeout of 0 ms
  std::unordered_map<int, std::shared_ptr<Watch>> sockets_;  // opened by us, keyed by fd
  std::unordered_map<int, std::shared_ptr<Watch>> foreign_;  // libcurl's own, keyed by its fd
};

// Whether libcurl's failure is a refusal of the peer's certificate, which no later try changes.
bool TlsRefused(CURLcode code);

}  // namespace pelorin::httpclient::internal
