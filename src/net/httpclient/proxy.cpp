#include "net/httpclient/proxy.h"

#include <curl/curl.h>

#include <boost/asio/post.hpp>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/textio/ascii.h"
#include "net/httpclient/driver.h"
#include "net/httpclient/wire.h"

namespace pelorin::httpclient::internal {
namespace {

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
  std::chrono::milliseconds timeout{0};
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
    t->response.status_text.assign(StatusTextOf(line));
    t->response.body.clear();
    t->response.retry_after.clear();
  } else if (textio::StartsWithIgnoreCase(line, "retry-after:")) {
    t->response.retry_after.assign(TrimField(line.substr(12)));
  } else if (line == "\r\n" || line == "\n") {
    t->answer_started = true;
  }
  return size * count;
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
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeout.count()));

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
    t.response.status_text = FullStatusText(status, std::move(t.response.status_text));
    return std::move(t.response);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return TimedOut(t.timeout, t.answer_started);
  Failure f;
  f.text = t.error[0] != '\0' ? t.error : curl_easy_strerror(code);
  f.body_started = t.answer_started;
  f.tls_refused = TlsRefused(code);
  return f;
}

// The transfers one multi handle runs, and the pool of handles finished ones leave behind.
struct Transfers {
  CURLM* multi = nullptr;
  std::unordered_set<CURL*> active;
  std::vector<Easy> idle;

  // Gives the transfer a pooled handle (or a new one, whose sockets `driver` owns) and hands it
  // to the multi handle, which owns it until it is finished.
  void Add(std::unique_ptr<Transfer> t, Driver& driver, const std::string& ca_file,
           const std::string& ca_dir) {
    if (idle.empty()) {
      CURL* e = curl_easy_init();
      t->handle.easy.reset(e);
      SetUpHandle(e, ca_file, ca_dir);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
      driver.Own(e);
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

}  // namespace

struct CurlLoop::State {
  struct TransferDriver : Driver {
    TransferDriver(const asio::any_io_executor& ex, State& owner) : Driver(ex), state(owner) {
      // The connection cache otherwise holds only 4 connections per transfer currently added,
      // and bursts of alerts would close and reopen homeserver connections.
      curl_multi_setopt(multi(), CURLMOPT_MAXCONNECTS, 1024L);
    }
    ~TransferDriver() override {
      // Transfers still running are dropped with their waiting coroutines: this happens only
      // when the event loop itself is destroyed, after the server has drained.
      while (!state.transfers.active.empty()) state.transfers.Detach(*state.transfers.active.begin());
      state.transfers.idle.clear();
      Stop();
    }
    void Finished(CURL* e, CURLcode code) override { state.Finished(e, code); }
    State& state;
  };

  void Finished(CURL* e, CURLcode code) {
    auto [t, outcome] = transfers.Finish(e, code);
    if (starting || !transfers.active.empty()) {
      // Inside a caller's initiation; or other transfers are in flight, and their answers of
      // this round go out together, as the requests do.
      asio::post(driver->executor(), [done = std::move(t->done), o = std::move(outcome)]() mutable {
        done(std::move(o));
      });
      return;
    }
    // libcurl's call has returned and the transfer is off the multi handle: the waiting
    // coroutine resumes here, and may start its next transfer.
    t->done(std::move(outcome));
  }

  Transfers transfers;
  bool stopped = false;
  bool starting = false;  // inside Start: finished transfers resume their callers later
  std::optional<TransferDriver> driver;
};

asio::execution_context::id CurlLoop::id;

CurlLoop::CurlLoop(asio::execution_context& ctx) : service(ctx), state_(std::make_unique<State>()) {}

CurlLoop::~CurlLoop() { shutdown(); }

void CurlLoop::shutdown() {
  state_->stopped = true;
  state_->driver.reset();
}

void CurlLoop::Start(const asio::any_io_executor& ex, Request request,
                     std::function<void(Outcome)> done, const std::string& ca_file,
                     const std::string& ca_dir, std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.stopped) {
    done(Failure{"http client stopped", false});
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  t->timeout = timeout;
  if (!s.driver) s.driver.emplace(ex, s);
  s.transfers.multi = s.driver->multi();
  s.transfers.Add(std::move(t), *s.driver, ca_file, ca_dir);
  // libcurl asks at once for a timeout to start the transfer. A lone transfer goes out now.
  // With others in flight, the loop first finishes the events it has ready, so that the
  // requests of one round go out together: the homeserver is woken once for them rather
  // than once each, and that wake-up is paid here.
  if (s.transfers.active.size() > 1) {
    asio::post(ex, [&s] {
      if (s.driver) s.driver->RunDue();
    });
    return;
  }
  // This runs inside the caller's async initiation, which must not complete the caller.
  bool was_starting = std::exchange(s.starting, true);
  s.driver->RunDue();
  s.starting = was_starting;
}

}  // namespace pelorin::httpclient::internal
