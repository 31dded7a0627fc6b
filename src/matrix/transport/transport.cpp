#include "matrix/transport/transport.h"

#include <algorithm>
#include <charconv>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"

namespace pelorin::matrix {
namespace {

constexpr std::string_view kTransactionTag = "pelorin";

constexpr std::string_view kUserAgentName = "User-Agent: ";
constexpr std::string_view kUserAgentHeader = "User-Agent: pelorin/" PELORIN_VERSION_TEXT;

// A transaction ID, "<tag>_<wall-clock ns>_<counter>" (the counter taken after its atomic
// increment), made without an allocation.
struct TransactionID {
  // The tag, two separators, a 64-bit and a 32-bit number with their signs.
  char text[kTransactionTag.size() + 2 + 20 + 11];
  size_t size = 0;
  std::string_view view() const { return {text, size}; }
};

TransactionID MakeTransactionID(MatrixClient& client) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int32_t n = client.txnCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  TransactionID id;
  char* end = id.text + sizeof id.text;
  char* at = std::copy(kTransactionTag.begin(), kTransactionTag.end(), id.text);
  *at++ = '_';
  at = std::to_chars(at, end, ns).ptr;
  *at++ = '_';
  at = std::to_chars(at, end, n).ptr;
  id.size = static_cast<size_t>(at - id.text);
  return id;
}

// The event ID of a send answer in the form homeservers write it, {"event_id":"..."} with
// nothing else and an ID of printable ASCII without escapes, read without building the JSON
// tree: such an answer decodes to exactly this text. Nothing for every other answer, which
// DecodeAnswer reads.
std::optional<std::string_view> PlainEventID(std::string_view body) {
  constexpr std::string_view kStart = R"({"event_id":")", kEnd = R"("})";
  if (body.size() < kStart.size() + kEnd.size() || !body.starts_with(kStart) || !body.ends_with(kEnd)) {
    return std::nullopt;
  }
  std::string_view id = body.substr(kStart.size(), body.size() - kStart.size() - kEnd.size());
  for (char c : id) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e || b == '"' || b == '\\') return std::nullopt;
  }
  return id;
}

// The retry_after_ms of a 429 answer's body, when it holds a whole number of milliseconds.
std::optional<std::chrono::milliseconds> RetryAfterMs(const std::string& body) {
  Result<json::Value> v = json::Parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* ms = v->find("retry_after_ms");
  if (ms == nullptr || ms->type() != json::Value::Type::kNumber) return std::nullopt;
  const std::string& digits = ms->text();
  if (digits.empty() || digits.size() > 12 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::stoll(digits));
}

// How long to wait before resend number `resend` of a post, or nothing when it must not be sent
// again: a 429 waits what the homeserver asks (retry_after_ms, else Retry-After), else backs
// off; 502, 503, 504 and failed exchanges back off. Every other answer is final.
std::optional<std::chrono::milliseconds> ResendWait(const httpclient::Outcome& outcome, int resend) {
  if (std::holds_alternative<httpclient::Failure>(outcome)) return BackOff(resend, Random());
  const httpclient::Response& r = std::get<httpclient::Response>(outcome);
  if (r.status == 429) {
    if (std::optional<std::chrono::milliseconds> ms = RetryAfterMs(r.body)) return ms;
    if (std::optional<std::chrono::milliseconds> after =
            RetryAfter(r.retry_after, std::chrono::system_clock::now())) {
      return after;
    }
    return BackOff(resend, Random());
  }
  if (r.status == 502 || r.status == 503 || r.status == 504) return BackOff(resend, Random());
  return std::nullopt;
}

// Sends the post again (the same request, transaction ID included, so the homeserver stores
// it once) while ResendWait allows and the wait ends within the budget counted from the first
// attempt. The last outcome is returned.
boost::asio::awaitable<httpclient::Outcome> performResending(MatrixClient& client,
                                                             httpclient::Request request,
                                                             std::string_view room) {
  const auto first = std::chrono::steady_clock::now();
  for (int resend = 1;; ++resend) {
    httpclient::Request attempt = request;
    httpclient::Outcome outcome = co_await client.http->Perform(std::move(attempt));
    std::optional<std::chrono::milliseconds> wait = ResendWait(outcome, resend);
    if (!wait) co_return outcome;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        client.retryBudget - (std::chrono::steady_clock::now() - first));
    // A refusal for the rate takes the next slot of the homeserver's pace, if that comes
    // within the budget (a post that gives up takes none).
    const auto* refused = std::get_if<httpclient::Response>(&outcome);
    if (refused != nullptr && refused->status == 429) {
      wait = client.pacer.Next(*wait, std::chrono::steady_clock::now(), Random(), left);
      if (!wait) co_return outcome;
    }
    if (*wait > left) co_return outcome;
    const auto* failure = std::get_if<httpclient::Failure>(&outcome);
    std::string cause = failure != nullptr
                            ? failure->text
                            : "HTTP " + std::to_string(std::get<httpclient::Response>(outcome).status);
    log::Printf("resending to room %s in %lld ms (%s)", log::EscapeControl(room).c_str(),
                static_cast<long long>(wait->count()), log::EscapeControl(cause).c_str());
    bool waited = co_await client.waits.Wait(*wait);
    if (!waited) co_return outcome;
  }
}

// Performs the post, and with a resend budget sends it again as performResending says. (Not a
// coroutine itself: without a budget the exchange is awaited directly.)
boost::asio::awaitable<httpclient::Outcome> performWithResends(MatrixClient& client,
                                                               httpclient::Request request,
                                                               std::string_view room) {
  if (client.retryBudget.count() <= 0) return client.http->Perform(std::move(request));
  return performResending(client, std::move(request), room);
}

}  // namespace

std::string Prepared::DecodedPath() const {
  std::string path(base_path);
  path += api;
  for (const Segment& s : segments) {
    path += '/';
    path += s.text;
  }
  return path;
}

Prepared Prepare(const MatrixClient& c, std::string_view method,
                 std::span<const Segment> segments, std::optional<std::string> body,
                 std::string_view api) {
  Prepared p;
  p.method = method;
  p.base_path = c.homeserver.path;
  p.api = api;
  p.segments = segments;
  p.request.method = method;
  std::string& url = p.request.url;
  size_t size = c.homeserver.origin.size() + c.homeserver.path.size() + api.size();
  for (const Segment& s : segments) size += 1 + 3 * s.text.size();  // a byte may take three
  url.reserve(size);
  url = c.homeserver.origin;
  url += c.homeserver.path;
  url += api;
  for (const Segment& s : segments) {
    url += '/';
    if (s.encode) {
      AppendEncodedSegment(url, s.text);
    } else {
      url += s.text;
    }
  }
  p.request.shared_headers = c.Headers(body.has_value(), &p.generation);
  p.request.body = std::move(body);
  return p;
}

Result<std::string> Interpret(const Prepared& p, httpclient::Outcome outcome) {
  if (auto* f = std::get_if<httpclient::Failure>(&outcome)) {
    std::string text = f->timed_out ? f->text + " (VOK_MATRIX_TIMEOUT_SECONDS)" : f->text;
    return Error::Wrap(f->body_started ? "failed to read response body" : "request error", text);
  }
  auto& r = std::get<httpclient::Response>(outcome);
  if (r.status >= 200 && r.status <= 299) return std::move(r.body);
  std::string errcode, message;
  if (Result<json::Value> v = json::Parse(r.body); v && v->is_object()) {
    if (const json::Value* e = v->find("errcode"); e != nullptr && e->is_string()) errcode = e->text();
    if (const json::Value* e = v->find("error"); e != nullptr && e->is_string()) message = e->text();
  }
  std::string text = "failed to " + std::string(p.method) + " " + p.DecodedPath() + ": ";
  if (!errcode.empty()) {
    text += errcode + " (HTTP " + std::to_string(r.status) + "): " + message;
  } else {
    text += std::to_string(r.status) + " " + r.status_text + "\n" + r.body;
  }
  int retryAfter = -1;
  if (r.status == 429) {
    std::optional<std::chrono::milliseconds> wait = RetryAfterMs(r.body);
    if (!wait) wait = RetryAfter(r.retry_after, std::chrono::system_clock::now());
    if (wait) retryAfter = static_cast<int>(std::min<int64_t>((wait->count() + 999) / 1000, int64_t{86400}));
  }
  return Error(std::move(text)).WithStatus(static_cast<int>(r.status), retryAfter);
}

Error Unmarshal(std::string_view cause) { return Error::Wrap("failed to unmarshal response body", cause); }

Result<json::Value> DecodeAnswer(const std::string& body, std::initializer_list<const char*> texts,
                                 const char* what) {
  Result<json::Value> v = json::Parse(body);
  if (!v) return Unmarshal(v.error().text());
  if (v->is_null()) return v;
  if (!v->is_object()) {
    return Unmarshal(std::string("json: cannot decode ") + json::TypeName(v->type()) + " into " + what);
  }
  for (const char* name : texts) {
    const json::Value* m = v->find(name);
    if (m != nullptr && !m->is_null() && !m->is_string()) {
      return Unmarshal(std::string("json: cannot decode ") + json::TypeName(m->type()) +
                       " into text member \"" + name + "\" of " + what);
    }
  }
  return v;
}

std::string ErrorCode(const std::string& body) {
  Result<json::Value> v = json::Parse(body);
  if (!v || !v->is_object()) return {};
  const json::Value* e = v->find("errcode");
  return e != nullptr && e->is_string() ? e->text() : std::string();
}

std::string TextMember(const json::Value& v, const char* name) {
  if (!v.is_object()) return {};
  const json::Value* m = v.find(name);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

std::string_view UserAgent() { return kUserAgentHeader.substr(kUserAgentName.size()); }

namespace {
// Replaces the token and its header lines; when `refreshed`, also the refresh token (if the
// answer named one) and the generation. All of it under one lock: a post that read the new
// header lines with the old generation would take an expiry of the new token for a stale one
// and send again with it instead of refreshing.
void InstallTokens(MatrixClient& client, std::string token, bool refreshed,
                   const std::string& refreshToken) {
  std::vector<std::string> lines;
  lines.emplace_back(kUserAgentHeader);
  if (!token.empty()) lines.push_back("Authorization: Bearer " + token);
  auto without = std::make_shared<const std::vector<std::string>>(lines);
  lines.emplace(lines.begin(), "Content-Type: application/json");
  auto with = std::make_shared<const std::vector<std::string>>(std::move(lines));
  std::lock_guard lock(client.tokenMu);
  client.accessToken = std::move(token);
  client.headersWithoutBody = std::move(without);
  client.headersWithBody = std::move(with);
  if (!refreshed) return;
  // A homeserver that keeps the refresh token names none in its answer.
  if (!refreshToken.empty()) client.refreshToken = refreshToken;
  ++client.tokenGeneration;
}
}  // namespace

void SetAccessToken(MatrixClient& client, std::string token) {
  InstallTokens(client, std::move(token), false, "");
}

void SetRefreshedTokens(MatrixClient& client, std::string accessToken,
                        const std::string& refreshToken) {
  InstallTokens(client, std::move(accessToken), true, refreshToken);
}

std::shared_ptr<const std::vector<std::string>> MatrixClient::Headers(bool withBody,
                                                                      uint64_t* generation) const {
  std::lock_guard lock(tokenMu);
  if (generation != nullptr) *generation = tokenGeneration;
  return withBody ? headersWithBody : headersWithoutBody;
}

bool UnknownToken(const httpclient::Outcome& outcome) {
  const auto* r = std::get_if<httpclient::Response>(&outcome);
  return r != nullptr && r->status == 401 && ErrorCode(r->body) == "M_UNKNOWN_TOKEN";
}

uint64_t MatrixClient::Generation() const {
  std::lock_guard lock(tokenMu);
  return tokenGeneration;
}

bool SoftLoggedOut(const httpclient::Outcome& outcome) {
  const auto* r = std::get_if<httpclient::Response>(&outcome);
  if (r == nullptr || r->status != 401) return false;
  Result<json::Value> v = json::Parse(r->body);
  if (!v || !v->is_object() || TextMember(*v, "errcode") != "M_UNKNOWN_TOKEN") return false;
  const json::Value* soft = v->find("soft_logout");
  return soft != nullptr && soft->type() == json::Value::Type::kBool && soft->boolean();
}

namespace {
const Segment kRefreshSegments[] = {{"refresh", false}};
}  // namespace

Prepared PrepareRefresh(const MatrixClient& c, std::string_view api,
                        const std::string& refreshToken) {
  std::string body = "{\"refresh_token\":";
  json::AppendString(body, refreshToken);
  body += '}';
  Prepared p = Prepare(c, "POST", kRefreshSegments, std::move(body), api);
  p.request.shared_headers = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"Content-Type: application/json", std::string(kUserAgentHeader)});
  return p;
}

Result<RefreshedTokens> ReadRefreshAnswer(const std::string& body) {
  Result<json::Value> answer = DecodeAnswer(body, {"access_token", "refresh_token"}, "the refresh answer");
  if (!answer) return answer.error();
  RefreshedTokens t{TextMember(*answer, "access_token"), TextMember(*answer, "refresh_token")};
  if (t.accessToken.empty()) return Unmarshal("the refresh answer names no access token");
  return t;
}

std::optional<httpclient::Outcome> BlockingCalls::Perform(httpclient::Client& http,
                                                         httpclient::Request request,
                                                         std::chrono::milliseconds timeout,
                                                         const StopWait& stop) {
  if (!loop_) loop_ = std::make_unique<boost::asio::io_context>(1);
  loop_->restart();  // a loop that ran out of work stays stopped until restarted
  // Shared with the exchange's coroutine, which a loop given up destroys without resuming.
  auto outcome = std::make_shared<std::optional<httpclient::Outcome>>();
  boost::asio::co_spawn(
      *loop_,
      [&http, outcome, r = std::move(request)]() mutable -> boost::asio::awaitable<void> {
        httpclient::Request named = std::move(r);
        outcome->emplace(co_await http.Perform(std::move(named)));
      },
      boost::asio::detached);
  constexpr auto kStopCheck = std::chrono::milliseconds(50);
  // The client ends the exchange at its own deadline; this one, a second later, only backs it up.
  const auto until = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(1);
  while (!*outcome) {
    if (stop && stop(std::chrono::milliseconds(0))) {
      loop_.reset();
      return std::nullopt;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until || loop_->stopped()) {
      loop_.reset();
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      return httpclient::Failure{
          "no answer from the homeserver within " + std::to_string(seconds) + " s", false};
    }
    loop_->run_one_for(std::min<std::chrono::steady_clock::duration>(until - now, kStopCheck));
  }
  return std::move(*outcome);
}

namespace {

// POSTs {} to the call's segments (v3, r0 where the homeserver does not know v3); an answer that
// the access token expired refreshes the session (as a post does) and the call is made again
// once.
boost::asio::awaitable<Result<void>> PostEmpty(std::shared_ptr<MatrixClient> client,
                                               std::span<const Segment> segments) {
  bool refreshed = false;
  for (std::string_view api : {kClientV3, kClientR0}) {
    Prepared p = Prepare(*client, "POST", segments, std::string("{}"), api);
    httpclient::Outcome outcome = co_await client->http->Perform(std::move(p.request));
    const bool expired = SoftLoggedOut(outcome);
    if (!refreshed && (expired || UnknownToken(outcome)) &&
        co_await RefreshSession(client, p.generation, expired)) {
      refreshed = true;
      p = Prepare(*client, "POST", segments, std::string("{}"), api);
      outcome = co_await client->http->Perform(std::move(p.request));
    }
    const auto* r = std::get_if<httpclient::Response>(&outcome);
    const bool unrecognized = r != nullptr && ErrorCode(r->body) == "M_UNRECOGNIZED";
    Result<std::string> body = Interpret(p, std::move(outcome));
    if (body) co_return Result<void>{};
    if (!unrecognized || api == kClientR0) co_return body.error();
  }
  co_return Error("unreachable");
}

}  // namespace

boost::asio::awaitable<Result<void>> JoinRoom(std::shared_ptr<MatrixClient> client,
                                              std::string roomID) {
  const Segment segments[] = {{"join", false}, {roomID}};
  co_return co_await PostEmpty(std::move(client), segments);
}

boost::asio::awaitable<Result<void>> LeaveRoom(std::shared_ptr<MatrixClient> client,
                                               std::string roomID) {
  const Segment segments[] = {{"rooms", false}, {roomID}, {"leave", false}};
  co_return co_await PostEmpty(std::move(client), segments);
}

namespace {

// A 403 M_FORBIDDEN answer to a post: the bot is not in the room (or may not post there).
bool Forbidden(const httpclient::Outcome& outcome) {
  const auto* r = std::get_if<httpclient::Response>(&outcome);
  return r != nullptr && r->status == 403 && ErrorCode(r->body) == "M_FORBIDDEN";
}

}  // namespace

namespace {

// The refresh exchange for `refreshToken`: v3, then v1 where the homeserver answers M_UNRECOGNIZED.
boost::asio::awaitable<Result<RefreshedTokens>> ExchangeRefresh(
    std::shared_ptr<MatrixClient> client, std::string refreshToken) {
  Result<RefreshedTokens> tokens = Error("no refresh was made");
  for (std::string_view api : {kClientV3, kClientV1}) {
    Prepared p = PrepareRefresh(*client, api, refreshToken);
    httpclient::Outcome outcome = co_await client->http->Perform(std::move(p.request));
    const auto* r = std::get_if<httpclient::Response>(&outcome);
    const bool unrecognized = r != nullptr && ErrorCode(r->body) == "M_UNRECOGNIZED";
    Result<std::string> body = Interpret(p, std::move(outcome));
    if (body) co_return ReadRefreshAnswer(*body);
    tokens = body.error();
    if (!unrecognized) break;
  }
  log::Printf("refreshing the matrix access token failed: %s",
              log::EscapeControl(tokens.error().text()).c_str());
  co_return tokens;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TakeKept(MatrixClient& client, const KeptTokens& kept) {
  log::Print("took the matrix access token kept since by another start or replica");
  SetRefreshedTokens(client, kept.accessToken, kept.refreshToken);
}

void KeepFailed(const Error& e) {
  log::Printf("keeping the refreshed matrix tokens failed: %s",
              log::EscapeControl(e.text()).c_str());
}

// The refresh with kept tokens that replicas share (RefreshSession's second paragraph), made by
// the coroutine that holds the process's refresh; `accessToken` and `refreshToken` are the
// client's.
boost::asio::awaitable<bool> RefreshKept(std::shared_ptr<MatrixClient> client,
                                         std::string accessToken, std::string refreshToken,
                                         bool mayStart) {
  KeptTokenStore& store = *client->kept;
  const int64_t claimMs = std::chrono::duration_cast<std::chrono::milliseconds>(client->timeout).count();
  // A claim holds for the timeout; waiting for one, then for a refresh of one's own, stays
  // within twice that.
  const auto until = std::chrono::steady_clock::now() + 2 * client->timeout + std::chrono::seconds(1);
  // A pair this start refreshed whose claim was taken over meanwhile: kept only if the store
  // still holds the tokens it replaced (else whoever took over refreshed after it, which ended it).
  std::optional<KeptTokens> pending;
  for (;;) {
    Result<std::optional<KeptTokens>> read = co_await store.Read();
    if (pending && (!read || !*read)) {  // the store cannot tell: the pair is the latest known
      SetRefreshedTokens(*client, pending->accessToken, pending->refreshToken);
      co_return true;
    }
    if (!read || !*read) {
      // The store cannot answer, or keeps another session: refreshed alone, kept as it comes.
      if (!read) {
        log::Printf("reading the kept matrix tokens failed: %s",
                    log::EscapeControl(read.error().text()).c_str());
      }
      if (!mayStart || refreshToken.empty()) co_return false;
      Result<RefreshedTokens> tokens = co_await ExchangeRefresh(client, refreshToken);
      if (!tokens) co_return false;
      KeptTokens next;
      next.accessToken = tokens->accessToken;
      next.refreshToken = tokens->refreshToken.empty() ? refreshToken : tokens->refreshToken;
      if (Result<void> saved = co_await store.Save(next); !saved) KeepFailed(saved.error());
      SetRefreshedTokens(*client, tokens->accessToken, tokens->refreshToken);
      co_return true;
    }
    KeptTokens kept = std::move(**read);
    const int64_t now = NowMs();
    const bool claimed = !kept.claimedBy.empty() && kept.claimedBy != client->claimant &&
                         now - kept.claimedAtMs < claimMs && kept.claimedAtMs - now < claimMs;
    if (claimed) {  // another replica refreshes: its pair comes soon
      if (std::chrono::steady_clock::now() >= until) {
        log::Print("refreshing the matrix access token failed: another replica's refresh did not "
                   "end in time");
        co_return false;
      }
      boost::asio::steady_timer turn(co_await boost::asio::this_coro::executor,
                                     std::chrono::milliseconds(20));
      co_await turn.async_wait(boost::asio::use_awaitable);
      continue;
    }
    if (!kept.accessToken.empty() && kept.accessToken != accessToken) {
      TakeKept(*client, kept);
      co_return true;
    }
    if (pending) {
      Result<std::optional<std::string>> swapped = co_await store.Swap(kept.stored, *pending);
      if (swapped && !*swapped) continue;
      if (!swapped) KeepFailed(swapped.error());
      SetRefreshedTokens(*client, pending->accessToken, pending->refreshToken);
      co_return true;
    }
    const std::string used = kept.refreshToken.empty() ? refreshToken : kept.refreshToken;
    if (!mayStart || used.empty()) co_return false;
    // The claim: the kept tokens as read, marked as this start's refresh.
    KeptTokens claim = kept;
    claim.claimedBy = client->claimant;
    claim.claimedAtMs = now;
    Result<std::optional<std::string>> won = co_await store.Swap(kept.stored, claim);
    if (!won) {
      log::Printf("claiming the kept matrix tokens failed: %s",
                  log::EscapeControl(won.error().text()).c_str());
      co_return false;
    }
    if (!*won) continue;  // another start wrote meanwhile: read what it wrote
    claim.stored = std::move(**won);
    Result<RefreshedTokens> tokens = co_await ExchangeRefresh(client, used);
    if (tokens) {
      KeptTokens next;
      next.accessToken = tokens->accessToken;
      next.refreshToken = tokens->refreshToken.empty() ? used : tokens->refreshToken;
      Result<std::optional<std::string>> swapped = co_await store.Swap(claim.stored, next);
      if (swapped && !*swapped) {  // the claim was taken over, or a start wrote the record
        pending = std::move(next);
        mayStart = false;
        continue;
      }
      if (!swapped) KeepFailed(swapped.error());
      SetRefreshedTokens(*client, tokens->accessToken, tokens->refreshToken);
      co_return true;
    }
    // Refused or failed: the claim goes, and the kept tokens are read once more, as another
    // replica may have refreshed meanwhile (the homeserver then refuses the used refresh token).
    KeptTokens released = kept;
    released.claimedBy.clear();
    released.claimedAtMs = 0;
    (void)co_await store.Swap(claim.stored, released);
    mayStart = false;
  }
}

}  // namespace

// Refreshes the session after a post that carried the tokens of `generation` was answered that
// its access token expired. One refresh runs at a time in the process: a post that finds one
// under way waits for it (20 ms timer turns on its own loop, up to the deadline), and a post
// whose tokens are already refreshed only sends again. True when there are newer tokens to send
// with.
boost::asio::awaitable<bool> RefreshSession(std::shared_ptr<MatrixClient> client,
                                            uint64_t generation, bool mayStart) {
  const auto until = std::chrono::steady_clock::now() + client->timeout + std::chrono::seconds(1);
  std::string refreshToken, accessToken;
  for (;;) {
    {
      std::lock_guard lock(client->tokenMu);
      if (client->tokenGeneration != generation) co_return true;
      if (client->refreshToken.empty() && !client->kept) co_return false;
      if (!client->refreshing) {
        if (!mayStart && !client->kept) co_return false;
        client->refreshing = true;
        refreshToken = client->refreshToken;
        accessToken = client->accessToken;
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= until) co_return false;
    boost::asio::steady_timer turn(co_await boost::asio::this_coro::executor,
                                   std::chrono::milliseconds(20));
    co_await turn.async_wait(boost::asio::use_awaitable);
  }
  bool refreshed = false;
  if (client->kept) {
    refreshed = co_await RefreshKept(client, std::move(accessToken), refreshToken, mayStart);
  } else if (Result<RefreshedTokens> tokens = co_await ExchangeRefresh(client, refreshToken)) {
    SetRefreshedTokens(*client, tokens->accessToken, tokens->refreshToken);
    refreshed = true;
  }
  std::lock_guard lock(client->tokenMu);
  client->refreshing = false;
  co_return refreshed;
}

boost::asio::awaitable<Result<SendResult>> Transport::SendEvent(std::string roomID,
                                                             std::string_view eventType,
                                                             std::string content,
                                                             std::string transactionID) {
  std::shared_ptr<MatrixClient> client = client_;  // the client outlives the exchange
  // eventType is one of the writer's literals. A caller's transaction ID is encoded like any
  // segment; one made here keeps every byte.
  TransactionID made;
  if (transactionID.empty()) made = MakeTransactionID(*client);
  const Segment txn = transactionID.empty() ? Segment{made.view(), false} : Segment{transactionID};
  const Segment segments[] = {{"rooms", false}, {roomID}, {"send", false}, {eventType}, txn};
  // The content is kept for a send again (after a refresh, after a join) and the first send
  // takes a copy of it: a copy of the whole request cost an allocation more (the URL) per post.
  // A request made again takes the client's current tokens.
  Prepared p = Prepare(*client, "PUT", segments, content);
  httpclient::Outcome outcome = co_await performWithResends(*client, std::move(p.request), roomID);
  // An expired token is refreshed; one that a refresh replaced while this post was under way
  // (the homeserver then no longer knows it) only needs the new one, and so does one the
  // homeserver ended for a refresh whose answer is still on its way: that post waits for it.
  const bool expired = SoftLoggedOut(outcome);
  if ((expired || UnknownToken(outcome)) && co_await RefreshSession(client, p.generation, expired)) {
    // The same event with the new token, once.
    p = Prepare(*client, "PUT", segments, content);
    outcome = co_await performWithResends(*client, std::move(p.request), roomID);
  }
  if (Forbidden(outcome)) {
    // Not a member: one join, then the same event (same transaction ID) once more.
    Result<void> joined = co_await JoinRoom(client, roomID);
    if (joined) {
      p = Prepare(*client, "PUT", segments, std::move(content));
      outcome = co_await performWithResends(*client, std::move(p.request), roomID);
      const auto* r = std::get_if<httpclient::Response>(&outcome);
      std::string result = r != nullptr ? "HTTP " + std::to_string(r->status) : "the exchange failed";
      log::Printf("room %s: posting was refused (M_FORBIDDEN); joined it and sent again: %s",
                  log::EscapeControl(roomID).c_str(), result.c_str());
    } else {
      log::Printf("room %s: posting was refused (M_FORBIDDEN) and joining it failed: %s",
                  log::EscapeControl(roomID).c_str(),
                  log::EscapeControl(joined.error().text()).c_str());
    }
  }
  Result<std::string> body = Interpret(p, std::move(outcome));
  if (!body) co_return body.error();
  if (std::optional<std::string_view> id = PlainEventID(*body)) co_return SendResult{std::string(*id)};
  Result<json::Value> answer = DecodeAnswer(*body, {"event_id"}, "the send answer");
  if (!answer) co_return answer.error();
  // The forwarder files the event ID whenever no error comes, so an answer that names no event
  // at all must not pass as a success.
  if (answer->is_null()) co_return Unmarshal("the answer is null and names no event");
  co_return SendResult{TextMember(*answer, "event_id")};
}

boost::asio::awaitable<Result<std::optional<std::string>>> Transport::GetInRoom(
    const std::string& roomID, std::span<const Segment> segments) {
  std::shared_ptr<MatrixClient> client = client_;  // the client outlives the exchange
  Prepared p = Prepare(*client, "GET", segments, std::nullopt, kClientV3);
  httpclient::Outcome outcome = co_await performWithResends(*client, std::move(p.request), roomID);
  const bool expired = SoftLoggedOut(outcome);
  if ((expired || UnknownToken(outcome)) && co_await RefreshSession(client, p.generation, expired)) {
    p = Prepare(*client, "GET", segments, std::nullopt, kClientV3);
    outcome = co_await performWithResends(*client, std::move(p.request), roomID);
  }
  if (Forbidden(outcome)) {
    // Not a member: one join, then the same question once more; a join that fails answers
    // the question's refusal, as a post's does.
    Result<void> joined = co_await JoinRoom(client, roomID);
    if (joined) {
      p = Prepare(*client, "GET", segments, std::nullopt, kClientV3);
      outcome = co_await performWithResends(*client, std::move(p.request), roomID);
      const auto* r = std::get_if<httpclient::Response>(&outcome);
      std::string result = r != nullptr ? "HTTP " + std::to_string(r->status) : "the exchange failed";
      log::Printf("room %s: reading its state was refused (M_FORBIDDEN); joined it and read again: %s",
                  log::EscapeControl(roomID).c_str(), result.c_str());
    } else {
      log::Printf("room %s: reading its state was refused (M_FORBIDDEN) and joining it failed: %s",
                  log::EscapeControl(roomID).c_str(),
                  log::EscapeControl(joined.error().text()).c_str());
    }
  }
  if (const auto* r = std::get_if<httpclient::Response>(&outcome);
      r != nullptr && r->status == 404 && ErrorCode(r->body) == "M_NOT_FOUND") {
    co_return std::optional<std::string>();
  }
  Result<std::string> body = Interpret(p, std::move(outcome));
  if (!body) co_return body.error();
  co_return std::optional<std::string>(std::move(*body));
}

boost::asio::awaitable<Result<std::optional<std::string>>> Transport::RoomState(
    std::string roomID, std::string_view eventType) {
  const Segment segments[] = {{"rooms", false}, {roomID}, {"state", false}, {eventType}};
  co_return co_await GetInRoom(roomID, segments);
}

boost::asio::awaitable<Result<std::vector<std::string>>> Transport::JoinedMembers(
    std::string roomID) {
  const Segment segments[] = {{"rooms", false}, {roomID}, {"joined_members", false}};
  Result<std::optional<std::string>> body = co_await GetInRoom(roomID, segments);
  if (!body) co_return body.error();
  if (!*body) co_return Error("the room's members: the homeserver knows no such room");
  Result<json::Value> answer = json::Parse(**body);
  const json::Value* joined =
      answer && answer->is_object() ? answer->find("joined") : nullptr;
  if (joined == nullptr || !joined->is_object()) {
    co_return Unmarshal("the joined_members answer holds no \"joined\" object");
  }
  std::vector<std::string> users;
  users.reserve(joined->members().size());
  for (const auto& [user, profile] : joined->members()) users.push_back(user);
  co_return users;
}

}  // namespace pelorin::matrix
