#include "httpclient/client.h"

#include "http/status.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <future>
#include <unordered_set>

namespace pelorin::httpclient {
namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct Transfer {
  Request request;
  std::function<void(Outcome)> done;
  EasyPtr easy;
  SlistPtr headers;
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
    t->response.status_text = std::string(rest);
    t->response.body.clear();
  } else if (line == "\r\n" || line == "\n") {
    t->answer_started = true;
  }
  return size * count;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

struct Client::Impl {
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> queue;  // guarded by mu
  bool stopping = false;                        // guarded by mu
  std::vector<EasyPtr> idle;                    // client thread only
  std::unordered_set<CURL*> active;             // client thread only
  std::atomic<long> connects{0};
  std::string ca_file = EnvOrEmpty("SSL_CERT_FILE");
  std::string ca_dir = EnvOrEmpty("SSL_CERT_DIR");

  void Start(std::unique_ptr<Transfer> t) {
    EasyPtr easy;
    if (!idle.empty()) {
      easy = std::move(idle.back());
      idle.pop_back();
      curl_easy_reset(easy.get());
    } else {
      easy.reset(curl_easy_init());
    }
    CURL* e = easy.get();
    const Request& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());

    curl_slist* list = nullptr;
    for (const std::string& h : r.headers) list = curl_slist_append(list, h.c_str());
    list = curl_slist_append(list, "Expect:");  // one send per request, no 100-continue wait
    list = curl_slist_append(list, "Accept:");
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (r.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        list = curl_slist_append(list, "Content-Type:");  // libcurl would add a form type
      }
    }
    t->headers.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    t->easy = std::move(easy);
    curl_multi_add_handle(multi, e);
    active.insert(e);
    t.release();  // owned by the multi handle until it is done
  }

  void Finish(CURL* e, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    std::unique_ptr<Transfer> t(raw);
    curl_multi_remove_handle(multi, e);
    active.erase(e);
    long connects_here = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects_here);
    connects += connects_here;
    Outcome outcome;
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = status;
      if (t->response.status_text.find(' ') == std::string::npos) {
        t->response.status_text = std::to_string(status) + " " + http::ReasonPhrase(status);
        if (t->response.status_text.back() == ' ') t->response.status_text.pop_back();
      }
      outcome = std::move(t->response);
    } else {
      Failure f;
      f.text = t->error[0] != '\0' ? t->error : curl_easy_strerror(code);
      f.body_started = t->answer_started;
      outcome = std::move(f);
    }
    idle.push_back(std::move(t->easy));
    t->done(std::move(outcome));
  }

  void Run() {
    while (true) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      bool stop;
      {
        std::lock_guard lock(mu);
        incoming.swap(queue);
        stop = stopping;
      }
      if (stop) {
        for (auto& t : incoming) t->done(Failure{"http client stopped", false});
        break;
      }
      for (auto& t : incoming) Start(std::move(t));
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) Finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Transfers still running end with an error.
    while (!active.empty()) Finish(*active.begin(), CURLE_ABORTED_BY_CALLBACK);
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->multi = curl_multi_init();
  // The connection cache otherwise holds only 4 connections per transfer currently added, and
  // bursts of alerts would close and reopen homeserver connections.
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 1024L);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

Client::~Client() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  impl_->idle.clear();
  curl_multi_cleanup(impl_->multi);
}

void Client::Submit(Request request, std::function<void(Outcome)> done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      t->done(Failure{"http client stopped", false});
      return;
    }
    impl_->queue.push_back(std::move(t));
  }
  curl_multi_wakeup(impl_->multi);
}

Outcome Client::PerformSync(Request request) {
  std::promise<Outcome> promise;
  std::future<Outcome> future = promise.get_future();
  Submit(std::move(request), [&promise](Outcome o) { promise.set_value(std::move(o)); });
  return future.get();
}

long Client::ConnectionsOpened() const { return impl_->connects.load(); }

}  // namespace pelorin::httpclient
