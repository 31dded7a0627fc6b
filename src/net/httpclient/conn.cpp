#include "net/httpclient/conn.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "net/httpclient/wire.h"

namespace pelorin::httpclient::internal {

namespace beast = boost::beast;

Conn::Conn(const asio::any_io_executor& ex, std::string_view of, const std::string& ca_file,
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

Conn::~Conn() {
  Close();
  easy.reset();
  Stop();
}

void Conn::Close() {
  if (added) curl_multi_remove_handle(multi(), easy.get());
  added = false;
  open = false;
  watch.reset();
}

bool Conn::Alive() const {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Conn::Finished(CURL*, CURLcode code) {
  connect_code = code;
  if (wake) asio::post(executor(), std::exchange(wake, nullptr));
}

void Conn::Expire() {
  expired = true;
  if (wake) {  // connecting: libcurl gives the connection up as it leaves the multi handle
    Close();
    connect_code = CURLE_OPERATION_TIMEDOUT;
    asio::post(executor(), std::exchange(wake, nullptr));
  } else if (watch) {
    boost::system::error_code ec;
    watch->descriptor.cancel(ec);
  }
}

std::string CurlText(const Conn& c, CURLcode code) {
  return c.error[0] != '\0' ? c.error : curl_easy_strerror(code);
}

namespace {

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

// Sends what is left of c.out after `sent`, as far as the socket takes it: CURLE_OK once all of
// it is sent, CURLE_AGAIN when the socket takes no more now, else the failure.
CURLcode SendSome(Conn& c, size_t& sent) {
  while (sent < c.out.size()) {
    const char* data = c.out.data() + sent;
    size_t size = c.out.size() - sent;
    size_t n = 0;
    if (c.tls) {
      if (CURLcode code = curl_easy_send(c.easy.get(), data, size, &n); code != CURLE_OK) return code;
    } else {
      ssize_t r;
      do {
        r = ::send(c.fd, data, size, MSG_NOSIGNAL);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return PlainError(c, "Send", CURLE_SEND_ERROR);
      n = static_cast<size_t>(r);
    }
    sent += n;
  }
  return CURLE_OK;
}

// Reads what has arrived into c.in's free room, without waiting: n == 0 when the peer closed.
CURLcode ReceiveSome(Conn& c, size_t& n) {
  auto buffer = c.in.prepare(16384);
  n = 0;
  if (c.tls) return curl_easy_recv(c.easy.get(), buffer.data(), buffer.size(), &n);
  ssize_t r;
  do {
    r = ::recv(c.fd, buffer.data(), buffer.size(), 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return PlainError(c, "Recv", CURLE_RECV_ERROR);
  n = static_cast<size_t>(r);
  return CURLE_OK;
}

// Where an answer's reading is.
struct Reading {
  std::optional<ResponseParser> parser{std::in_place};
  bool any_byte = false;    // any byte of an answer arrived
  bool head = false;        // the answer's status and header fields are parsed
};

// Parses what c.in holds, until it is used or the answer is done; an interim answer (100
// Continue) is passed over, as the real one follows. False (with `ec` set) for an invalid one.
bool ParseBuffered(Conn& c, Reading& r, boost::system::error_code& ec) {
  while (c.in.size() > 0 && !r.parser->is_done()) {
    bool had_head = r.parser->is_header_done();
    // The parser may take some bytes (the status line, whole chunks) and then ask for more:
    // those are used all the same, and not given to it again.
    size_t used = r.parser->put(c.in.data(), ec);
    bool more = ec == beast::http::error::need_more;
    if (more) ec = {};
    if (ec) return false;
    if (!had_head && r.parser->is_header_done()) r.head = true;
    c.in.consume(used);
    if (more) return true;
    if (r.parser->is_done() && r.parser->response.status / 100 == 1 &&
        r.parser->response.status != 101) {
      r.parser.emplace();
      r.head = false;
    }
  }
  return true;
}

// The peer closed the connection after the answer's head: whether that ends the answer (one
// that runs until the close).
bool EndsAtClose(Reading& r) {
  boost::system::error_code ec;
  r.parser->put_eof(ec);
  return !ec;
}

// The parsed answer as the outcome, moved there once.
void Answer(Reading& r, std::optional<Outcome>& outcome) {
  Response& response = std::get<Response>(outcome.emplace(std::move(r.parser->response)));
  response.status_text = FullStatusText(response.status, std::move(response.status_text));
}

}  // namespace

asio::awaitable<void> Exchange(Conn& c, bool reused, bool read_ahead, Attempt& a) {
  a = Attempt{};
  boost::system::error_code ec;
  std::shared_ptr<Driver::Watch> watch = c.watch;
  c.error[0] = '\0';
  CURLcode code;
  for (size_t sent = 0; (code = SendSome(c, sent)) == CURLE_AGAIN;) {
    // A wait begins only before the deadline; one pending then is cancelled (Conn::Expire).
    if (!c.expired)
      co_await watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec || c.expired) {
      a.outcome = Failure{"Failed sending data to the peer: " + ec.message(), false};
      co_return;
    }
  }
  if (code != CURLE_OK) {
    if (!reused) a.outcome = Failure{CurlText(c, code), false};
    co_return;
  }

  Reading r;
  // On a plain connection the answer cannot be there yet: wait before the first read (a read now
  // would only find nothing). TLS may hold a record already read, so there the read goes first.
  bool wait_first = !c.tls;
  if (wait_first && read_ahead) {
    // A busy loop: by the end of its turn's ready work the answer is often there, and a read then
    // takes it without a wait (whose re-arming costs a system call of its own).
    co_await asio::post(watch->descriptor.get_executor(), asio::use_awaitable);
    wait_first = false;
  }
  auto fail = [&](std::string text) { a.outcome = Failure{std::move(text), r.head}; };
  while (true) {
    if (!ParseBuffered(c, r, ec)) co_return fail("invalid answer: " + ec.message());
    if (r.parser->is_done()) break;
    size_t n = 0;
    code = std::exchange(wait_first, false) ? CURLE_AGAIN : ReceiveSome(c, n);
    if (code == CURLE_AGAIN) {
      if (!c.expired)
        co_await watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec || c.expired) co_return fail("Recv failure: " + ec.message());
      continue;
    }
    if (code != CURLE_OK || n == 0) {
      if (!r.any_byte && reused) co_return;  // a stale connection: no outcome
      if (code == CURLE_OK && r.head && EndsAtClose(r)) break;
      co_return fail(code != CURLE_OK ? CurlText(c, code)
                     : r.any_byte     ? "transfer closed with outstanding read data remaining"
                                      : "Empty reply from server");
    }
    r.any_byte = true;
    c.in.commit(n);
  }
  a.keep = r.parser->keep_alive() && c.in.size() == 0 && !r.parser->need_eof();
  Answer(r, a.outcome);
}

}  // namespace pelorin::httpclient::internal
