#include "net/httpclient/driver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

namespace pelorin::httpclient::internal {

void SetUpHandle(CURL* e, const std::string& ca_file, const std::string& ca_dir) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
}

Driver::Driver(const asio::any_io_executor& ex) : executor_(ex), timer_(std::in_place, ex) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

void Driver::Own(CURL* e) {
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Driver::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Driver::OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
}

void Driver::RunDue() {
  for (int round = 0; run_now_ && !stopped_; ++round) {
    if (round == 4) {
      asio::post(executor_, [this, generation = timer_generation_] {
        if (stopped_ || generation != timer_generation_ || !run_now_) return;
        RunDue();
      });
      return;
    }
    run_now_ = false;
    Step(CURL_SOCKET_TIMEOUT, 0);
  }
}

void Driver::Stop() {
  if (stopped_) return;
  stopped_ = true;
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  // A wait still pending sees `closed` and leaves this driver, which may be gone by then, alone.
  for (auto& [fd, w] : sockets_) {
    w->closed = true;
    boost::system::error_code ec;
    w->descriptor.cancel(ec);
    (void)w->descriptor.release();
    ::close(fd);
  }
  sockets_.clear();
  for (auto& [fd, w] : foreign_) w->closed = true;
  foreign_.clear();
  // The timer goes now, in the shutdown of the event loop's services: Asio may destroy the
  // timer service before this one, and a timer must not outlive its service.
  timer_.reset();
}

curl_socket_t Driver::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* d = static_cast<Driver*>(self);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  d->sockets_[fd] = std::make_shared<Watch>(d->executor_, fd);
  return fd;
}

int Driver::OnCloseSocket(void* self, curl_socket_t fd) {
  auto* d = static_cast<Driver*>(self);
  if (auto it = d->sockets_.find(fd); it != d->sockets_.end()) {
    std::shared_ptr<Watch> w = std::move(it->second);
    d->sockets_.erase(it);
    w->closed = true;
    boost::system::error_code ec;
    w->descriptor.cancel(ec);
    (void)w->descriptor.release();
  }
  return ::close(fd);
}

int Driver::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* d = static_cast<Driver*>(self);
  std::shared_ptr<Watch> w;
  if (auto it = d->sockets_.find(fd); it != d->sockets_.end()) {
    w = it->second;
  } else {
    // A descriptor libcurl made itself (its resolver's): watched through a duplicate, which
    // goes as soon as libcurl no longer wants it.
    auto f = d->foreign_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (f != d->foreign_.end()) {
        f->second->closed = true;
        boost::system::error_code ec;
        f->second->descriptor.close(ec);
        d->foreign_.erase(f);
      }
      return 0;
    }
    if (f == d->foreign_.end()) {
      int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;
      f = d->foreign_.emplace(fd, std::make_shared<Watch>(d->executor_, copy)).first;
    }
    w = f->second;
  }
  w->wanted = what == CURL_POLL_REMOVE ? 0 : what;
  if (w->wanted == 0 && (w->reading || w->writing)) {
    // libcurl may finish a transfer in a call made for another socket, leaving this one's
    // wait pending on what is now an idle kept connection: it goes, so that a loop with no
    // transfer in flight holds no work.
    boost::system::error_code ec;
    w->descriptor.cancel(ec);
  }
  d->Arm(fd, w);
  return 0;
}

void Driver::Arm(int fd, const std::shared_ptr<Watch>& w) {
  ArmOne(fd, w, CURL_POLL_IN, &Watch::reading, asio::posix::descriptor_base::wait_read,
         CURL_CSELECT_IN);
  ArmOne(fd, w, CURL_POLL_OUT, &Watch::writing, asio::posix::descriptor_base::wait_write,
         CURL_CSELECT_OUT);
}

// Waits for one direction that libcurl wants and is not yet waited for; on readiness tells
// libcurl and waits again while it still wants it.
void Driver::ArmOne(int fd, const std::shared_ptr<Watch>& w, int poll, bool Watch::*waiting,
                    asio::posix::descriptor_base::wait_type type, int select) {
  if (!(w->wanted & poll) || (*w).*waiting) return;
  (*w).*waiting = true;
  w->descriptor.async_wait(type, [this, fd, w, poll, waiting, select](boost::system::error_code ec) {
    (*w).*waiting = false;
    if (w->closed || stopped_) return;
    if (ec && ec != asio::error::operation_aborted) return;
    if (!ec && (w->wanted & poll)) Action(fd, select);
    // A wait cancelled by CURL_POLL_REMOVE is made again if libcurl has since asked for it.
    if (!w->closed && !stopped_) Arm(fd, w);
  });
}

int Driver::OnTimer(CURLM*, long timeout_ms, void* self) {
  auto* d = static_cast<Driver*>(self);
  ++d->timer_generation_;  // earlier timeouts are replaced
  d->run_now_ = false;
  if (timeout_ms < 0 || !d->timer_) {
    if (d->timer_) d->timer_->cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // Due at once. Every call into the multi handle is made here and is followed by RunDue,
    // which runs it as soon as libcurl's call has returned (never from inside it).
    d->run_now_ = true;
    return 0;
  }
  uint64_t generation = d->timer_generation_;
  d->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  d->timer_->async_wait([d, generation](boost::system::error_code ec) {
    if (ec || d->stopped_ || generation != d->timer_generation_) return;
    d->Action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void Driver::Action(curl_socket_t fd, int events) {
  Step(fd, events);
  RunDue();
}

// One call of libcurl's socket action, and the transfers it finished handed back.
void Driver::Step(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) Finished(msg->easy_handle, msg->data.result);
  }
}

bool TlsRefused(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:  // untrusted, expired or for another name
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

}  // namespace pelorin::httpclient::internal
