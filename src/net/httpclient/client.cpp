#include "net/httpclient/client.h"

#include "net/httpstatus/status.h"
#include "base/textio/ascii.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace pelorin::httpclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// An easy handle with what it keeps between transfers: the options every transfer shares are set
// once, and the header list is made again only when a request's headers differ from the last.
struct Easy {
  SlistPtr headers;
  // The request headers `headers` was made from; the shared ones are held, so that comparing
  // their address tells whether they are the same.
  std::shared_ptr<const std::vector<std::string>> shared_headers_from;
  std::vector<std::string> headers_from;
  bool headers_strip_type = false;        // ... and whether it removes libcurl's form type
  std::string custom_method;              // CURLOPT_CUSTOMREQUEST now set ("" for none)
  EasyPtr easy;                           // last, so that it goes before the list it uses
};

struct Transfer {
  Request request;
  std::function<void(Outcome)> done;
  Easy handle;
  Response response;
  bool answer_started = false;
  char error[CURL_ERROR_SIZE] = {};
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // "HTTP/1.1 502 Bad Gateway\r\n" gives "502 Bad Gateway"; HTTP/2 sends no reason phrase.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->response.status_text.assign(rest);
    t->response.body.clear();
    t->response.retry_after.clear();
  } else if (textio::StartsWithIgnoreCase(line, "retry-after:")) {
    std::string_view value = line.substr(12);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    t->response.retry_after.assign(value);
  } else if (line == "\r\n" || line == "\n") {
    t->answer_started = true;
  }
  return size * count;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool AnySet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!EnvOrEmpty(name).empty()) return true;
  }
  return false;
}

// The options that are the same for every transfer of a handle.
void SetUpHandle(CURL* e, const std::string& ca_file, const std::string& ca_dir) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
}

// The options of this transfer: every one that a handle's earlier transfer may have set
// differently is set again.
void SetUpTransfer(Transfer& transfer) {
  Transfer* t = &transfer;
  Easy& h = t->handle;
  CURL* e = h.easy.get();
  const Request& r = t->request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);

  bool strip_type = false;
  std::string_view custom;
  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (r.method != "POST") custom = r.method;
    if (r.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      strip_type = true;  // libcurl would add a form type
    }
  }
  if (custom != h.custom_method) {
    h.custom_method.assign(custom);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom.empty() ? nullptr : h.custom_method.c_str());
  }

  if (!h.headers || h.shared_headers_from != r.shared_headers || h.headers_from != r.headers ||
      h.headers_strip_type != strip_type) {
    curl_slist* list = nullptr;
    if (r.shared_headers) {
      for (const std::string& line : *r.shared_headers) list = curl_slist_append(list, line.c_str());
    }
    for (const std::string& line : r.headers) list = curl_slist_append(list, line.c_str());
    list = curl_slist_append(list, "Expect:");  // one send per request, no 100-continue wait
    list = curl_slist_append(list, "Accept:");
    if (strip_type) list = curl_slist_append(list, "Content-Type:");
    h.headers.reset(list);
    h.shared_headers_from = r.shared_headers;
    h.headers_from = r.headers;
    h.headers_strip_type = strip_type;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers.get());
}

Outcome TransferOutcome(CURL* e, CURLcode code, Transfer& t) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    if (t.response.status_text.find(' ') == std::string::npos) {
      t.response.status_text = std::to_string(status) + " " + httpstatus::ReasonPhrase(status);
      if (t.response.status_text.back() == ' ') t.response.status_text.pop_back();
    }
    return std::move(t.response);
  }
  Failure f;
  f.text = t.error[0] != '\0' ? t.error : curl_easy_strerror(code);
  f.body_started = t.answer_started;
  return f;
}

// The transfers one multi handle runs, and the pool of handles finished ones leave behind.
struct Transfers {
  CURLM* multi = nullptr;
  std::unordered_set<CURL*> active;
  std::vector<Easy> idle;

  // Gives the transfer a pooled handle (or a new one, set up by `set_up`) and hands it to the
  // multi handle, which owns it until it is finished.
  template <typename SetUp>
  void Add(std::unique_ptr<Transfer> t, SetUp&& set_up) {
    if (idle.empty()) {
      t->handle.easy.reset(curl_easy_init());
      set_up(t->handle.easy.get());
    } else {
      t->handle = std::move(idle.back());
      idle.pop_back();
    }
    SetUpTransfer(*t);
    CURL* e = t->handle.easy.get();
    active.insert(e);
    t.release();
    curl_multi_add_handle(multi, e);
  }

  // Takes a finished (or abandoned) transfer back from the multi handle.
  std::unique_ptr<Transfer> Detach(CURL* e) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    curl_multi_remove_handle(multi, e);
    active.erase(e);
    return std::unique_ptr<Transfer>(raw);
  }

  // Takes a finished transfer back, with its outcome; its handle goes back in the pool holding
  // no pointer into the transfer.
  std::pair<std::unique_ptr<Transfer>, Outcome> Finish(CURL* e, CURLcode code) {
    std::unique_ptr<Transfer> t = Detach(e);
    Outcome outcome = TransferOutcome(e, code, *t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    idle.push_back(std::move(t->handle));
    return {std::move(t), std::move(outcome)};
  }
};

// A libcurl multi handle driven by one single-threaded event loop: its sockets' readiness and its
// timeouts come from the loop. Everything here runs on the thread that runs the loop, one thread
// at a time. `Finished` hands back each transfer the multi handle has done with.
class Driver {
 public:
  explicit Driver(const asio::any_io_executor& ex) : executor_(ex), timer_(std::in_place, ex) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  virtual ~Driver() { Stop(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  CURLM* multi() const { return multi_; }
  const asio::any_io_executor& executor() const { return executor_; }
  bool stopped() const { return stopped_; }

  // Sockets opened and closed here, so that their registration with the event loop lives as
  // long as the connection does, across the transfers that reuse it.
  void Own(CURL* e) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Driver::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Driver::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  }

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
  void RunDue() {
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

 protected:
  virtual void Finished(CURL* e, CURLcode code) = 0;

  // Ends the multi handle (after the owner has taken its transfers off it): it closes its cached
  // connections through OnCloseSocket.
  void Stop() {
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

 private:
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* d = static_cast<Driver*>(self);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    d->sockets_[fd] = std::make_shared<Watch>(d->executor_, fd);
    return fd;
  }

  static int OnCloseSocket(void* self, curl_socket_t fd) {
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

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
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

  void Arm(int fd, const std::shared_ptr<Watch>& w) {
    ArmOne(fd, w, CURL_POLL_IN, &Watch::reading, asio::posix::descriptor_base::wait_read,
           CURL_CSELECT_IN);
    ArmOne(fd, w, CURL_POLL_OUT, &Watch::writing, asio::posix::descriptor_base::wait_write,
           CURL_CSELECT_OUT);
  }

  // Waits for one direction that libcurl wants and is not yet waited for; on readiness tells
  // libcurl and waits again while it still wants it.
  void ArmOne(int fd, const std::shared_ptr<Watch>& w, int poll, bool Watch::*waiting,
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

  static int OnTimer(CURLM*, long timeout_ms, void* self) {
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

  void Action(curl_socket_t fd, int events) {
    Step(fd, events);
    RunDue();
  }

  // One call of libcurl's socket action, and the transfers it finished handed back.
  void Step(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) Finished(msg->easy_handle, msg->data.result);
    }
  }

  CURLM* multi_ = nullptr;
  bool stopped_ = false;
  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> timer_;
  uint64_t timer_generation_ = 0;
  bool run_now_ = false;  // libcurl asked for a timeout of 0 ms
  std::unordered_map<int, std::shared_ptr<Watch>> sockets_;  // opened by us, keyed by fd
  std::unordered_map<int, std::shared_ptr<Watch>> foreign_;  // libcurl's own, keyed by its fd
};

// Whole libcurl transfers (used for requests through a proxy): an Asio service per io_context, so
// every worker thread (and the blocking calls' loop) has a multi handle and a connection cache
// of its own.
class CurlLoop : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;  // NOLINT: Asio's service identification

  explicit CurlLoop(asio::execution_context& ctx) : service(ctx) {}
  ~CurlLoop() override { Stop(); }

  void shutdown() override { Stop(); }

  void Start(const asio::any_io_executor& ex, std::unique_ptr<Transfer> t, const std::string& ca_file,
             const std::string& ca_dir) {
    if (stopped_) {
      t->done(Failure{"http client stopped", false});
      return;
    }
    if (!driver_) driver_.emplace(ex, *this);
    transfers_.multi = driver_->multi();
    transfers_.Add(std::move(t), [&](CURL* e) {
      SetUpHandle(e, ca_file, ca_dir);
      driver_->Own(e);
    });
    // libcurl asks at once for a timeout to start the transfer. A lone transfer goes out now.
    // With others in flight, the loop first finishes the events it has ready, so that the
    // requests of one round go out together: the homeserver is woken once for them rather
    // than once each, and that wake-up is paid here.
    if (transfers_.active.size() > 1) {
      asio::post(ex, [this] {
        if (driver_) driver_->RunDue();
      });
      return;
    }
    // This runs inside the caller's async initiation, which must not complete the caller.
    bool was_starting = std::exchange(starting_, true);
    driver_->RunDue();
    starting_ = was_starting;
  }

 private:
  struct TransferDriver : Driver {
    TransferDriver(const asio::any_io_executor& ex, CurlLoop& owner) : Driver(ex), loop(owner) {
      // The connection cache otherwise holds only 4 connections per transfer currently added,
      // and bursts of alerts would close and reopen homeserver connections.
      curl_multi_setopt(multi(), CURLMOPT_MAXCONNECTS, 1024L);
    }
    ~TransferDriver() override {
      // Transfers still running are dropped with their waiting coroutines: this happens only
      // when the event loop itself is destroyed, after the server has drained.
      while (!loop.transfers_.active.empty()) loop.transfers_.Detach(*loop.transfers_.active.begin());
      loop.transfers_.idle.clear();
      Stop();
    }
    void Finished(CURL* e, CURLcode code) override { loop.Finished(e, code); }
    CurlLoop& loop;
  };

  void Finished(CURL* e, CURLcode code) {
    auto [t, outcome] = transfers_.Finish(e, code);
    if (starting_ || !transfers_.active.empty()) {
      // Inside a caller's initiation; or other transfers are in flight, and their answers of
      // this round go out together, as the requests do.
      asio::post(driver_->executor(), [done = std::move(t->done), o = std::move(outcome)]() mutable {
        done(std::move(o));
      });
      return;
    }
    // libcurl's call has returned and the transfer is off the multi handle: the waiting
    // coroutine resumes here, and may start its next transfer.
    t->done(std::move(outcome));
  }

  void Stop() {
    stopped_ = true;
    driver_.reset();
  }

  Transfers transfers_;
  bool stopped_ = false;
  bool starting_ = false;  // inside Start: finished transfers resume their callers later
  std::optional<TransferDriver> driver_;
};

asio::execution_context::id CurlLoop::id;

// The parts of an absolute http(s) URL that a request on a kept connection needs.
struct Target {
  bool tls = false;
  std::string_view origin;  // "scheme://authority": the connections that may carry the request
  std::string_view host;    // the Host header: the authority without a default port
  std::string_view path;    // path and query ("" for "/")
};

// Null for what the kept connections do not carry (user info in the URL, another scheme): such
// requests go through a whole libcurl transfer.
std::optional<Target> SplitUrl(std::string_view url) {
  Target t;
  size_t after_scheme;
  if (textio::StartsWithIgnoreCase(url, "http://")) {
    after_scheme = 7;
  } else if (textio::StartsWithIgnoreCase(url, "https://")) {
    t.tls = true;
    after_scheme = 8;
  } else {
    return std::nullopt;
  }
  size_t end = after_scheme;  // the authority ends at the path, the query or the fragment
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  t.origin = url.substr(0, end);
  t.host = url.substr(after_scheme, end - after_scheme);
  if (t.host.empty() || t.host.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view default_port = t.tls ? ":443" : ":80";
  if (t.host.size() > default_port.size() && t.host.ends_with(default_port)) {
    t.host.remove_suffix(default_port.size());
  }
  t.path = url.substr(end);
  if (size_t hash = t.path.find('#'); hash != std::string_view::npos) t.path = t.path.substr(0, hash);
  return t;
}

constexpr std::string_view kCrlf = "\r\n";

// The request bytes, as libcurl would send them for the same Request: the Host header, the given
// headers (the shared ones first), and a Content-Length for every method but GET.
void BuildRequest(const Request& r, const Target& t, std::string& out) {
  auto each_header = [&r](auto&& use) {
    if (r.shared_headers) {
      for (const std::string& h : *r.shared_headers) use(h);
    }
    for (const std::string& h : r.headers) use(h);
  };
  out.clear();
  size_t size = r.method.size() + t.path.size() + t.host.size() + 64 + (r.body ? r.body->size() : 0);
  each_header([&size](const std::string& h) { size += h.size() + 2; });
  out.reserve(size);
  out += r.method;
  out += ' ';
  if (t.path.empty() || t.path.front() == '?') out += '/';
  out += t.path;
  out += std::string_view(" HTTP/1.1\r\nHost: ");
  out += t.host;
  out += kCrlf;
  each_header([&out](const std::string& h) {
    out += h;
    out += kCrlf;
  });
  if (r.method != "GET" || r.body) {
    char length[32];
    auto [end, ec] = std::to_chars(length, length + sizeof length, r.body ? r.body->size() : 0);
    out += std::string_view("Content-Length: ");
    out.append(length, end);
    out += kCrlf;
  }
  out += kCrlf;
  if (r.body) out += *r.body;
}

// One kept connection: an easy handle that libcurl only connects (CONNECT_ONLY: resolving,
// connecting, TLS with the peer verified), with a multi handle of its own to do that on the event
// loop. Requests and answers then go over it with curl_easy_send and curl_easy_recv for TLS, and
// straight over the socket for plain TCP, the request made here and the answer read with Beast's
// parser. A multi handle per connection, because libcurl checks the idle connections of its
// cache whenever it opens another, and takes one with an answer waiting in it for dead.
struct Conn final : Driver {
  Conn(const asio::any_io_executor& ex, std::string_view of, const std::string& ca_file,
       const std::string& ca_dir)
      : Driver(ex), origin(of), easy(curl_easy_init()) {
    CURL* e = easy.get();
    SetUpHandle(e, ca_file, ca_dir);
    Own(e);
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    // What goes over the connection is HTTP/1.1, so TLS offers nothing else.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  }
  ~Conn() override {
    Close();
    easy.reset();
    Stop();
  }

  // Closes the connection (libcurl closes a CONNECT_ONLY connection when its handle leaves the
  // multi handle); the handles stay for the next connect.
  void Close() {
    if (added) curl_multi_remove_handle(multi(), easy.get());
    added = false;
    open = false;
    watch.reset();
  }

  // Whether a kept connection still looks usable: nothing to read and not closed by the peer
  // (as libcurl checks a cached connection before it reuses it).
  bool Alive() const {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void Finished(CURL*, CURLcode code) override {
    connect_code = code;
    if (wake) asio::post(executor(), std::exchange(wake, nullptr));
  }

  std::string origin;
  std::chrono::steady_clock::time_point last_used;  // when it last went back to the pool
  bool tls = false;
  EasyPtr easy;
  bool added = false;  // in the multi handle
  bool open = false;   // connected, and kept for the next request
  int fd = -1;
  std::shared_ptr<Watch> watch;
  std::optional<CURLcode> connect_code;
  std::function<void()> wake;  // resumes the connect's waiter
  std::string out;             // the request bytes
  beast::flat_buffer in;       // what was received and not yet parsed
  char error[CURL_ERROR_SIZE] = {};
};

// The kept connections of one event loop, by origin.
class ConnPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;  // NOLINT: Asio's service identification

  explicit ConnPool(asio::execution_context& ctx) : service(ctx) {}
  ~ConnPool() override { shutdown(); }
  void shutdown() override {
    stopped = true;
    idle.clear();
    // A connect in flight holds its waiting coroutine, whose frame holds the connection: the
    // coroutine goes with the loop, and its connection with it.
    std::vector<Conn*> waiting(connecting.begin(), connecting.end());
    connecting.clear();
    for (Conn* c : waiting) {
      std::function<void()> dropped = std::exchange(c->wake, nullptr);  // destroyed here
    }
  }

  std::unique_ptr<Conn> Take(const asio::any_io_executor& ex, std::string_view origin,
                             const std::string& ca_file, const std::string& ca_dir) {
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i]->origin == origin) {
        std::unique_ptr<Conn> c = std::move(idle[i]);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        return c;
      }
    }
    return std::make_unique<Conn>(ex, origin, ca_file, ca_dir);
  }

  void Give(std::unique_ptr<Conn> c) {
    if (stopped || !c->open) return;
    c->last_used = std::chrono::steady_clock::now();
    if (idle.size() >= kMaxIdle) idle.erase(idle.begin());  // the longest unused goes
    idle.push_back(std::move(c));
  }

  static constexpr size_t kMaxIdle = 1024;
  bool stopped = false;
  int in_flight = 0;  // exchanges of this loop holding a connection
  // From this many exchanges in flight on a loop, the loop is busy: a request waits for the
  // loop's ready events before it goes out (see Client::Perform), and its answer is read after
  // them instead of being waited for (see Exchange).
  static constexpr int kBatchFrom = 8;
  std::unordered_set<Conn*> connecting;
  std::vector<std::unique_ptr<Conn>> idle;  // the most recently used last
};

asio::execution_context::id ConnPool::id;

// Holds a connection for one exchange and hands it back to the pool at the end, also when the
// coroutine goes with its event loop.
struct Lease {
  ConnPool& pool;
  std::unique_ptr<Conn> conn;
  Lease(ConnPool& p, std::unique_ptr<Conn> c) : pool(p), conn(std::move(c)) { ++pool.in_flight; }
  ~Lease() {
    --pool.in_flight;
    if (conn) pool.Give(std::move(conn));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
};

std::string CurlText(const Conn& c, CURLcode code) {
  return c.error[0] != '\0' ? c.error : curl_easy_strerror(code);
}

// Connects `c` to the URL's origin; the failure's text, or nothing.
asio::awaitable<std::optional<std::string>> Connect(ConnPool& pool, Conn& c, const std::string& url) {
  c.Close();
  c.error[0] = '\0';
  c.connect_code.reset();
  curl_easy_setopt(c.easy.get(), CURLOPT_URL, url.c_str());
  c.added = true;
  curl_multi_add_handle(c.multi(), c.easy.get());
  pool.connecting.insert(&c);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&c](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        c.wake = [shared] { std::move (*shared)(); };
        c.RunDue();  // libcurl asked for a timeout of 0 ms to start
      },
      asio::use_awaitable);
  pool.connecting.erase(&c);
  CURLcode code = c.connect_code.value_or(CURLE_FAILED_INIT);
  if (code == CURLE_OK) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(c.easy.get(), CURLINFO_ACTIVESOCKET, &fd);
    c.fd = fd;
    c.watch = fd == CURL_SOCKET_BAD ? nullptr : c.Socket(fd);
    if (c.watch && !c.watch->reading && !c.watch->writing) {
      // The connect waited for the socket to be writable, and Asio keeps that direction in the
      // socket's registration from then on: every wait for an answer would first wake for the
      // (always) writable socket. Registered afresh, the socket reports reads only.
      boost::system::error_code ec;
      int native = c.watch->descriptor.release();
      c.watch->descriptor.assign(native, ec);
      if (ec) c.watch = nullptr;
    }
    if (c.watch) {
      c.open = true;
      c.in.clear();
      co_return std::nullopt;
    }
    code = CURLE_COULDNT_CONNECT;
  }
  std::string text = CurlText(c, code);
  c.Close();
  co_return text;
}

// A plain-TCP connection's send and receive go straight to its socket (libcurl would add only
// its bookkeeping around the same call), with libcurl's outcomes: CURLE_AGAIN when the socket
// is not ready, and on an error its code and its text in c.error.
CURLcode PlainError(Conn& c, const char* what, CURLcode code) {
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) return CURLE_AGAIN;
  std::snprintf(c.error, sizeof c.error, "%s failure: %s", what,
                std::generic_category().message(err).c_str());
  return code;
}

CURLcode SendPlain(Conn& c, const char* data, size_t size, size_t& n) {
  ssize_t r;
  do {
    r = ::send(c.fd, data, size, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return PlainError(c, "Send", CURLE_SEND_ERROR);
  n = static_cast<size_t>(r);
  return CURLE_OK;
}

CURLcode RecvPlain(Conn& c, char* data, size_t size, size_t& n) {
  ssize_t r;
  do {
    r = ::recv(c.fd, data, size, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return PlainError(c, "Recv", CURLE_RECV_ERROR);
  n = static_cast<size_t>(r);
  return CURLE_OK;
}

// What one attempt of an exchange on a connection gave.
struct Attempt {
  std::optional<Outcome> outcome;  // none: the connection died before any answer
  bool keep = false;               // the connection may carry the next request
};

// Reads an answer into a Response, keeping of the header only what the callers use (the status
// and Retry-After), so that no header field is stored.
class ResponseParser final : public beast::http::basic_parser<false> {
 public:
  ResponseParser() {
    eager(true);
    header_limit(100 * 1024);  // libcurl's limit for a header
    body_limit(boost::none);
  }
  Response response;

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, boost::system::error_code&) override {
    response.status = code;
  }
  void on_field_impl(beast::http::field name, beast::string_view, beast::string_view value,
                     boost::system::error_code&) override {
    if (name != beast::http::field::retry_after) return;
    std::string_view v(value.data(), value.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    response.retry_after.assign(v);
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
    if (length) response.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    response.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) override {
    response.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// The parsed answer as the outcome, moved there once.
void Answer(ResponseParser& parser, std::string status_text, std::optional<Outcome>& outcome) {
  Response& r = std::get<Response>(outcome.emplace(std::move(parser.response)));
  r.status_text = std::move(status_text);
  if (r.status_text.find(' ') == std::string::npos) {
    r.status_text = std::to_string(r.status) + " " + std::string(httpstatus::ReasonPhrase(r.status));
    if (r.status_text.back() == ' ') r.status_text.pop_back();
  }
}

// Sends the request in c.out and reads the answer into `a` (the caller's, so that the answer
// is not moved through this coroutine's result). `reused`: an answer that never starts means a
// stale connection (no outcome), as libcurl then sends the request once more. `read_ahead`: the
// loop is busy, so a plain connection's answer is read after the loop's ready events.
asio::awaitable<void> Exchange(Conn& c, bool reused, bool read_ahead, Attempt& a) {
  a = Attempt{};
  boost::system::error_code ec;
  CURL* e = c.easy.get();
  std::shared_ptr<Driver::Watch> watch = c.watch;
  c.error[0] = '\0';
  for (size_t sent = 0; sent < c.out.size();) {
    size_t n = 0;
    CURLcode code = c.tls ? curl_easy_send(e, c.out.data() + sent, c.out.size() - sent, &n)
                          : SendPlain(c, c.out.data() + sent, c.out.size() - sent, n);
    if (code == CURLE_OK) {
      sent += n;
    } else if (code == CURLE_AGAIN) {
      co_await watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        a.outcome = Failure{"Failed sending data to the peer: " + ec.message(), false};
        co_return;
      }
    } else {
      if (!reused) a.outcome = Failure{CurlText(c, code), false};
      co_return;
    }
  }

  std::optional<ResponseParser> parser;
  parser.emplace();
  std::string status_text;
  bool any_byte = false, head = false;
  // On a plain connection the answer cannot be there yet: wait before the first read (a read now
  // would only find nothing). TLS may hold a record already read, so there the read goes first.
  bool wait_first = !c.tls;
  if (wait_first && read_ahead) {
    // A busy loop: by the end of its turn's ready work the answer is often there, and a read then
    // takes it without a wait (whose re-arming costs a system call of its own).
    co_await asio::post(watch->descriptor.get_executor(), asio::use_awaitable);
    wait_first = false;
  }
  auto fail = [&](std::string text) {
    a.outcome = Failure{std::move(text), head};
  };
  while (true) {
    // Parse what is there.
    while (c.in.size() > 0 && !parser->is_done()) {
      bool had_head = parser->is_header_done();
      std::string_view data(static_cast<const char*>(c.in.data().data()), c.in.size());
      size_t used = parser->put(c.in.data(), ec);
      if (ec == beast::http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return fail("invalid answer: " + ec.message());
      if (!had_head && parser->is_header_done()) {
        // "HTTP/1.1 502 Bad Gateway\r\n" gives "502 Bad Gateway"
        std::string_view line = data.substr(0, data.find('\n'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t sp = line.find(' ');
        status_text.assign(sp == std::string_view::npos ? "" : line.substr(sp + 1));
        head = true;
      }
      c.in.consume(used);
      if (parser->is_done() && parser->response.status / 100 == 1 && parser->response.status != 101) {
        // An interim answer (100 Continue): the real one follows.
        parser.emplace();
        head = false;
      }
    }
    if (parser->is_done()) break;
    // Read what has arrived; wait when there is nothing.
    size_t n = 0;
    auto buffer = c.in.prepare(16384);
    CURLcode code = std::exchange(wait_first, false) ? CURLE_AGAIN
                    : c.tls ? curl_easy_recv(e, buffer.data(), buffer.size(), &n)
                            : RecvPlain(c, static_cast<char*>(buffer.data()), buffer.size(), n);
    if (code == CURLE_AGAIN) {
      co_await watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("Recv failure: " + ec.message());
      continue;
    }
    if (code != CURLE_OK) {
      if (!any_byte && reused) co_return;
      co_return fail(CurlText(c, code));
    }
    if (n == 0) {
      // The peer closed the connection.
      if (!any_byte) {
        if (reused) co_return;
        co_return fail("Empty reply from server");
      }
      if (head) {
        parser->put_eof(ec);  // an answer that runs until the close ends here
        if (!ec) break;
      }
      co_return fail("transfer closed with outstanding read data remaining");
    }
    any_byte = true;
    c.in.commit(n);
  }
  a.keep = parser->keep_alive() && c.in.size() == 0 && !parser->need_eof();
  Answer(*parser, std::move(status_text), a.outcome);
}

// Runs one exchange on `io` from the calling thread until it ends. The loop stops as soon as the
// answer is there; whatever else it has queued runs the next time it is run.
Outcome RunToEnd(asio::io_context& io, asio::awaitable<Outcome> exchange) {
  std::optional<Outcome> outcome;
  std::exception_ptr error;
  io.restart();
  asio::co_spawn(io, std::move(exchange), [&](std::exception_ptr e, Outcome o) {
    error = e;
    outcome.emplace(std::move(o));
    io.stop();
  });
  io.run();  // co_spawn keeps the loop's work count up until the exchange has ended
  if (error) std::rethrow_exception(error);
  return std::move(*outcome);
}

}  // namespace

struct Client::Impl {
  std::string ca_file = EnvOrEmpty("SSL_CERT_FILE");
  std::string ca_dir = EnvOrEmpty("SSL_CERT_DIR");
  // Whether libcurl would send http:// and https:// requests through a proxy (the variables it
  // reads): those go through whole libcurl transfers, which know the proxy's ways.
  bool proxy_http = AnySet({"http_proxy", "all_proxy", "ALL_PROXY"});
  bool proxy_https = AnySet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  // The event loop of the blocking calls, run by the calling thread while it waits: kept
  // between calls, so that they keep their connection alive (the login and the logout share
  // one). One caller at a time.
  std::mutex sync_mu;
  asio::io_context sync_loop;  // guarded by sync_mu
};

Client::Client() : impl_(std::make_unique<Impl>()) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() = default;

Outcome Client::PerformSync(Request request) {
  std::unique_lock lock(impl_->sync_mu, std::try_to_lock);
  if (lock.owns_lock()) return RunToEnd(impl_->sync_loop, Perform(std::move(request)));
  // Another thread is waiting on the kept loop: this call runs on a loop (and a connection) of
  // its own rather than waiting for that exchange to end.
  asio::io_context own;
  return RunToEnd(own, Perform(std::move(request)));
}

boost::asio::awaitable<Outcome> Client::Perform(Request request) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Impl* impl = impl_.get();
  std::optional<Target> target = SplitUrl(request.url);
  if (target && !(target->tls ? impl->proxy_https : impl->proxy_http)) {
    // Over a kept connection of this loop.
    ConnPool& pool = asio::use_service<ConnPool>(asio::query(ex, asio::execution::context));
    Lease lease(pool, pool.Take(ex, target->origin, impl->ca_file, impl->ca_dir));
    Conn& c = *lease.conn;
    c.tls = target->tls;
    BuildRequest(request, *target, c.out);
    if (pool.in_flight >= ConnPool::kBatchFrom) {
      // Many others are in flight on this loop: the events the loop has ready go first, so that
      // the requests they make go out together and the homeserver's workers, woken by the
      // first, take the rest awake. Under such load a wake-up costs more than this round
      // through the loop; with a few in flight the round is not repaid.
      co_await asio::post(ex, asio::use_awaitable);
    }
    // A connection unused for longer than libcurl keeps one (118 s) is not trusted either: a
    // middlebox may have dropped it without a word, and an exchange has no time-out.
    if (c.open && std::chrono::steady_clock::now() - c.last_used > std::chrono::seconds(118)) c.Close();
    Attempt a;
    for (int attempt = 0;; ++attempt) {
      bool reused = c.open;
      if (reused && !c.Alive()) {
        c.Close();
        reused = false;
      }
      if (!c.open) {
        std::optional<std::string> failed = co_await Connect(pool, c, request.url);
        if (failed) co_return Failure{std::move(*failed), false};
      }
      co_await Exchange(c, reused && attempt == 0, pool.in_flight >= ConnPool::kBatchFrom, a);
      if (!a.keep) c.Close();
      if (!a.outcome) continue;  // a stale connection: once more on a new one
      co_return std::move(*a.outcome);
    }
  }
  CurlLoop& loop = asio::use_service<CurlLoop>(asio::query(ex, asio::execution::context));
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&loop, &ex, impl, &t](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        t->done = [shared](Outcome o) { std::move (*shared)(std::move(o)); };
        loop.Start(ex, std::move(t), impl->ca_file, impl->ca_dir);
      },
      asio::use_awaitable);
}

}  // namespace pelorin::httpclient
