#include "net/http/server.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <thread>
#include <vector>

#include "net/httpstatus/status.h"
#include "base/log/log.h"

namespace pelorin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadReserve = 16 * 1024;  // read whole requests at once, not 512 bytes at a time
constexpr size_t kMaxHead = 1 << 20;         // a longer head is answered 431

// "Sun, 20 Dec 2026 03:16:45 GMT", made once per second per thread.
std::string_view DateHeader() {
  thread_local std::time_t last = 0;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return text;
}

// Beast's request parser, with the head recorded straight into a Request and the body into a
// string. Beast does all the framing (lengths, chunks, keep-alive, limits); this keeps what the
// framing checks need besides: how many Content-Length, Transfer-Encoding and Host fields came,
// and the last transfer coding.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  // `req` may be a spare one: what it holds is written over.
  explicit RequestParser(Request& req) : req_(req) { req_.headers.reserve(kHeadersReserve); }

  int version() const { return version_; }
  size_t content_lengths() const { return content_lengths_; }
  size_t hosts() const { return hosts_; }
  size_t codings() const { return codings_; }
  // The value of the last Transfer-Encoding field; "" when there is none.
  std::string_view last_coding() const {
    return codings_ == 0 ? std::string_view() : std::string_view(req_.headers[last_coding_].second);
  }
  std::string& body() { return body_; }

 private:
  static constexpr size_t kHeadersReserve = 16;  // room for a usual request's fields at once
  // A body's room is made ahead for at most 1 MiB: a Content-Length is only the sender's claim,
  // and reserving all of it at once let one header ask for terabytes (the allocation threw, and
  // the connection was dropped without an answer). Longer bodies grow as their bytes arrive.
  static constexpr std::uint64_t kMaxReserve = 1 << 20;
  // The longest field name or value taken, as Beast's own field container takes them. A longer
  // one is refused as too large a head (431), as is a head beyond its limit.
  static constexpr size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

  // Cheaper than assign(), which allows for the text being part of the string.
  static void Overwrite(std::string& s, beast::string_view text) {
    s.clear();
    s.append(text.data(), text.size());
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, boost::system::error_code&) override {
    Overwrite(req_.method, method);
    Overwrite(req_.target, target);
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}

  // Beast hands values without the blanks around them.
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (name == bhttp::field::transfer_encoding) {
      ++codings_;
      last_coding_ = fields_;
    } else if (name == bhttp::field::content_length) {
      ++content_lengths_;
    } else if (name == bhttp::field::host) {
      ++hosts_;
    }
    // A spare request's fields are written over, in the room they have.
    if (fields_ < req_.headers.size()) {
      Overwrite(req_.headers[fields_].first, name_string);
      Overwrite(req_.headers[fields_].second, value);
    } else {
      req_.headers.emplace_back(std::piecewise_construct,
                                std::forward_as_tuple(name_string.data(), name_string.size()),
                                std::forward_as_tuple(value.data(), value.size()));
    }
    ++fields_;
  }

  // A spare request's fields beyond this request's go.
  void on_header_impl(boost::system::error_code&) override { req_.headers.resize(fields_); }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code& ec) override {
    if (!length) return;
    if (*length > body_.max_size()) {
      ec = bhttp::error::buffer_overflow;
      return;
    }
    body_.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kMaxReserve)));
  }

  size_t on_body_impl(beast::string_view piece, boost::system::error_code& ec) override {
    if (piece.size() > body_.max_size() - body_.size()) {
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
    body_.append(piece.data(), piece.size());
    return piece.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece,
                            boost::system::error_code& ec) override {
    return on_body_impl(piece, ec);
  }

  void on_finish_impl(boost::system::error_code&) override {}

  Request& req_;
  std::string body_;
  int version_ = 0;
  size_t fields_ = 0;  // recorded in req_.headers
  size_t content_lengths_ = 0;
  size_t hosts_ = 0;
  size_t codings_ = 0;
  size_t last_coding_ = 0;  // index in req_.headers
};

// Feeds the parser what the buffer and the socket hold now, without waiting, until the header
// (or the whole message) is parsed. Returns false when more must be awaited (the parser and the
// buffer keep what came so far); true when done or `ec` is set. The socket is in non-blocking
// mode. Before the buffer grows, `may_grow(capacity)` is asked with at least the capacity it
// grows to; on false the read ends with operation_aborted.
template <class MayGrow>
bool ParseWhatIsThere(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                      bool header_only, MayGrow&& may_grow, boost::system::error_code& ec) {
  auto done = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
  while (true) {
    if (buffer.size() > 0) {
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec || done()) {
        return true;
      } else if (used > 0) {
        continue;  // the parser takes a body in pieces
      }
    }
    constexpr size_t kLeast = 512;
    if (buffer.capacity() - buffer.size() < kLeast &&
        !may_grow(std::max(2 * buffer.size(), buffer.size() + kLeast))) {  // as flat_buffer grows
      ec = asio::error::operation_aborted;
      return true;
    }
    size_t n = socket.read_some(buffer.prepare(std::max(buffer.capacity() - buffer.size(), kLeast)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      return false;
    }
    if (ec == asio::error::eof) {
      // As Beast reads it: the end of a message that needs no more, else a cut-off one.
      if (parser.got_some()) {
        ec = {};
        parser.put_eof(ec);
      } else {
        ec = bhttp::error::end_of_stream;
      }
      return true;
    }
    if (ec) return true;
    buffer.commit(n);
  }
}

// Why a request is not served, and the text of the answer's body after its status line.
struct Refusal {
  int status = 0;  // 0: served
  std::string_view detail;
};

// The framing checks that Beast leaves to its user, made once the head is parsed and before any
// body byte is taken as anything. A message whose length another reader of the same bytes (a
// proxy in front) could take differently is refused: Content-Length beside Transfer-Encoding,
// any transfer coding but a lone "chunked" (several Transfer-Encoding lines form one list), and
// an HTTP/1.1 request without exactly one Host.
Refusal CheckHead(const RequestParser& parser) {
  if (parser.codings() > 0) {
    if (parser.content_lengths() > 0) return {400, ""};
    if (parser.codings() > 1 || !EqualsIgnoreCase(parser.last_coding(), "chunked") || !parser.chunked())
      return {501, "unsupported transfer encoding"};
  }
  if (parser.version() == 11) {
    if (parser.hosts() == 0) return {400, "missing required Host header"};
    if (parser.hosts() > 1) return {400, "too many Host headers"};
  }
  return {};
}

// The refusal of a head that Beast could not parse. Beast stops at a second Transfer-Encoding
// line after "chunked" with the same error as at one after Content-Length: the fields before
// the failing one tell which.
Refusal HeadError(const boost::system::error_code& ec, const RequestParser& parser) {
  if (ec == bhttp::error::header_limit) return {431, ""};
  if (ec == bhttp::error::bad_transfer_encoding && parser.content_lengths() == 0)
    return {501, "unsupported transfer encoding"};
  return {400, ""};
}

// True when the bytes received break the message's framing (a bad chunk size or chunk end, say),
// as opposed to a connection that ended early or failed.
bool IsMalformed(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::need_more;
}

// The descriptors the process has open now (0 when /proc cannot be read).
size_t OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // not the one reading the folder
}

unsigned CpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

struct HostPort {
  std::string host, port;
};

// A listen address resolved: `any_host` when it named no host (every address).
struct ListenAt {
  tcp::endpoint endpoint;
  bool any_host = false;
};

// Splits "host:port", "[v6]:port" or ":port" the way listen addresses are written.
Result<HostPort> SplitHostPort(const std::string& address) {
  auto fail = [&](const char* why) { return Error("listen tcp: address " + address + ": " + why); };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 != colon) return fail(close + 1 == address.size() ? "missing port in address"
                                                                   : "unexpected ']' in address");
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
  }
  return HostPort{host, address.substr(colon + 1)};
}

using Clock = std::chrono::steady_clock;

// Where a connection is in its request, for the deadlines, the limits and a stop.
enum class Phase {
  kWaiting,    // for the first byte of a request: closed silently at its deadline
  kHead,       // for the rest of a head: 408 at its deadline
  kBody,       // for more of a body the handler reads: 408 when a read makes no progress in time
  kHandling,   // the request is complete (the handler runs): never timed
  kWriting,    // an answer waits for the client to take it: closed at its deadline
  kLingering,  // after a refusal, what the client still sends is read and dropped: closed at
               // its deadline
};

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // The rest is this worker's thread only.
  Phase phase = Phase::kWaiting;
  // When it began waiting for its current request (its accept, or its previous answer); the
  // incomplete list is in this order.
  Clock::time_point since;
  Clock::time_point deadline;  // of the current wait
  bool timed_out = false;      // the current wait passed its deadline (the socket was cancelled)
  bool closed = false;         // closed by the worker, for the limits or a stop
  size_t head_bytes = 0;       // held by its incomplete head, counted in the worker's head_bytes
  bool incomplete = false;     // in its worker's incomplete list, else in the complete one
  beast::flat_buffer* buffer = nullptr;  // its read buffer, while it serves
  std::list<Connection*>::iterator self;  // there
};

struct Worker {
  // Connections waiting on the client for a request that is not complete (phases kWaiting,
  // kHead, kBody), in the order they began waiting, oldest first; and all the others. This
  // thread only.
  std::list<Connection*> incomplete, complete;
  bool shutting_down = false;  // this worker's thread only
  // What the listener reads to pick a worker for a connection: the connections here (counted
  // by the listener as it hands one over, here as one ends), the share of the connection limit,
  // how many are incomplete and since when the oldest of them has waited (in Clock ticks), and
  // how many of those the listener has claimed for connections it handed over past the share.
  std::atomic<size_t> open{0};
  size_t max_open = 0;  // set before serving
  std::atomic<size_t> evictable{0};
  std::atomic<Clock::rep> oldest_since{std::numeric_limits<Clock::rep>::max()};
  std::atomic<size_t> claims{0};
  // Memory held by incomplete heads here, and this worker's share of the limit. This thread only.
  size_t head_bytes = 0;
  size_t max_head_bytes = 0;  // set before serving
  Clock::duration read_timeout{};  // set before serving
  // Ends the waits that passed their deadlines, a few times per read timeout.
  asio::steady_timer* sweep = nullptr;  // this thread only, while the sweep runs
  // Requests being served here (from the head read to the answer written), and how many make the
  // loop busy: it then writes its log lines together and reads kept connections ahead. This
  // thread only. Measured (bench/cost.sh at 128 connections, bench/RESULTS.md, seventh
  // session): system calls per forward 8.1 -> 5.1; from 2 instead of 8 they rose (9.37 -> 10.35
  // at 16 connections), so below kBusyFrom the loop waits as before.
  int serving = 0;
  static constexpr int kBusyFrom = 8;
  // Read buffers of connections gone idle, for the next request of any connection here: an idle
  // connection holds none, and a request does not allocate and free one. This thread only.
  // Measured: a 16 KiB allocation and free less per request (bench/RESULTS.md, fourth session).
  std::vector<beast::flat_buffer> spare_buffers;
  static constexpr size_t kMaxSpareBuffers = 16;
  // Requests served, for the next request of any connection here: the next head is written
  // into their strings and field list, in the room they have. Only those of the usual size are
  // kept. This thread only. Measured together with the head parser that records into them and
  // the session's other server changes: instructions per forward 59,197 -> 54,675 (bench/cost.sh,
  // bench/RESULTS.md, sixth session).
  std::vector<Request> spare_requests;
  static constexpr size_t kMaxSpareRequests = 16;
  static constexpr size_t kMaxSpareRequestRoom = 16 * 1024;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;

  // `c` waits for a new request from `now` on.
  void Waiting(Connection& c, Clock::time_point now) {
    c.phase = Phase::kWaiting;
    c.since = now;
    c.deadline = now + read_timeout;
  }
  // `c` waits on the client for more of a request that is not complete: to the incomplete
  // list's end (the list holds only those that wait, so that a connection whose bytes are there
  // but not yet read is not closed for a limit).
  void Park(Connection& c) {
    if (c.incomplete) return;
    incomplete.splice(incomplete.end(), complete, c.self);
    c.incomplete = true;
    Published();
  }
  // `c` has delivered its request, or only answers or drops what comes now: to the complete list.
  void Delivered(Connection& c, Phase phase) {
    c.phase = phase;
    if (!c.incomplete) return;
    complete.splice(complete.end(), incomplete, c.self);
    c.incomplete = false;
    Published();
  }
  void Published() {
    evictable.store(incomplete.size(), std::memory_order_relaxed);
    oldest_since.store(incomplete.empty() ? std::numeric_limits<Clock::rep>::max()
                                          : incomplete.front()->since.time_since_epoch().count(),
                       std::memory_order_relaxed);
  }
};

// Counts a request in its worker's `serving` until the answer is written.
struct Serving {
  int& count;
  explicit Serving(int& c) : count(++c) {}
  ~Serving() { --count; }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
};

// What the body's reader works on, behind one pointer: the reader then fits in the function
// object itself, which allocates for anything larger.
struct BodyRead {
  Worker& w;
  Connection& conn;
  beast::flat_buffer& buffer;
  RequestParser& parser;
  Request& req;  // its body_failure_ says whether and why reading the body failed
  std::uint64_t max_body_bytes;
  bool continue_sent = false;
};

// The answer the engine writes itself to a request whose body failed, whatever the handler
// wrote; none (status 0) when the connection only closes.
Refusal BodyRefusal(BodyFailure failure) {
  switch (failure) {
    case BodyFailure::kMalformed: return {400, ""};
    case BodyFailure::kTooLarge: return {413, "request body too large"};
    case BodyFailure::kTimedOut: return {408, ""};
    case BodyFailure::kNone:
    case BodyFailure::kCut: break;
  }
  return {};
}

}  // namespace

struct Server::Impl {
  Router router;
  Limits limits;
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;  // worker 0's thread only
  std::atomic<unsigned short> port{0};
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::condition_variable drained;
  long live = 0;  // accepted connections not yet closed; guarded by mu

  void ConnectionEnded() {
    std::lock_guard lock(mu);
    if (--live == 0) drained.notify_all();
  }

  // Binds and listens on `address`, then accepts until the server closes. (Server::Bind and
  // Server::Accept make the same steps in two calls; a step added here belongs there too.)
  asio::awaitable<void> Listen(std::string address, std::function<void(const Error&)> on_fatal) {
    Result<ListenAt> at = co_await Resolve(address);
    if (!at) {
      on_fatal(at.error());
      co_return;
    }
    if (closing) co_return;
    if (Result<void> bound = Bind(address, *at); !bound) {
      on_fatal(bound.error());
      co_return;
    }
    ShareConnections();
    co_await Accept();
  }

  // Splits the connection limit among the workers: at most limits.max_connections, and never
  // more than the open-file limit less the descriptors open now and kReservedDescriptors.
  void ShareConnections() {
    size_t most = limits.max_connections;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      size_t in_use = OpenDescriptors();
      size_t room = files.rlim_cur > in_use + kReservedDescriptors
                        ? static_cast<size_t>(files.rlim_cur) - in_use - kReservedDescriptors
                        : 1;
      most = std::min(most, room);
    }
    most = std::max<size_t>(most, 1);
    for (size_t i = 0; i < workers.size(); ++i)
      workers[i]->max_open = most / workers.size() + (i < most % workers.size() ? 1 : 0);
  }

  // Where "host:port" listens: a numeric host as it is, a name by its first IPv4 address (else
  // its first), no host on every address.
  asio::awaitable<Result<ListenAt>> Resolve(const std::string& address) {
    Result<HostPort> hp = SplitHostPort(address);
    if (!hp) co_return hp.error();
    unsigned long port_number = 0;
    try {
      size_t used = 0;
      port_number = std::stoul(hp->port, &used, 10);
      if (used != hp->port.size() || port_number > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
      co_return Error("listen tcp: address " + address + ": invalid port");
    }
    auto port16 = static_cast<unsigned short>(port_number);
    if (hp->host.empty()) co_return ListenAt{tcp::endpoint(tcp::v6(), port16), true};
    boost::system::error_code ec;
    if (auto ip = asio::ip::make_address(hp->host, ec); !ec)
      co_return ListenAt{tcp::endpoint(ip, port16), false};
    tcp::resolver resolver(workers[0]->io);
    auto [rec, results] = co_await resolver.async_resolve(hp->host, hp->port, kTuple);
    if (rec || results.empty()) {
      co_return Error("listen tcp " + address + ": lookup: " +
                      (rec ? rec : make_error_code(asio::error::host_not_found)).message());
    }
    tcp::endpoint endpoint = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
    co_return ListenAt{endpoint, false};
  }

  // Opens the acceptor on worker 0's loop, bound and listening at `at`.
  Result<void> Bind(const std::string& address, ListenAt at) {
    auto fail = [&](const char* op, const boost::system::error_code& ec) {
      return Error("listen tcp " + address + ": " + op + ": " + ec.message());
    };
    boost::system::error_code ec;
    acceptor.emplace(workers[0]->io);
    acceptor->open(at.endpoint.protocol(), ec);
    if (ec && at.any_host) {  // no IPv6 here: listen on every IPv4 address instead
      at.endpoint = tcp::endpoint(tcp::v4(), at.endpoint.port());
      acceptor->open(at.endpoint.protocol(), ec);
    }
    if (ec) return fail("socket", ec);
    if (at.endpoint.protocol() == tcp::v6() && at.any_host)
      acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(at.endpoint, ec);
    if (ec) return fail("bind", ec);
    acceptor->listen(4096, ec);
    if (ec) return fail("listen", ec);
    port = acceptor->local_endpoint().port();
    return {};
  }

  // The worker for the next connection, and whether it must close one of its own for it: round
  // the workers with room in their share of the connection limit; when none has, the one whose
  // oldest incomplete connection has waited longest, unless that worker has yet to close one
  // for an earlier new connection (so that the descriptors open never pass the limit by more
  // than one per worker); none when every connection has delivered a complete request.
  std::pair<Worker*, bool> PickWorker(size_t& next) {
    for (size_t i = 0; i < workers.size(); ++i) {
      Worker& w = *workers[next++ % workers.size()];
      if (w.open.load(std::memory_order_relaxed) < w.max_open) return {&w, false};
    }
    Worker* oldest = nullptr;
    Clock::rep oldest_since = std::numeric_limits<Clock::rep>::max();
    for (auto& w : workers) {
      if (w->claims.load(std::memory_order_relaxed) > 0 ||
          w->evictable.load(std::memory_order_relaxed) == 0)
        continue;
      Clock::rep since = w->oldest_since.load(std::memory_order_relaxed);
      if (oldest == nullptr || since < oldest_since) oldest = w.get(), oldest_since = since;
    }
    if (oldest != nullptr) oldest->claims.fetch_add(1, std::memory_order_relaxed);
    return {oldest, oldest != nullptr};
  }

  // Accepts until the server closes, handing the connections round the workers. While no worker
  // can take one, new connections wait in the listen queue.
  asio::awaitable<void> Accept() {
    size_t next = 0;
    auto backoff = std::chrono::milliseconds(0);
    asio::steady_timer full(workers[0]->io);
    while (!closing) {
      auto [picked, evict] = PickWorker(next);
      if (picked == nullptr) {
        // Checked again soon: a connection that ends or goes back to waiting makes room.
        full.expires_after(std::chrono::milliseconds(2));
        co_await full.async_wait(kTuple);
        continue;
      }
      Worker& w = *picked;
      auto [aec, socket] = co_await acceptor->async_accept(w.io, kTuple);
      if (closing) break;
      if (aec) {
        // Out of descriptors, say: wait rather than spin, and serve again once it clears.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        log::Printf("http: accept error: %s; retrying in %lldms", aec.message().c_str(),
                    static_cast<long long>(backoff.count()));
        if (evict) w.claims.fetch_sub(1, std::memory_order_relaxed);
        full.expires_after(backoff);
        co_await full.async_wait(kTuple);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      {
        std::lock_guard lock(mu);
        ++live;
      }
      w.open.fetch_add(1, std::memory_order_relaxed);
      asio::co_spawn(w.io, Session(w, std::move(socket), evict), asio::detached);
    }
  }

  // The answer's head, in `head` (kept from request to request, so that its room stays). The
  // handler's fields first; then Content-Length, Content-Type, Date and Connection as needed.
  static void WriteHead(std::string& head, int status, const ResponseWriter& rw, size_t length,
                        bool keep_alive, bool http10) {
    using namespace std::string_view_literals;
    auto put = [&head](std::string_view part) { head.append(part.data(), part.size()); };
    char digits[24];
    auto number = [&digits](auto n) {
      return std::string_view(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
    };
    head.clear();
    put("HTTP/1.1 "sv);
    put(number(status));
    put(" "sv);
    put(httpstatus::ReasonPhrase(status));
    put("\r\n"sv);
    bool has_length = false, has_type = false, has_connection = false;
    for (const auto& [n, v] : rw.headers()) {
      put(n);
      put(": "sv);
      put(v);
      put("\r\n"sv);
      has_length = has_length || EqualsIgnoreCase(n, "Content-Length");
      has_type = has_type || EqualsIgnoreCase(n, "Content-Type");
      has_connection = has_connection || EqualsIgnoreCase(n, "Connection");
    }
    if (!has_length) {
      put("Content-Length: "sv);
      put(number(length));
      put("\r\n"sv);
    }
    if (length > 0 && !has_type) put("Content-Type: text/plain; charset=utf-8\r\n"sv);
    put("Date: "sv);
    put(DateHeader());
    put("\r\n"sv);
    if (!keep_alive && !has_connection) put("Connection: close\r\n"sv);
    if (keep_alive && http10) put("Connection: keep-alive\r\n"sv);
    put("\r\n"sv);
  }

  // Answers a request that is not served; the caller closes the connection, since what follows
  // on it cannot be told apart from the request. The body is the status line's text.
  asio::awaitable<void> Refuse(Worker& w, Connection& conn, std::string& head, Refusal refusal) {
    std::string body = std::to_string(refusal.status) + " " + httpstatus::ReasonPhrase(refusal.status);
    head = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    head += body;
    if (!refusal.detail.empty()) {
      head += ": ";
      head += refusal.detail;
    }
    WaitToWrite(w, conn);
    co_await asio::async_write(conn.socket, asio::buffer(head), kTuple);
  }

  // An answer waits for the client to take it, for at most the read timeout.
  void WaitToWrite(Worker& w, Connection& conn) {
    w.Delivered(conn, Phase::kWriting);
    conn.deadline = Clock::now() + limits.read_timeout;
  }

  // After a refusal of a body that may still be arriving: ends the sending side and drops what
  // the client still sends, until it closes or kLinger has passed, so that the close does not
  // reset the connection (which can lose the answer) while the client is still writing.
  asio::awaitable<void> Linger(Worker& w, Connection& conn) {
    constexpr Clock::duration kLinger = std::chrono::seconds(2);
    w.Delivered(conn, Phase::kLingering);
    conn.deadline = Clock::now() + std::min<Clock::duration>(kLinger, limits.read_timeout);
    boost::system::error_code ec;
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    while (!ec && !conn.timed_out && !conn.closed && !w.shutting_down) {
      conn.socket.read_some(asio::buffer(sink), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] = co_await conn.socket.async_wait(tcp::socket::wait_read, kTuple);
        ec = wec;
      }
    }
  }

  // Closes `c` for a limit or a stop, while its coroutine waits (or is the caller, with
  // `running`): what it waits for ends at once, and the memory of its read buffer goes now rather
  // than when the coroutine next runs. It then counts as complete, so that it is not picked
  // again.
  static void Close(Worker& w, Connection& c, bool running = false) {
    c.closed = true;
    ReleaseHead(w, c);
    if (!running && c.buffer != nullptr) {
      c.buffer->clear();
      c.buffer->shrink_to_fit();
    }
    w.Delivered(c, c.phase);
    boost::system::error_code ec;
    c.socket.close(ec);
  }

  // Counts `bytes` as what the incomplete head of `conn` holds. Past the worker's share of the
  // limit, closes the oldest connections holding part of a head until the rest fits; false when
  // that closed `conn` itself.
  static bool HoldHead(Worker& w, Connection& conn, size_t bytes) {
    w.head_bytes = w.head_bytes - conn.head_bytes + bytes;
    conn.head_bytes = bytes;
    while (w.head_bytes > w.max_head_bytes) {
      auto oldest = std::find_if(w.incomplete.begin(), w.incomplete.end(),
                                 [](const Connection* c) { return c->head_bytes > 0; });
      if (oldest == w.incomplete.end()) break;
      Connection* c = *oldest;
      Close(w, *c, c == &conn);
      if (c == &conn) return false;
    }
    return true;
  }

  static void ReleaseHead(Worker& w, Connection& conn) {
    w.head_bytes -= conn.head_bytes;
    conn.head_bytes = 0;
  }

  // Ends the waits that passed their deadlines (cancelling the socket's operation, again at each
  // turn until the connection's coroutine sees it), a few times per read timeout, until the worker
  // stops and its last connection has ended.
  asio::awaitable<void> Sweep(Worker& w) {
    asio::steady_timer timer(w.io);
    w.sweep = &timer;
    const Clock::duration period =
        std::min<Clock::duration>(std::chrono::seconds(1), limits.read_timeout / 4);
    while (!(w.shutting_down && w.incomplete.empty() && w.complete.empty())) {
      timer.expires_after(period);
      co_await timer.async_wait(kTuple);
      Clock::time_point now = Clock::now();
      for (std::list<Connection*>* list : {&w.incomplete, &w.complete}) {
        for (Connection* c : *list) {
          if (c->phase == Phase::kHandling || c->closed || now < c->deadline) continue;
          c->timed_out = true;
          boost::system::error_code ec;
          c->socket.cancel(ec);
        }
      }
    }
    w.sweep = nullptr;
  }

  // One connection on its worker. `evict`: the listener handed it over past the worker's share
  // of the connection limit, and the worker's oldest incomplete connection makes room for it.
  asio::awaitable<void> Session(Worker& w, tcp::socket socket, bool evict) {
    Connection conn(std::move(socket));
    conn.self = w.complete.insert(w.complete.end(), &conn);
    w.Waiting(conn, Clock::now());
    if (evict) {
      w.claims.fetch_sub(1, std::memory_order_relaxed);
      if (!w.incomplete.empty()) Close(w, *w.incomplete.front());
    }
    boost::system::error_code ec;
    conn.socket.set_option(tcp::no_delay(true), ec);
    conn.socket.non_blocking(true, ec);  // reads and writes that cannot go on at once say so
    try {
      co_await Serve(w, conn);
    } catch (const std::exception& e) {
      // A failure inside a library call (an allocation, say): this connection ends, and is
      // counted as ended, so that a stop does not wait for it.
      log::Printf("http: connection error: %s", e.what());
    }
    conn.buffer = nullptr;  // it was Serve's
    ReleaseHead(w, conn);
    (conn.incomplete ? w.incomplete : w.complete).erase(conn.self);
    w.Published();
    w.open.fetch_sub(1, std::memory_order_relaxed);
    if (w.shutting_down && w.incomplete.empty() && w.complete.empty() && w.sweep != nullptr)
      w.sweep->cancel();  // the sweep ends, and with it the loop's last work
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    conn.socket.close(ec);
    ConnectionEnded();
  }

  // Serves the connection's requests one after another, until it closes, fails, asks to close,
  // passes a deadline or the worker stops.
  asio::awaitable<void> Serve(Worker& w, Connection& conn) {
    beast::flat_buffer buffer;
    conn.buffer = &buffer;
    std::string head;  // the answer's head, kept from request to request so that its room stays
    // A new connection's first request is usually there by the time it is accepted.
    boost::system::error_code fec;
    buffer.reserve(kReadReserve);
    buffer.commit(conn.socket.read_some(buffer.prepare(kReadReserve), fec));
    while (!w.shutting_down) {
      if (buffer.size() == 0 && !co_await AwaitRequest(w, conn, buffer)) co_return;
      conn.phase = Phase::kHead;
      buffer.reserve(kReadReserve);
      Request req = TakeSpare(w);
      RequestParser parser(req);
      parser.header_limit(kMaxHead);
      parser.body_limit(boost::none);
      boost::system::error_code rec = co_await ReadRequest(w, conn, buffer, parser, true);
      if (conn.closed) co_return;
      if (conn.timed_out) {
        co_await Refuse(w, conn, head, {408, ""});
        co_return;
      }
      if (rec == bhttp::error::end_of_stream || rec == asio::error::eof ||
          rec == asio::error::connection_reset || rec == asio::error::operation_aborted)
        co_return;
      Refusal refusal = rec ? HeadError(rec, parser) : CheckHead(parser);
      if (refusal.status != 0) {
        co_await Refuse(w, conn, head, refusal);
        co_return;
      }
      if (!co_await Answer(w, conn, buffer, parser, req, head)) co_return;
      w.Waiting(conn, Clock::now());
    }
  }

  // Waits, with nothing of a request in the buffer, until the connection has bytes of one: after
  // the loop's ready work when the loop is busy and they are there by then, else as an idle
  // connection, holding no read buffer. A wake-up without bytes (the event of bytes already
  // read) waits again. False when the connection is to end.
  static asio::awaitable<bool> AwaitRequest(Worker& w, Connection& conn,
                                            beast::flat_buffer& buffer) {
    if (w.serving >= Worker::kBusyFrom && buffer.capacity() > 0 &&
        buffer.capacity() <= kReadReserve) {
      // A busy loop: by the end of the turn's ready work the next request is often there, and
      // a read then takes it without a wait (whose re-arming costs a system call of its own).
      co_await asio::post(w.io, kTuple);
      if (w.shutting_down || conn.closed) co_return false;
      boost::system::error_code aec;
      size_t n = conn.socket.read_some(buffer.prepare(buffer.capacity()), aec);
      if (!aec) buffer.commit(n);
      if (buffer.size() > 0) co_return true;
    }
    while (true) {
      // Only the usual size is kept: one grown by a large body goes.
      if (buffer.capacity() > 0 && buffer.capacity() <= kReadReserve &&
          w.spare_buffers.size() < Worker::kMaxSpareBuffers) {
        buffer.clear();
        w.spare_buffers.push_back(std::move(buffer));  // leaves `buffer` without storage
      }
      buffer.shrink_to_fit();  // an idle connection holds no read buffer
      if (w.shutting_down || conn.timed_out || conn.closed) co_return false;
      w.Park(conn);
      auto [wec] = co_await conn.socket.async_wait(tcp::socket::wait_read, kTuple);
      // Past its deadline an idle connection closes without an answer: one written now could
      // cross the client's next request, which would then take it as its own.
      if (wec || w.shutting_down || conn.timed_out || conn.closed) co_return false;
      if (!w.spare_buffers.empty()) {
        buffer = std::move(w.spare_buffers.back());
        w.spare_buffers.pop_back();
      }
      buffer.reserve(kReadReserve);
      boost::system::error_code rec;
      size_t n = conn.socket.read_some(buffer.prepare(kReadReserve), rec);
      if (!rec) {
        buffer.commit(n);
        co_return true;
      }
      if (rec != asio::error::would_block && rec != asio::error::try_again) co_return false;
    }
  }

  // Reads until the header (or the whole message) is parsed. A request usually arrives whole,
  // and is then read and parsed at once; the event loop waits only for what is not there yet,
  // until the connection's deadline: for a head the one fixed when it began waiting, for a body
  // the read timeout from each read. A head waited for holds only what it has, counted in the
  // worker's memory of incomplete heads. After an error, conn.timed_out or conn.closed say
  // whether a deadline or a limit ended the wait.
  asio::awaitable<boost::system::error_code> ReadRequest(Worker& w, Connection& conn,
                                                         beast::flat_buffer& buffer,
                                                         RequestParser& parser, bool header_only) {
    while (true) {
      boost::system::error_code ec;
      // A head is counted as it grows, a body is taken by the parser piece by piece.
      auto may_grow = [&](size_t capacity) { return !header_only || HoldHead(w, conn, capacity); };
      if (ParseWhatIsThere(conn.socket, buffer, parser, header_only, may_grow, ec)) {
        if (header_only) ReleaseHead(w, conn);
        co_return ec;
      }
      if (conn.timed_out || conn.closed || w.shutting_down) co_return asio::error::operation_aborted;
      w.Park(conn);
      if (header_only) {
        constexpr size_t kSlack = 1024;  // room for the next piece without a new allocation
        if (buffer.capacity() > buffer.size() + kSlack) buffer.shrink_to_fit();
        if (!HoldHead(w, conn, buffer.capacity())) co_return asio::error::operation_aborted;
      } else {
        conn.deadline = Clock::now() + limits.read_timeout;
      }
      auto [wec] = co_await conn.socket.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) co_return wec;
    }
  }

  // Lets the router answer a request whose head is read and checked, and writes the answer.
  // True when the connection may carry the next request.
  asio::awaitable<bool> Answer(Worker& w, Connection& conn, beast::flat_buffer& buffer,
                               RequestParser& parser, Request& req, std::string& head) {
    Serving serving(w.serving);
    // Complete once its body is read too (the body's reader waits among the incomplete ones).
    w.Delivered(conn, Phase::kHandling);
    BodyRead body_read{w, conn, buffer, parser, req, limits.max_body_bytes};
    req.read_body_ = [this, &b = body_read] { return ReadBody(b); };
    ResponseWriter rw;
    co_await router.Serve(rw, req);
    if (Refusal refusal = BodyRefusal(req.body_failure_); refusal.status != 0) {
      // Whatever the handler made of the failed read.
      co_await Refuse(w, conn, head, refusal);
      if (req.body_failure_ == BodyFailure::kTooLarge) co_await Linger(w, conn);
      co_return false;
    }

    bool keep_alive = parser.keep_alive() && !w.shutting_down &&
                      req.body_failure_ == BodyFailure::kNone && parser.is_done() &&
                      !rw.HasHeader("Connection");
    const std::string& body = rw.body();
    bool send_body = req.method != "HEAD";
    WriteHead(head, rw.status(), rw, body.size(), keep_alive, parser.version() == 10);
    std::array<asio::const_buffer, 2> out = {asio::buffer(head),
                                             asio::buffer(body.data(), send_body ? body.size() : 0)};
    // Written at once when the socket takes it all, as it nearly always does; the event loop
    // waits only for what is left.
    boost::system::error_code wec;
    size_t sent = conn.socket.write_some(out, wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {}, sent = 0;
    if (!wec && sent < asio::buffer_size(out)) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(out);
      rest.consume(sent);
      WaitToWrite(w, conn);
      auto [aec, wn] = co_await asio::async_write(conn.socket, rest, kTuple);
      (void)wn;
      wec = aec;
    }
    KeepSpare(w, std::move(req));
    co_return !wec && keep_alive && !conn.timed_out && !conn.closed;
  }

  // Reads the rest of the body for the handler, after a 100 Continue when the client waits for
  // one. A Content-Length over the limit fails at once, before any body byte is read; a chunked
  // body fails as soon as it passes the limit.
  asio::awaitable<Result<std::string>> ReadBody(BodyRead& b) {
    if (!b.parser.is_done()) {
      if (auto length = b.parser.content_length(); length && *length > b.max_body_bytes) {
        b.req.body_failure_ = BodyFailure::kTooLarge;
        co_return TooLarge(b.max_body_bytes);
      }
      b.parser.body_limit(b.max_body_bytes);  // Beast counts it down as the body arrives
      b.conn.phase = Phase::kBody;
      if (!b.continue_sent && EqualsIgnoreCase(b.req.Header("Expect"), "100-continue")) {
        b.continue_sent = true;
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        b.conn.deadline = Clock::now() + limits.read_timeout;
        co_await asio::async_write(b.conn.socket, asio::buffer(kContinue), kTuple);
      }
      boost::system::error_code bec = co_await ReadRequest(b.w, b.conn, b.buffer, b.parser, false);
      b.w.Delivered(b.conn, Phase::kHandling);
      if (bec == bhttp::error::body_limit) {
        b.req.body_failure_ = BodyFailure::kTooLarge;
        co_return TooLarge(b.max_body_bytes);
      }
      if (b.conn.timed_out && !b.conn.closed) {
        b.req.body_failure_ = BodyFailure::kTimedOut;
        co_return Error("http: the request body stalled for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           limits.read_timeout).count()) +
                        " s");
      }
      if (b.conn.closed) {
        b.req.body_failure_ = BodyFailure::kCut;
        co_return Error("http: request body cut off: the server stops or is at its connection limit");
      }
      if (bec) {
        b.req.body_failure_ = IsMalformed(bec) ? BodyFailure::kMalformed : BodyFailure::kCut;
        co_return Error("http: reading the request body failed: " + bec.message());
      }
    }
    co_return std::move(b.parser.body());
  }

  static Error TooLarge(std::uint64_t limit) {
    return Error("http: request body too large (over " + std::to_string(limit) + " bytes)");
  }

  // A served request kept for this one, or a new one.
  static Request TakeSpare(Worker& w) {
    if (w.spare_requests.empty()) return Request();
    Request req = std::move(w.spare_requests.back());
    w.spare_requests.pop_back();
    return req;
  }

  // Keeps a served request for the next one, unless enough are kept or it holds more room
  // than a usual request.
  static void KeepSpare(Worker& w, Request&& req) {
    if (w.spare_requests.size() >= Worker::kMaxSpareRequests) return;
    size_t room = req.method.capacity() + req.target.capacity() +
                  req.headers.capacity() * sizeof(req.headers[0]);
    for (const auto& [n, v] : req.headers) room += n.capacity() + v.capacity();
    if (room > Worker::kMaxSpareRequestRoom) return;
    req.read_body_ = nullptr;  // it refers to this request's reading
    req.body_failure_ = BodyFailure::kNone;
    w.spare_requests.push_back(std::move(req));
  }
};

Server::Server(Router router, unsigned workers, Limits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->limits = limits;
  if (workers == 0) workers = CpusAvailable();
  for (unsigned i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    raw->read_timeout = limits.read_timeout;
    // A worker's share of the memory of incomplete heads, less room for the one head it may be
    // copying into a larger buffer (the old one is freed only after the copy).
    size_t share = limits.max_incomplete_head_bytes / workers;
    raw->max_head_bytes = share > 2 * kMaxHead ? share - kMaxHead : std::max<size_t>(share / 2, 1);
    // Make the event loop's epoll instance now: made lazily, at the first connection, it would
    // fail (and throw) exactly when descriptors have run out.
    asio::steady_timer warm_up(raw->io);
    w->thread = std::thread([raw] {
      // Under load the log lines of one turn of the loop go out in one write, posted behind the
      // turn's ready work (every forward logs a line). With few requests in progress the post
      // would cost the loop another look for events, as much as the write it saves.
      log::HoldLines(
          [](void* worker) {
            auto* self = static_cast<Worker*>(worker);
            if (self->serving < Worker::kBusyFrom) return false;
            asio::post(self->io, &log::FlushHeld);
            return true;
          },
          raw);
      while (true) {
        try {
          raw->io.run();
          break;
        } catch (const std::exception& e) {
          // A failure inside Asio itself (not one of ours, which are error codes): report it and
          // keep the loop serving the other connections.
          log::Printf("http: event loop error: %s", e.what());
        }
      }
      log::HoldLines(nullptr, nullptr);  // what the loop left held is written now
    });
    impl_->workers.push_back(std::move(w));
  }
}

Server::~Server() {
  for (auto& w : impl_->workers) w->guard.reset();
  if (impl_->closing) {
    // After a shutdown each loop ends by itself once its work is done, so that another thread
    // still holding work of it (the database thread, releasing its last answered calls just
    // after posting their answers) is done with the loop before the loop goes. One still busy
    // after kDrain is stopped.
    constexpr auto kDrain = std::chrono::seconds(2);
    auto until = std::chrono::steady_clock::now() + kDrain;
    for (auto& w : impl_->workers) {
      while (!w->io.stopped() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  for (auto& w : impl_->workers) w->io.stop();
  for (auto& w : impl_->workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void Server::Serve(std::string address, std::function<void(const Error&)> on_fatal) {
  for (auto& w : impl_->workers) asio::co_spawn(w->io, impl_->Sweep(*w), asio::detached);
  asio::co_spawn(impl_->workers[0]->io, impl_->Listen(std::move(address), std::move(on_fatal)),
                 asio::detached);
}

Result<void> Server::Bind(std::string address) {
  Impl* impl = impl_.get();
  // A promise of our own rather than asio::use_future, whose handler g++ 12 takes for
  // uninitialised in the profiling build (-Werror=maybe-uninitialized stopped the release build).
  std::promise<Result<void>> promise;
  std::future<Result<void>> bound = promise.get_future();
  asio::co_spawn(
      impl->workers[0]->io,
      [impl, address = std::move(address)]() -> asio::awaitable<Result<void>> {
        Result<ListenAt> at = co_await impl->Resolve(address);
        if (!at) co_return at.error();
        Result<void> done = impl->Bind(address, *at);
        if (done) impl->ShareConnections();
        co_return done;
      },
      [&promise](std::exception_ptr e, Result<void> done) {
        if (e) promise.set_exception(e);
        else promise.set_value(std::move(done));
      });
  return bound.get();
}

void Server::Accept() {
  Impl* impl = impl_.get();
  for (auto& w : impl->workers) asio::co_spawn(w->io, impl->Sweep(*w), asio::detached);
  asio::co_spawn(
      impl->workers[0]->io,
      [impl]() -> asio::awaitable<void> {
        if (impl->acceptor && impl->acceptor->is_open()) co_await impl->Accept();
      },
      asio::detached);
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->closing = true;
  Impl* impl = impl_.get();
  asio::post(impl->workers[0]->io, [impl] {
    boost::system::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
  });
  for (auto& w : impl->workers) {
    Worker* raw = w.get();
    asio::post(raw->io, [raw] {
      raw->shutting_down = true;
      // Those that have not delivered a complete request close at once, and those whose
      // request is done but whose client does not take the answer, or that drop what follows a
      // refusal; the others finish their request.
      while (!raw->incomplete.empty()) Impl::Close(*raw, *raw->incomplete.front());
      std::vector<Connection*> done;
      for (Connection* c : raw->complete)
        if (c->phase == Phase::kWriting || c->phase == Phase::kLingering) done.push_back(c);
      for (Connection* c : done) Impl::Close(*raw, *c);
      if (raw->complete.empty() && raw->sweep != nullptr) raw->sweep->cancel();
    });
  }
  std::unique_lock lock(impl->mu);
  if (!impl->drained.wait_until(lock, deadline, [impl] { return impl->live == 0; }))
    return Error("context deadline exceeded");
  return {};
}

unsigned short Server::port() const { return impl_->port.load(); }

}  // namespace pelorin::http
