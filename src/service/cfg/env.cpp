/*
 * Copies environment variables into an AppSettings from top to bottom, storing texts as given and
 * reading numbers with ParseDecimal. A value that does not fit takes one of two paths: some
 * numbers are logged and ignored, so the earlier setting stays, while other values add a line to
 * the shared `refused` text that is returned at the end. TakeBounded and the `choice` lambda write
 * such lines for ranges and for fixed words. A refusal does not end the pass, so one run reports
 * every refused value, and the fields that were accepted are already changed by then.
 */
#include "service/cfg/env.h"

#include <initializer_list>
#include <limits>

#include "base/log/log.h"
#include "base/textio/ascii.h"

namespace pelorin::cfg {

std::optional<int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The negative side reaches one further than the positive. The test in the loop runs before the
  // multiplication, so n never passes the limit or wraps. Example: for 9223372036854775808 the
  // last digit gives (limit - 8) / 10 = 922337203685477579, below n = 922337203685477580, so it is
  // rejected; with a minus sign the quotient is 922337203685477580 and it passes.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // The magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (negative) return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                  : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

namespace {

// A whole number within [min, max] from `name`, into `field`; a value that is not one adds a line
// to `refused`.
void TakeBounded(const Environment& env, const char* name, int64_t min, int64_t max,
                 const char* what, int64_t& field, std::string& refused) {
  // An undefined variable returns without a refusal and leaves the field as it was. A variable
  // defined as empty is refused, since ParseDecimal takes no empty text.
  std::optional<std::string> v = env(name);
  if (!v) return;
  if (auto n = ParseDecimal(*v); n && *n >= min && *n <= max) {
    field = *n;
    return;
  }
  refused += "invalid ";
  refused += name;
  refused += " \"" + log::EscapeControl(*v) + "\": ";
  refused += what;
  refused += '\n';
}

}  // namespace

std::string updateSettingsFromEnvironment(AppSettings& settings, const Environment& env) {
  std::string refused;
  if (auto v = env("VOK_MATRIX_USER")) settings.UserID = *v;
  if (auto v = env("VOK_MATRIX_PASSWORD")) settings.UserPassword = *v;
  if (auto v = env("VOK_MATRIX_HOMESERVER")) settings.HomeserverURL = *v;
  if (auto v = env("VOK_MATRIX_ACCESS_TOKEN")) settings.AccessToken = *v;
  if (auto v = env("VOK_MATRIX_REFRESH_TOKEN")) settings.RefreshToken = *v;
  if (auto v = env("VOK_MATRIX_INVITE_FROM")) {
    if (Result<matrix::sync::InvitePolicy> p = matrix::sync::ParseInvitePolicy(*v)) {
      settings.InviteFrom = std::move(*p);
    } else {
      refused += "invalid VOK_MATRIX_INVITE_FROM \"" + log::EscapeControl(*v) +
                 "\": " + log::EscapeControl(p.error().text()) + "\n";
    }
  }
  if (auto v = env("VOK_MATRIX_RETRY_SECONDS")) {
    // A value out of range is treated like one that is not a number: a log line, the earlier value
    // kept, and no entry in `refused`.
    if (auto n = ParseDecimal(*v); n && *n >= 0 && *n <= kMaxRetrySeconds) {
      settings.RetrySeconds = *n;
    } else {
      log::Printf("ignoring invalid matrix retry seconds: %s", log::EscapeControl(*v).c_str());
    }
  }
  if (auto v = env("VOK_SERVER_HOST")) settings.ServerHost = *v;
  if (auto v = env("VOK_SERVER_PORT")) {
    if (auto n = ParseDecimal(*v)) {
      settings.ServerPort = *n;
    } else {
      log::Printf("ignoring invalid port number: %s", v->c_str());
    }
  }
  if (auto v = env("VOK_RESOLVE_MODE")) settings.setResolveMode(*v);
  if (auto v = env("VOK_METRIC_ROUNDING")) {
    if (auto n = ParseDecimal(*v)) {
      settings.MetricRounding = *n;
    } else {
      log::Printf("ignoring invalid metric rounding number: %s", v->c_str());
    }
  }
  if (auto v = env("VOK_WEBHOOK_SECRET")) settings.WebhookSecret = *v;
  if (auto v = env("VOK_WEBHOOK_HMAC_SECRET")) settings.WebhookHmacSecret = *v;
  if (auto v = env("VOK_WEBHOOK_HMAC_HEADER")) settings.WebhookHmacHeader = *v;
  if (auto v = env("VOK_WEBHOOK_HMAC_TIMESTAMP_HEADER")) settings.WebhookHmacTimestampHeader = *v;
  if (auto v = env("VOK_STATE_URL")) settings.StateURL = *v;
  if (auto v = env("VOK_STATE_SECRET")) settings.StateSecret = *v;
  if (auto v = env("VOK_STATE_MAX_ENTRIES")) {
    if (auto n = ParseDecimal(*v)) {
      settings.StateMaxEntries = *n;
    } else {
      log::Printf("ignoring invalid state entry limit: %s", log::EscapeControl(*v).c_str());
    }
  }
  // This can only switch payload logging on. Empty, "false" and "no" in either letter case leave
  // the field as it was, even when it is already true; other texts, "0" included, set it.
  if (auto v = env("VOK_LOG_PAYLOAD")) {
    std::string lower = textio::AsciiLowered(*v);
    if (!lower.empty() && lower != "false" && lower != "no") settings.LogPayload = true;
  }
  TakeBounded(env, "VOK_MATRIX_TIMEOUT_SECONDS", kMinTimeoutSeconds, kMaxTimeoutSeconds,
              "must be a whole number of seconds from 1 to 600", settings.TimeoutSeconds, refused);
  // Used where only the lower bound matters; ParseDecimal has already rejected larger numbers.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  TakeBounded(env, "VOK_SERVER_MAX_BODY_BYTES", kMinMaxBodyBytes, kMax,
              "must be a whole number of bytes, at least 1024", settings.ServerMaxBodyBytes,
              refused);
  TakeBounded(env, "VOK_SERVER_MAX_CONNECTIONS", 1, kMax, "must be a whole number, at least 1",
              settings.ServerMaxConnections, refused);
  TakeBounded(env, "VOK_STATE_PG_PIPELINE", 1, 16, "must be a whole number from 1 to 16",
              settings.StatePgPipeline, refused);
  TakeBounded(env, "VOK_SERVER_READ_TIMEOUT_SECONDS", 1, kMaxReadTimeoutSeconds,
              "must be a whole number of seconds from 1 to 3600",
              settings.ServerReadTimeoutSeconds, refused);
  TakeBounded(env, "VOK_GROUP_REMINDER_SECONDS", 0, 31536000,
              "must be a whole number of seconds from 0 to 31536000",
              settings.GroupReminderSeconds, refused);
  // Returns the matching word in lower case, or an empty string when the variable is undefined or
  // refused, so callers change their field only on a non-empty result. Example: VOK_E2EE=ON gives
  // "on"; VOK_E2EE=yes gives an empty string and adds: invalid VOK_E2EE "yes": must be on or off.
  auto choice = [&](const char* name, std::initializer_list<const char*> words) -> std::string {
    std::optional<std::string> v = env(name);
    if (!v) return {};
    std::string lower = textio::AsciiLowered(*v);
    for (const char* w : words) {
      if (lower == w) return lower;
    }
    refused += "invalid ";
    refused += name;
    refused += " \"" + log::EscapeControl(*v) + "\": must be ";
    bool first = true;
    for (const char* w : words) {
      refused += first ? "" : " or ";
      refused += w;
      first = false;
    }
    refused += '\n';
    return {};
  };
  if (std::string r = choice("VOK_GROUP_REMINDERS", {"on", "off"}); !r.empty()) {
    settings.GroupReminders = r == "on";
  }
  if (std::string t = choice("VOK_GROUP_TEXT", {"pelorin", "grafana"}); !t.empty()) {
    settings.GroupGrafanaText = t == "grafana";
  }
  if (std::string e = choice("VOK_E2EE", {"on", "off"}); !e.empty()) settings.E2ee = e == "on";
  if (std::string e = choice("VOK_E2EE_VERIFIED_ONLY", {"on", "off"}); !e.empty()) {
    settings.E2eeVerifiedOnly = e == "on";
  }
  return refused;
}

}  // namespace pelorin::cfg
