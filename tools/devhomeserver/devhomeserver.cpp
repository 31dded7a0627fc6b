// A development homeserver: a small stand-in for the parts of the Matrix client-server API that
// pelorin and its tests use, answering as Synapse 1.67 does, for trying pelorin out and for its
// tests. It keeps everything in memory and runs on one event-loop thread. Paths are served under
// r0 and v3 (refresh under v1 only, relations under v1, cross-signing upload under v3):
//
//   GET  /_matrix/client/versions, GET/POST login     password login (identifier m.id.user);
//        a given device_id is that device again; "refresh_token": true gets refresh_token and
//        expires_in_ms when `--token-lifetime-ms N` is set (an expired token: 401
//        M_UNKNOWN_TOKEN with soft_logout); 403 M_FORBIDDEN if wrong
//   POST v1/refresh                                   new access and refresh token (/v3/refresh:
//                                                     400 M_UNRECOGNIZED unless --v3-refresh)
//   GET  account/whoami                               {"user_id","device_id"} of the token
//   POST logout, logout/all                           ends the device (tokens, keys, messages);
//                                                     an expired token may log out
//   GET  devices, PUT devices/{id}, DELETE devices/{id} (behind password user-interactive auth)
//   GET/PUT user/{id}/account_data/{type}             in /sync's account_data when changed
//   PUT  rooms/{room}/send/{type}/{txn}               stores the event, returns event_id
//   POST createRoom, join/{idOrAlias}, rooms/{room}/{join,leave,invite,kick}
//   PUT/GET rooms/{room}/state/{type}[/{key}], GET rooms/{room}/{messages,event/{id},state}
//   GET  rooms/{room}/{members,joined_members}, joined_rooms
//   POST rooms/{room}/{receipt/...,read_markers}, PUT rooms/{room}/typing/{user}: taken only
//   GET  v1/rooms/{room}/relations/{event}[/{rel_type}[/{type}]], GET directory/room/{alias}
//   GET  sync (filter, since, timeout, full_state), POST/GET user/{id}/filter[/{id}]; a sync
//        with nothing new waits up to its timeout (300 s at most) and answers at the first change
//   POST keys/upload, keys/query, keys/claim, keys/signatures/upload, GET keys/changes
//   POST v3 keys/device_signing/upload (behind password user-interactive auth)
//   PUT  sendToDevice/{type}/{txn}
// Every other request needs "Authorization: Bearer <token>" (401 M_MISSING_TOKEN /
// M_UNKNOWN_TOKEN otherwise); `--access-token T` makes T valid from the start, without a login.
// A send with a transaction ID already seen from the same device answers the first event's ID and
// stores nothing (before any rate limit, as real homeservers do), also after a new login with
// that device ID. Sends are refused with 413 M_TOO_LARGE when the event would pass 65,536 bytes
// (`--max-event-bytes N`, 0: no limit); an m.replace edit must name an earlier event of the same
// sender in the room and, unless encrypted, carry m.new_content (400 otherwise); a thread cannot
// start from an event with a relation, nor a user react twice with one key. Rooms made with
// createRoom check membership (a send by a user who has not joined: 403 M_FORBIDDEN "User … not
// in room …"); any other room ID takes posts from anyone, and the poster counts as joined.
// With `--rate-per-second R`, each user's sends are limited by a token bucket holding `--burst N`
// (default 10) that refills R per second; a send finding it empty gets 429 M_LIMIT_EXCEEDED with
// retry_after_ms (the time until the next token) and stores nothing. `--login-rate-per-second R`
// limits each account's password logins alike, right or wrong (`--login-burst N`, default 3;
// Synapse's default is 0.17 per second, burst 3). Test control, without authentication:
//   GET  /_dev/requests   every request received (method, target, headers, body, connection)
//   GET  /_dev/events     events per room, in order (sender, state_key of state events, the
//                         content as sent); an edited event lists its edits' IDs in
//                         "edits" and the text members of the latest edit's m.new_content as
//                         "current"
//   GET  /_dev/stats      connections (all, and those that carried API requests), requests,
//                         logins, logouts, rate-limited sends, in-flight maximum
//   POST /_dev/script     {"method","path" (prefix of the target),"status","body","content_type",
//                          "headers" (object of header texts, e.g. {"Retry-After":"2"}),
//                          "delay_ms","times" (-1: always),"action": "respond"|"reset"|"garbage"|
//                          "truncate"} — the first matching rule answers instead of the API
//   POST /_dev/reset      forgets requests, events, rooms, rules and rate-limit state
//   POST /_dev/users      {"user": localpart, "password"?, "device_id"?} makes the user if new
//                         (a full "@localpart:server" makes a user of another server, who
//                         acts here as if federated)
//                         and logs a device in (a new one unless named):
//                         {"user_id","access_token","device_id"}
//   POST /_dev/config     {"token_lifetime_ms"?, "v3_refresh"?, "login_rate_per_second"?,
//                         "login_burst"?} changes those options
//   POST /_dev/expire     {"user"?} expires the access tokens that have a lifetime (of that
//                         user) now, as time would
// This file serves connections, routes and answers the control endpoints; accounts.cpp (logins,
// tokens, devices), rooms.cpp (rooms, events, /sync), keys.cpp (encryption keys, to-device
// messages) and signing.cpp (signed JSON) hold the API.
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
#include <string>
#include <vector>

#include "homeserver.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using pelorin::json::AppendString;

namespace devhs {

Answer MatrixError(unsigned status, const char* code, const std::string& text) {
  return {status, Dump(Obj({{"errcode", Str(code)}, {"error", Str(text)}}))};
}

Answer Json(const Value& v) { return {200, Dump(v)}; }

std::string LocalPart(const std::string& user_id) {
  if (user_id.empty() || user_id[0] != '@') return user_id;
  return user_id.substr(1, user_id.find(':') - 1);
}

long NowMs() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

void Notify(State& s) {
  for (asio::steady_timer* t : s.waiters) t->cancel();
}

std::optional<Answer> TakeToken(std::map<std::string, Bucket>& buckets, const std::string& key,
                                double rate, double burst) {
  if (rate <= 0) return std::nullopt;
  auto now = Clock::now();
  auto [it, fresh] = buckets.try_emplace(key, Bucket{burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(burst, b.tokens + elapsed * rate);
    b.at = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  auto wait_ms = static_cast<long>(std::ceil((1 - b.tokens) / rate * 1000));
  return Answer{429, "{\"errcode\":\"M_LIMIT_EXCEEDED\",\"error\":\"Too Many Requests\","
                     "\"retry_after_ms\":" + std::to_string(wait_ms) + "}"};
}

void NoteDeviceChange(State& s, const std::string& user) { s.device_changes.emplace_back(++s.pos, user); }

bool Route::Is(std::string_view m, std::initializer_list<std::string_view> pattern) const {
  if (method != m || p.size() != pattern.size()) return false;
  size_t i = 0;
  for (std::string_view want : pattern) {
    if (want != "*" && p[i] != want) return false;
    ++i;
  }
  return true;
}

}  // namespace devhs

namespace {

using namespace devhs;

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

}  // namespace

namespace devhs {

// The decoded value of a query parameter ('+' is a space there), or "".
std::string Query(const Request& req, std::string_view name, bool* present) {
  std::string_view target = req.target();
  size_t q = target.find('?');
  if (present != nullptr) *present = false;
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      if (present != nullptr) *present = true;
      std::string value(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      std::replace(value.begin(), value.end(), '+', ' ');
      return PercentDecode(value);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return "";
}

}  // namespace devhs

namespace {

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
    for (const auto& [room, r] : s.rooms) {
      const std::vector<Event>& events = r.events;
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
        out += ",\"sender\":";
        AppendString(out, events[i].sender);
        if (events[i].state_key) {
          out += ",\"state_key\":";
          AppendString(out, *events[i].state_key);
        }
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
    s.aliases.clear();
    s.rules.clear();
    s.buckets.clear();
    s.login_buckets.clear();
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
  if (path == "/_dev/users" && req.method() == http::verb::post) {
    auto doc = pelorin::json::Parse(req.body());
    std::string name = doc ? Text(*doc, "user") : "";
    // A full user ID names a user of another server (as if federated): "@ops:elsewhere".
    std::string server = "localhost";
    if (size_t colon = name.find(':'); !name.empty() && name[0] == '@' && colon != std::string::npos) {
      server = name.substr(colon + 1);
      name = name.substr(1, colon - 1);
    }
    if (name.empty() || server.empty() || name.find_first_of(":@") != std::string::npos)
      return MatrixError(400, "M_INVALID_USERNAME", "user must be a localpart or @localpart:server");
    std::string password = Text(*doc, "password");
    User& u = AddUser(s, name, password.empty() ? name + "-password" : password, server);
    Value login = NewLogin(s, u.id, Text(*doc, "device_id"), false);
    return Json(Obj({{"user_id", Str(u.id)},
                     {"access_token", *Member(login, "access_token")},
                     {"device_id", *Member(login, "device_id")}}));
  }
  if (path == "/_dev/config" && req.method() == http::verb::post) {
    auto doc = pelorin::json::Parse(req.body());
    if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "config must be an object");
    if (const auto* v = doc->find("token_lifetime_ms")) s.opt.token_lifetime_ms = std::atol(v->text().c_str());
    if (const auto* v = doc->find("v3_refresh")) s.opt.v3_refresh = v->boolean();
    if (const auto* v = doc->find("login_rate_per_second"))
      s.opt.login_rate_per_second = std::atof(v->text().c_str());
    if (const auto* v = doc->find("login_burst")) s.opt.login_burst = std::atof(v->text().c_str());
    return {200, "{}"};
  }
  if (path == "/_dev/expire" && req.method() == http::verb::post) {
    auto doc = pelorin::json::Parse(req.body());
    std::string user = doc ? Text(*doc, "user") : "";
    for (auto& [token, session] : s.tokens)
      if (session.expires && (user.empty() || session.user == user)) session.expires = Clock::now();
    return {200, "{}"};
  }
  return MatrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
}

Answer Api(State& s, const http::request<http::string_body>& req, std::string_view path) {
  std::vector<std::string> seg = Segments(path);
  if (seg.size() == 3 && seg[0] == "_matrix" && seg[1] == "client" && seg[2] == "versions" &&
      req.method() == http::verb::get) {
    Value versions = Arr();
    for (const char* v : {"r0.0.1", "r0.1.0", "r0.2.0", "r0.3.0", "r0.4.0", "r0.5.0", "r0.6.0",
                          "r0.6.1", "v1.1", "v1.2", "v1.3"})
      versions.items().push_back(Str(v));
    return Json(Obj({{"versions", versions}, {"unstable_features", Obj()}}));
  }
  if (seg.size() < 4 || seg[0] != "_matrix" || seg[1] != "client" ||
      (seg[2] != "r0" && seg[2] != "v3" && seg[2] != "v1"))
    return MatrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
  Route r{seg[2], std::vector<std::string>(seg.begin() + 3, seg.end()), std::string(req.method_string())};
  if (std::optional<Answer> a = Accounts(s, req, r)) return *a;
  bool logout = r.method == "POST" && !r.p.empty() && r.p[0] == "logout";
  std::variant<Caller, Answer> who = Authenticate(s, req, logout);
  if (auto* refused = std::get_if<Answer>(&who)) return *refused;
  const Caller& caller = std::get<Caller>(who);
  if (std::optional<Answer> a = AccountsAuthed(s, req, r, caller)) return *a;
  if (std::optional<Answer> a = Rooms(s, req, r, caller)) return *a;
  if (std::optional<Answer> a = Keys(s, req, r, caller)) return *a;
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
  Answer a = Api(s, req, path);
  if (a.status == 200 && req.method() != http::verb::get) Notify(s);
  return a;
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
    while (a.poll) {  // a long poll: look again after each change, answer at the deadline at last
      asio::steady_timer wait(co_await asio::this_coro::executor);
      wait.expires_at(a.deadline);
      s.waiters.insert(&wait);
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      s.waiters.erase(&wait);
      if (std::optional<Answer> ready = a.poll(Clock::now() >= a.deadline)) a = std::move(*ready);
    }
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
               "                             [--max-event-bytes N] [--token-lifetime-ms N]\n"
               "                             [--v3-refresh] [--login-rate-per-second R [--login-burst N]]\n"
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
    if (a == "--v3-refresh") { s.opt.v3_refresh = true; continue; }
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
    else if (a == "--token-lifetime-ms") s.opt.token_lifetime_ms = std::atol(v->c_str());
    else if (a == "--login-rate-per-second") s.opt.login_rate_per_second = std::atof(v->c_str());
    else if (a == "--login-burst") s.opt.login_burst = std::atof(v->c_str());
    else return Usage();
  }
  User& bot = AddUser(s, s.opt.user, s.opt.password);
  if (!s.opt.access_token.empty()) {
    std::string device = "DEVICE_" + s.opt.access_token;
    bot.devices[device].id = device;
    s.tokens[s.opt.access_token] = {bot.id, device, "", std::nullopt};
  }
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
