// A development homeserver: a small stand-in for the parts of the Matrix client-server API
// (r0 paths) that pelorin uses, for trying pelorin out and for its tests. It keeps everything in
// memory and runs on one event-loop thread.
//
//   POST /_matrix/client/r0/login                       password login, 403 M_FORBIDDEN if wrong
//   GET  /_matrix/client/r0/account/whoami              {"user_id","device_id"} of the token
//   PUT  /_matrix/client/r0/rooms/{room}/send/{type}/{txn}   stores the event, returns event_id
//   POST /_matrix/client/r0/logout                      invalidates the access token
// Every other request needs "Authorization: Bearer <token>" (401 M_MISSING_TOKEN /
// M_UNKNOWN_TOKEN otherwise); `--access-token T` makes T valid from the start, without a login.
// A send with a transaction ID already seen from the same token answers the first event's ID and
// stores nothing (before any rate limit, as real homeservers do). Sends are refused with 413
// M_TOO_LARGE when the event would pass 65,536 bytes (`--max-event-bytes N`, 0: no limit); an
// m.replace edit must name an earlier event of the same sender in the room (400 otherwise).
// With `--rate-per-second R`, each user's sends are limited by a token bucket holding `--burst N`
// (default 10) that refills R per second; a send finding it empty gets 429 M_LIMIT_EXCEEDED with
// retry_after_ms (the time until the next token) and stores nothing. Test control, without
// authentication:
//   GET  /_dev/requests   every request received (method, target, headers, body, connection)
//   GET  /_dev/events     events per room, in order; an edited event lists its edits' IDs in
//                         "edits" and the text members of the latest edit's m.new_content as
//                         "current"
//   GET  /_dev/stats      connections (all, and those that carried API requests), requests,
//                         logins, logouts, rate-limited sends, in-flight maximum
//   POST /_dev/script     {"method","path" (prefix of the target),"status","body","content_type",
//                          "headers" (object of header texts, e.g. {"Retry-After":"2"}),
//                          "delay_ms","times" (-1: always),"action": "respond"|"reset"|"garbage"|
//                          "truncate"} — the first matching rule answers instead of the API
//   POST /_dev/reset      forgets requests, events, rules and rate-limit state
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using pelorin::json::AppendString;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string user = "pelorin";
  std::string password = "pelorin-dev-password";
  std::string cert, key;
  bool quiet = false;
  long post_delay_ms = 0;
  long random_delay_ms = 0;  // posts wait a random 0..N ms
  int fail_percent = 0;      // posts answered 500 M_UNKNOWN this often
  double rate_per_second = 0;  // 0: sends are not rate-limited
  double burst = 10;
  std::string access_token;  // valid from the start when not empty
  size_t max_event_bytes = 65536;  // what a Matrix event may hold at most; 0: no limit
};

// One user's message allowance: `tokens` as of `at`.
struct Bucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point at;
};

struct Recorded {
  long conn;
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Event {
  std::string event_id, type, content, sender, txn;
  std::vector<std::string> edits;  // IDs of the m.replace events naming this one, in order
  std::string current;             // the latest edit's m.new_content, when edited
};

struct Rule {
  std::string method, path, body, content_type = "application/json", action = "respond";
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned status = 200;
  long delay_ms = 0;
  long times = -1;
};

struct State {
  Options opt;
  long connections = 0, api_connections = 0, requests = 0, logins = 0, logouts = 0, in_flight = 0, max_in_flight = 0;
  long rate_limited = 0;
  long next_token = 0, next_event = 0;
  std::map<std::string, std::string> tokens;  // token -> user ID
  std::vector<Recorded> recorded;
  std::map<std::string, std::vector<Event>> rooms;
  std::map<std::string, std::string> txns;  // token + txn -> event ID
  std::map<std::string, Bucket> buckets;    // user ID -> message allowance
  std::vector<Rule> rules;
  std::mt19937 random{12345};  // fixed seed: runs are repeatable
};

struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  long delay_ms = 0;
  std::string action = "respond";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 &&
        hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(PercentDecode(path.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

Answer MatrixError(unsigned status, const char* code, const char* text) {
  std::string body = "{\"errcode\":";
  AppendString(body, code);
  body += ",\"error\":";
  AppendString(body, text);
  body += "}";
  return {status, body};
}

std::string Text(const pelorin::json::Value& v, const char* name) {
  const pelorin::json::Value* m = v.is_object() ? v.find(name) : nullptr;
  return m != nullptr && m->is_string() ? m->text() : "";
}

// The string members of an object as a JSON object (what the /_dev listing shows of an edit).
std::string StringMembers(const pelorin::json::Value& v) {
  std::string out = "{";
  for (const auto& [name, value] : v.members()) {
    if (!value.is_string()) continue;
    if (out.size() > 1) out += ',';
    AppendString(out, name);
    out += ':';
    AppendString(out, value.text());
  }
  return out + "}";
}

// The size of the event as the homeserver would store it: the content in its envelope.
size_t EventSize(const Event& e, const std::string& room) {
  std::string envelope = "{\"type\":";
  AppendString(envelope, e.type);
  envelope += ",\"room_id\":";
  AppendString(envelope, room);
  envelope += ",\"sender\":";
  AppendString(envelope, e.sender);
  envelope += ",\"event_id\":";
  AppendString(envelope, e.event_id);
  envelope += ",\"origin_server_ts\":1700000000000,\"unsigned\":{\"transaction_id\":";
  AppendString(envelope, e.txn);
  envelope += "},\"content\":}";
  return envelope.size() + e.content.size();
}

// Takes one token from the user's bucket, or answers 429 with the time until the next token.
std::optional<Answer> RateLimit(State& s, const std::string& user) {
  if (s.opt.rate_per_second <= 0) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = s.buckets.try_emplace(user, Bucket{s.opt.burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(s.opt.burst, b.tokens + elapsed * s.opt.rate_per_second);
    b.at = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  ++s.rate_limited;
  auto wait_ms = static_cast<long>(std::ceil((1 - b.tokens) / s.opt.rate_per_second * 1000));
  return Answer{429, "{\"errcode\":\"M_LIMIT_EXCEEDED\",\"error\":\"Too Many Requests\",\"retry_after_ms\":" +
                         std::to_string(wait_ms) + "}"};
}

void Show(const State& s, const std::string& room, const Event& e) {
  if (s.opt.quiet) return;
  auto doc = pelorin::json::Parse(e.content);
  std::string out = "[" + room + "] " + e.type + " " + e.event_id + " from " + e.sender + "\n";
  if (doc && doc->is_object()) {
    if (e.type == "m.reaction") {
      const auto* rel = doc->find("m.relates_to");
      if (rel != nullptr) out += "    reacts " + Text(*rel, "key") + " to " + Text(*rel, "event_id") + "\n";
    } else if (const auto* edit = doc->find("m.relates_to");
               edit != nullptr && Text(*edit, "rel_type") == "m.replace") {
      out += "    edits " + Text(*edit, "event_id") + "\n";
      if (const auto* nc = doc->find("m.new_content"); nc != nullptr) {
        out += "    text: " + Text(*nc, "body") + "\n";
        if (std::string html = Text(*nc, "formatted_body"); !html.empty()) out += "    html: " + html + "\n";
      }
    } else {
      out += "    text: " + Text(*doc, "body") + "\n";
      if (std::string html = Text(*doc, "formatted_body"); !html.empty()) out += "    html: " + html + "\n";
      if (const auto* rel = doc->find("m.relates_to"); rel != nullptr)
        out += "    in reply to " + Text(*rel, "event_id") + "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

Answer Control(State& s, const http::request<http::string_body>& req, std::string_view path) {
  if (path == "/_dev/requests") {
    std::string out = "[";
    for (size_t i = 0; i < s.recorded.size(); ++i) {
      const Recorded& r = s.recorded[i];
      if (i) out += ",";
      out += "{\"conn\":" + std::to_string(r.conn) + ",\"method\":";
      AppendString(out, r.method);
      out += ",\"target\":";
      AppendString(out, r.target);
      out += ",\"headers\":[";
      for (size_t k = 0; k < r.headers.size(); ++k) {
        if (k) out += ",";
        out += "[";
        AppendString(out, r.headers[k].first);
        out += ",";
        AppendString(out, r.headers[k].second);
        out += "]";
      }
      out += "],\"body\":";
      AppendString(out, r.body);
      out += "}";
    }
    return {200, out + "]"};
  }
  if (path == "/_dev/events") {
    std::string out = "{";
    bool first = true;
    for (const auto& [room, events] : s.rooms) {
      if (!first) out += ",";
      first = false;
      AppendString(out, room);
      out += ":[";
      for (size_t i = 0; i < events.size(); ++i) {
        if (i) out += ",";
        out += "{\"event_id\":";
        AppendString(out, events[i].event_id);
        out += ",\"type\":";
        AppendString(out, events[i].type);
        out += ",\"txn\":";
        AppendString(out, events[i].txn);
        out += ",\"content\":" + events[i].content;
        if (!events[i].edits.empty()) {
          out += ",\"edits\":[";
          for (size_t k = 0; k < events[i].edits.size(); ++k) {
            if (k) out += ",";
            AppendString(out, events[i].edits[k]);
          }
          out += "],\"current\":" + events[i].current;
        }
        out += "}";
      }
      out += "]";
    }
    return {200, out + "}"};
  }
  if (path == "/_dev/stats") {
    return {200, "{\"connections\":" + std::to_string(s.connections) +
                     ",\"api_connections\":" + std::to_string(s.api_connections) +
                     ",\"requests\":" + std::to_string(s.requests) +
                     ",\"logins\":" + std::to_string(s.logins) +
                     ",\"logouts\":" + std::to_string(s.logouts) +
                     ",\"rate_limited\":" + std::to_string(s.rate_limited) +
                     ",\"active_tokens\":" + std::to_string(s.tokens.size()) +
                     ",\"in_flight\":" + std::to_string(s.in_flight - 1) +
                     ",\"max_in_flight\":" + std::to_string(s.max_in_flight) + "}"};
  }
  if (path == "/_dev/reset") {
    s.recorded.clear();
    s.rooms.clear();
    s.rules.clear();
    s.buckets.clear();
    s.requests = 0;
    s.rate_limited = 0;
    s.max_in_flight = 0;
    return {200, "{}"};
  }
  if (path == "/_dev/script") {
    auto doc = pelorin::json::Parse(req.body());
    if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "rule must be an object");
    Rule r;
    r.method = Text(*doc, "method");
    r.path = Text(*doc, "path");
    r.body = Text(*doc, "body");
    if (const auto* v = doc->find("content_type"); v && v->is_string()) r.content_type = v->text();
    if (const auto* v = doc->find("action"); v && v->is_string()) r.action = v->text();
    if (const auto* v = doc->find("headers"); v && v->is_object()) {
      for (const auto& [name, value] : v->members())
        if (value.is_string()) r.headers.emplace_back(name, value.text());
    }
    if (const auto* v = doc->find("status"); v) r.status = static_cast<unsigned>(std::atoi(v->text().c_str()));
    if (const auto* v = doc->find("delay_ms"); v) r.delay_ms = std::atol(v->text().c_str());
    if (const auto* v = doc->find("times"); v) r.times = std::atol(v->text().c_str());
    s.rules.push_back(r);
    return {200, "{}"};
  }
  return MatrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
}

Answer Api(State& s, const http::request<http::string_body>& req, std::string_view path) {
  std::vector<std::string> seg = Segments(path);
  std::string method(req.method_string());
  if (seg.size() < 4 || seg[0] != "_matrix" || seg[1] != "client" || seg[2] != "r0")
    return MatrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
  if (seg.size() == 4 && seg[3] == "login" && method == "POST") {
    auto doc = pelorin::json::Parse(req.body());
    if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
    const auto* id = doc->find("identifier");
    std::string user = id ? Text(*id, "user") : "";
    if (Text(*doc, "type") != "m.login.password" || !id || Text(*id, "type") != "m.id.user" ||
        (user != s.opt.user && user != "@" + s.opt.user + ":localhost") ||
        Text(*doc, "password") != s.opt.password)
      return MatrixError(403, "M_FORBIDDEN", "Invalid username or password");
    ++s.logins;
    std::string token = "syt_dev_" + std::to_string(++s.next_token);
    std::string device = "DEVICE" + std::to_string(s.next_token);
    std::string uid = "@" + s.opt.user + ":localhost";
    s.tokens[token] = uid;
    return {200, "{\"user_id\":\"" + uid + "\",\"access_token\":\"" + token +
                     "\",\"home_server\":\"localhost\",\"device_id\":\"" + device + "\"}"};
  }
  auto auth = req.find(http::field::authorization);
  if (auth == req.end()) return MatrixError(401, "M_MISSING_TOKEN", "Missing access token");
  std::string_view value = auth->value();
  if (value.rfind("Bearer ", 0) != 0 || !s.tokens.count(std::string(value.substr(7))))
    return MatrixError(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");
  std::string token(value.substr(7));
  if (seg.size() == 4 && seg[3] == "logout" && method == "POST") {
    s.tokens.erase(token);
    ++s.logouts;
    return {200, "{}"};
  }
  if (seg.size() == 5 && seg[3] == "account" && seg[4] == "whoami" && method == "GET") {
    std::string out = "{\"user_id\":";
    AppendString(out, s.tokens[token]);
    out += ",\"device_id\":";
    AppendString(out, "DEVICE_" + token);
    return {200, out + "}"};
  }
  if (seg.size() == 8 && seg[3] == "rooms" && seg[5] == "send" && method == "PUT") {
    auto doc = pelorin::json::Parse(req.body());
    if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
    long delay = s.opt.post_delay_ms;
    if (s.opt.random_delay_ms > 0)
      delay += std::uniform_int_distribution<long>(0, s.opt.random_delay_ms)(s.random);
    if (s.opt.fail_percent > 0 && std::uniform_int_distribution<int>(1, 100)(s.random) <= s.opt.fail_percent) {
      Answer failed = MatrixError(500, "M_UNKNOWN", "injected failure");
      failed.delay_ms = delay;
      return failed;
    }
    const std::string& sender = s.tokens[token];
    const std::string txn_key = token + "\n" + seg[7];
    if (auto known = s.txns.find(txn_key); known != s.txns.end())
      return {200, "{\"event_id\":\"" + known->second + "\"}", "application/json", delay};
    Event e{"$ev" + std::to_string(s.next_event + 1) + "_dev", seg[6], req.body(), sender, seg[7], {}, {}};
    if (s.opt.max_event_bytes > 0 && EventSize(e, seg[4]) > s.opt.max_event_bytes) return MatrixError(413, "M_TOO_LARGE", "event too large");
    if (std::optional<Answer> limited = RateLimit(s, sender)) return *limited;
    if (const auto* rel = doc->find("m.relates_to"); rel != nullptr && Text(*rel, "rel_type") == "m.replace") {
      Event* replaced = nullptr;
      if (auto room = s.rooms.find(seg[4]); room != s.rooms.end()) {
        for (Event& earlier : room->second)
          if (earlier.event_id == Text(*rel, "event_id")) replaced = &earlier;
      }
      const auto* nc = doc->find("m.new_content");
      if (replaced == nullptr) return MatrixError(400, "M_UNKNOWN", "Can't find the event being edited");
      if (replaced->sender != sender) return MatrixError(400, "M_FORBIDDEN", "Can't edit another user's event");
      if (nc == nullptr || !nc->is_object()) return MatrixError(400, "M_BAD_JSON", "An edit needs m.new_content");
      replaced->edits.push_back(e.event_id);
      replaced->current = StringMembers(*nc);
    }
    ++s.next_event;
    s.txns[txn_key] = e.event_id;
    s.rooms[seg[4]].push_back(e);
    Show(s, seg[4], e);
    return {200, "{\"event_id\":\"" + e.event_id + "\"}", "application/json", delay};
  }
  return MatrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
}

Answer Handle(State& s, const http::request<http::string_body>& req, long conn, bool& api_seen) {
  std::string target(req.target());
  std::string_view path(target);
  path = path.substr(0, path.find('?'));
  if (path.rfind("/_dev/", 0) == 0) return Control(s, req, path);
  ++s.requests;
  if (!api_seen) {
    api_seen = true;
    ++s.api_connections;
  }
  Recorded rec{conn, std::string(req.method_string()), target, req.body(), {}};
  for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  s.recorded.push_back(std::move(rec));
  for (auto it = s.rules.begin(); it != s.rules.end(); ++it) {
    if ((it->method.empty() || it->method == req.method_string()) && target.rfind(it->path, 0) == 0) {
      Answer a{it->status, it->body, it->content_type, it->delay_ms, it->action, it->headers};
      if (it->times > 0 && --it->times == 0) s.rules.erase(it);
      if (a.action == "respond" && a.status == 200 && a.body.empty()) {
        Answer real = Api(s, req, path);  // a delay only
        real.delay_ms = a.delay_ms;
        return real;
      }
      return a;
    }
  }
  return Api(s, req, path);
}

template <class Stream>
asio::awaitable<void> Serve(State& s, Stream& stream, tcp::socket& raw, long conn) {
  beast::flat_buffer buffer;
  bool api_seen = false;  // whether this connection carried an API request
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    buffer.reserve(64 * 1024);
    beast::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto req = parser.release();
    ++s.in_flight;
    s.max_in_flight = std::max(s.max_in_flight, s.in_flight);
    Answer a = Handle(s, req, conn, api_seen);
    if (a.delay_ms > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(a.delay_ms));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    --s.in_flight;
    if (a.action == "reset") {
      raw.set_option(asio::socket_base::linger(true, 0), ec);
      raw.close(ec);
      co_return;
    }
    if (a.action == "garbage") {
      std::string junk = "this is not HTTP\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(junk), asio::redirect_error(asio::use_awaitable, ec));
      raw.close(ec);
      co_return;
    }
    if (a.action == "truncate") {
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " OK\r\nContent-Type: " + a.content_type +
                         "\r\nContent-Length: 1000\r\n\r\n" + a.body;
      co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      raw.close(ec);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::server, "pelorin-devhomeserver");
    res.set(http::field::content_type, a.content_type);
    for (const auto& [name, value] : a.headers) res.set(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(a.body);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> Session(State& s, tcp::socket socket, asio::ssl::context* tls) {
  long conn = ++s.connections;
  socket.set_option(tcp::no_delay(true));
  if (tls == nullptr) {
    co_await Serve(s, socket, socket, conn);
  } else {
    asio::ssl::stream<tcp::socket&> stream(socket, *tls);
    beast::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await Serve(s, stream, socket, conn);
  }
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> Listen(State& s, tcp::acceptor& acceptor, asio::ssl::context* tls) {
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), Session(s, std::move(socket), tls), asio::detached);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: pelorin-devhomeserver [--host H] [--port P] [--user U] [--password P]\n"
               "                             [--tls-cert FILE --tls-key FILE] [--post-delay-ms N]\n"
               "                             [--random-delay-ms N] [--fail-percent P]\n"
               "                             [--rate-per-second R [--burst N]] [--access-token T]\n"
               "                             [--max-event-bytes N]\n"
               "                             [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--quiet") { s.opt.quiet = true; continue; }
    if (a == "-h" || a == "--help") return Usage() - 2;
    if (!(v = next())) return Usage();
    if (a == "--host") s.opt.host = *v;
    else if (a == "--port") s.opt.port = static_cast<unsigned short>(std::atoi(v->c_str()));
    else if (a == "--user") s.opt.user = *v;
    else if (a == "--password") s.opt.password = *v;
    else if (a == "--tls-cert") s.opt.cert = *v;
    else if (a == "--tls-key") s.opt.key = *v;
    else if (a == "--post-delay-ms") s.opt.post_delay_ms = std::atol(v->c_str());
    else if (a == "--random-delay-ms") s.opt.random_delay_ms = std::atol(v->c_str());
    else if (a == "--fail-percent") s.opt.fail_percent = std::atoi(v->c_str());
    else if (a == "--rate-per-second") s.opt.rate_per_second = std::atof(v->c_str());
    else if (a == "--burst") s.opt.burst = std::atof(v->c_str());
    else if (a == "--access-token") s.opt.access_token = *v;
    else if (a == "--max-event-bytes") s.opt.max_event_bytes = std::strtoul(v->c_str(), nullptr, 10);
    else return Usage();
  }
  if (!s.opt.access_token.empty()) s.tokens[s.opt.access_token] = "@" + s.opt.user + ":localhost";
  try {
    asio::io_context io(1);
    std::optional<asio::ssl::context> tls;
    if (!s.opt.cert.empty()) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(s.opt.cert);
      tls->use_private_key_file(s.opt.key, asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address(s.opt.host), s.opt.port);
    tcp::acceptor acceptor(io, ep);
    acceptor.listen(4096);
    std::printf("devhomeserver listening on %s://%s:%u\n", tls ? "https" : "http", s.opt.host.c_str(),
                acceptor.local_endpoint().port());
    std::fflush(stdout);
    asio::co_spawn(io, Listen(s, acceptor, tls ? &*tls : nullptr), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devhomeserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
