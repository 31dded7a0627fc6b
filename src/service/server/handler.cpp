#include "service/server/handler.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "net/http/query.h"
#include "base/log/log.h"
#include "service/server/server.h"
#include "base/textio/ascii.h"
#include "base/textio/write.h"

namespace pelorin::server {
namespace {

// Equal texts in time that depends only on the length of `secret`.
bool ConstantTimeEquals(std::string_view given, std::string_view secret) {
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) {
    unsigned char g = given.empty() ? 0 : static_cast<unsigned char>(given[i % given.size()]);
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
  }
  return diff == 0;
}

std::optional<std::string> DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

using Mac = std::array<unsigned char, 32>;

// The HMAC-SHA256 of the parts one after the other, keyed by `key`; nothing if OpenSSL fails.
std::optional<Mac> HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // shared, never freed
  if (hmac == nullptr) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac),
                                                                 &EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                           key.size(), params) != 1) {
    return std::nullopt;
  }
  for (std::string_view part : parts) {
    if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()),
                       part.size()) != 1) {
      return std::nullopt;
    }
  }
  Mac mac;
  size_t size = 0;
  if (EVP_MAC_final(ctx.get(), mac.data(), &size, mac.size()) != 1 || size != mac.size()) {
    return std::nullopt;
  }
  return mac;
}

// A signature as Grafana sends it: 64 hex digits, either case.
std::optional<Mac> DecodeHexMac(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Mac mac;
  if (hex.size() != 2 * mac.size()) return std::nullopt;
  for (size_t i = 0; i < mac.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    mac[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return mac;
}

// Unix seconds as plain decimal digits.
std::optional<int64_t> ParseUnixSeconds(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The answer to a body that could not be read (the connection engine writes it; the status
// decides how the route counts the request).
int BodyFailureStatus(http::BodyFailure failure) {
  switch (failure) {
    case http::BodyFailure::kTooLarge: return 413;
    case http::BodyFailure::kTimedOut: return 408;
    case http::BodyFailure::kMalformed: return 400;
    case http::BodyFailure::kNone:
    case http::BodyFailure::kCut: break;
  }
  return 500;
}

// An answer with its reason as a one-line plain-text body.
ForwardOutcome Refused(Error e, int status) {
  std::string line = e.text().substr(0, e.text().find('\n'));
  return ForwardOutcome{status, std::move(e), std::move(line) + "\n"};
}

// A post that failed, answered by what caused it: a homeserver's 429 (after the resends) as 503
// with its Retry-After, another 4xx as 502 (it will not succeed by sending it again), anything
// else (5xx, a failed exchange, the table) as 500, each with its reason.
ForwardOutcome PostFailure(http::ResponseWriter& w, Error e) {
  if (e.status() == 429) {
    if (e.retryAfterSeconds() >= 0) w.SetHeader("Retry-After", std::to_string(e.retryAfterSeconds()));
    return Refused(std::move(e), 503);
  }
  if (e.status() >= 400 && e.status() <= 499) return Refused(std::move(e), 502);
  return Refused(std::move(e), 500);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

boost::asio::awaitable<Result<std::string>> getRequestBodyAsBytes(http::Request& r) {
  return r.ReadBody();
}

void logPayload(const http::Request& r, const std::string& body) {
  log::Printf("%s request received at URL: %s", log::EscapeControl(r.method).c_str(),
              log::EscapeControl(r.target).c_str());
  static std::mutex* out_lock = new std::mutex;  // never freed
  std::string dump = body;
  dump += '\n';
  std::lock_guard lock(*out_lock);
  textio::WriteAll(STDOUT_FILENO, dump);
}

Result<std::string> getRoomIDFromURL(const http::Request& r) {
  std::optional<std::string> room = http::FirstQueryValue(r.RawQuery(), "roomId");
  if (!room || room->empty()) return Error("url param 'roomId' is missing");
  return std::move(*room);
}

bool CarriesWebhookSecret(const http::Request& r, const std::string& secret) {
  std::string_view auth = r.Header("Authorization");
  std::string given;
  if (textio::StartsWithIgnoreCase(auth, "Basic ")) {
    std::optional<std::string> decoded = DecodeBase64(auth.substr(6));
    if (!decoded) return false;
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    given = decoded->substr(colon + 1);
  } else if (textio::StartsWithIgnoreCase(auth, "Bearer ")) {
    given = std::string(auth.substr(7));
  } else {
    return false;
  }
  return ConstantTimeEquals(given, secret);
}

bool CarriesWebhookSignature(const http::Request& r, std::string_view body,
                             const cfg::AppSettings& settings, int64_t now) {
  std::string_view timestamp;
  if (!settings.WebhookHmacTimestampHeader.empty()) {
    timestamp = r.Header(settings.WebhookHmacTimestampHeader);
    std::optional<int64_t> t = ParseUnixSeconds(timestamp);
    if (!t || *t < now - kMaxSignatureAge || *t > now + kMaxSignatureAge) return false;
  }
  std::optional<Mac> want =
      timestamp.empty() ? HmacSha256(settings.WebhookHmacSecret, {body})
                        : HmacSha256(settings.WebhookHmacSecret, {timestamp, ":", body});
  if (!want) return false;
  auto matches = [&want](std::string_view header) {
    std::optional<Mac> given = DecodeHexMac(header);
    return given && CRYPTO_memcmp(given->data(), want->data(), want->size()) == 0;
  };
  if (!settings.WebhookHmacHeader.empty()) return matches(r.Header(settings.WebhookHmacHeader));
  bool current = matches(r.Header("X-Grafana-Alerting-Signature"));
  bool earlier = matches(r.Header("X-Grafana-Alert-Signature"));
  return current || earlier;
}

boost::asio::awaitable<ForwardOutcome> Server::handleGrafanaAlert(http::ResponseWriter& w,
                                                                  http::Request& r) {
  auto failed = [](Error e, int status = 500) { return ForwardOutcome{status, std::move(e)}; };
  auto unauthorized = [&w, &failed] {
    w.SetHeader("WWW-Authenticate", "Basic realm=\"pelorin\"");
    return failed(Error("unauthorized request"), 401);
  };
  if (!appSettings.WebhookSecret.empty() && !CarriesWebhookSecret(r, appSettings.WebhookSecret)) {
    co_return unauthorized();
  }
  Result<std::string> body = co_await getRequestBodyAsBytes(r);
  if (!body) co_return failed(body.error(), BodyFailureStatus(r.body_failure()));
  if (!appSettings.WebhookHmacSecret.empty() &&
      !CarriesWebhookSignature(r, *body, appSettings, UnixNow())) {
    co_return unauthorized();
  }
  if (appSettings.LogPayload) logPayload(r, *body);
  Result<std::string> room = getRoomIDFromURL(r);
  // The format is told from the body's outline, without a tree: at once when the body cannot
  // hold the key a format looks for (nor an escape that could spell it), else from a check of
  // the whole text; a later format of the list asking for another key outlines it again. A body
  // not checked is checked by its decoding's walk, and again when that fails, so that an error
  // of the JSON text is answered before any other, as when the text is checked first. Bodies
  // with a room alias to look up, or without a room, are checked first. (The check's walk of the
  // bench's legacy body costs some 4,250 instructions under callgrind, the quick outline 850.)
  const bool quick = room && !((*room)[0] == '#' && rooms);
  bool checked = false;
  std::string_view key = formats.empty() ? std::string_view() : formats.front()->RecognitionKey();
  auto outline = [&](std::string_view k) -> Result<json::Outline> {
    if (quick) {
      if (std::optional<json::Outline> o = json::QuickOutline(*body, k)) return *o;
    }
    checked = true;
    return json::Check(*body, k);
  };
  Result<json::Outline> doc = outline(key);
  if (!doc) co_return failed(room ? doc.error() : room.error());
  const relay::Format* format = nullptr;
  for (const std::unique_ptr<relay::Format>& f : formats) {
    if (!f->RecognitionKey().empty() && f->RecognitionKey() != key) {
      key = f->RecognitionKey();
      doc = outline(key);
      if (!doc) co_return failed(room ? doc.error() : room.error());
    }
    if (f->Recognises(*doc)) {
      format = f.get();
      break;
    }
  }
  if (format == nullptr) co_return failed(room ? Error("no payload format reads this body") : room.error());
  const bool plainly = format->AnswersPlainly();
  if (!room) co_return plainly ? Refused(room.error(), 400) : failed(room.error());
  if ((*room)[0] == '#' && rooms) {
    // A room alias: the room it names is the one posted into and the one the table keys by.
    // An alias the directory does not know is the sender's mistake (400, or 500 for the legacy
    // format as for its other bad input); a lookup that failed is answered as a failed post.
    const bool wellFormed = room->find(':') != std::string::npos && room->find(':') > 1;
    Result<std::optional<std::string>> id{std::optional<std::string>()};
    if (wellFormed) {
      std::string alias = *room;  // a named argument (g++ 12 and temporaries in a co_await)
      id = co_await rooms->Resolve(std::move(alias));
    }
    if (!id) co_return plainly ? PostFailure(w, id.error()) : failed(id.error());
    if (!*id) {
      Error unknown(wellFormed ? "room alias " + *room + " is not in the room directory"
                               : "room alias " + *room + " is not of the form #name:server");
      co_return plainly ? Refused(std::move(unknown), 400) : failed(std::move(unknown));
    }
    *room = std::move(**id);
  }
  Result<relay::Notification> n = format->Decode(std::move(*room), *body);
  if (!n && !checked) {
    if (Result<json::Outline> whole = json::Check(*body, {}); !whole) co_return failed(whole.error());
  }
  if (!n) co_return plainly ? Refused(n.error(), 400) : failed(n.error());
  metrics.countAlertState(n->countedState);
  log::Print(n->logLine);
  relay::Poster p = poster;
  Result<void> forwarded = co_await p.Forward(std::move(*n));
  if (!forwarded) co_return plainly ? PostFailure(w, forwarded.error()) : failed(forwarded.error());
  co_return ForwardOutcome{};
}

Result<void> Server::handleMetricsRequest(http::ResponseWriter& w) const {
  return w.Write(buildMetrics(metrics.Snapshot()));
}

}  // namespace pelorin::server
