// The settings record and how it is built at start: defaults, then the VOK_ environment
// variables, then the command-line options given explicitly, then validation.
//
//   AppSettings s = cfg::Parse(argc, argv);   // may end the process (help, bad flags, invalid)
//
// For tests and fuzzing, ParseArgs does the same work but reports an exit instead of taking it.
// The record is a plain value; after Parse it is only read and copied, so it needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/sync/invites.h"
#include "relay/mode.h"
#include "state/store/store.h"

namespace pelorin::cfg {

// How a resolved alert is posted: "message", "reply", "reaction" or "edit".
using ResolveMode = relay::ResolveMode;

// The mode named by an already lower-cased text, or nothing for any other text.
std::optional<ResolveMode> ResolveModeFromLower(std::string_view text);
// The word that names `mode`, as the settings take it.
std::string_view ResolveModeName(ResolveMode mode);

// The defaults, each written once: setDefaults and the usage text both use them.
inline constexpr int64_t kDefaultServerPort = 6000;
inline constexpr std::string_view kDefaultServerHost = "0.0.0.0";
inline constexpr int64_t kDefaultMetricRounding = 3;
// The default of VOK_STATE_MAX_ENTRIES: the store's own.
inline constexpr int64_t kDefaultStateMaxEntries = static_cast<int64_t>(store::kDefaultMaxEntries);

// The deadline of one exchange with the homeserver: its default and range.
inline constexpr int64_t kDefaultTimeoutSeconds = 30;
inline constexpr int64_t kMinTimeoutSeconds = 1;
inline constexpr int64_t kMaxTimeoutSeconds = 600;

// The HTTP server's limits: their defaults and the least values taken.
inline constexpr int64_t kDefaultMaxBodyBytes = 16 << 20;
inline constexpr int64_t kMinMaxBodyBytes = 1024;
inline constexpr int64_t kDefaultMaxConnections = 10000;
inline constexpr int64_t kDefaultReadTimeoutSeconds = 30;
inline constexpr int64_t kMaxReadTimeoutSeconds = 3600;

struct AppSettings {
  bool VersionMode = false;
  std::string UserID;
  std::string UserPassword;
  std::string HomeserverURL;
  // VOK_MATRIX_ACCESS_TOKEN, from the environment only, never logged: when not empty, it is used
  // instead of the password login (user and password are then not required) and stays valid at
  // the stop.
  std::string AccessToken;
  // VOK_MATRIX_REFRESH_TOKEN, from the environment only, never logged: with the access token,
  // the refresh token that renews it when it expires.
  std::string RefreshToken;
  // VOK_MATRIX_RETRY_SECONDS: how long a refused post may be sent again, counted from its first
  // attempt, 0 to kMaxRetrySeconds; 0 sends nothing again.
  int64_t RetrySeconds = 0;
  // VOK_MATRIX_TIMEOUT_SECONDS, from the environment only (kMinTimeoutSeconds to
  // kMaxTimeoutSeconds; a value out of range is refused at start): the deadline of one exchange
  // with the homeserver, connect included. An exchange past it has failed.
  int64_t TimeoutSeconds = kDefaultTimeoutSeconds;
  std::string ServerHost;
  int64_t MetricRounding = 0;
  int64_t ServerPort = 0;
  bool LogPayload = false;
  cfg::ResolveMode ResolveMode = cfg::ResolveMode::kMessage;
  // From VOK_WEBHOOK_SECRET only: when not empty, forward requests must carry it as the basic
  // auth password or as a bearer token. Never logged.
  std::string WebhookSecret;
  // Grafana's webhook signature, from the environment only, never logged.
  // VOK_WEBHOOK_HMAC_SECRET: when not empty, forward requests must carry the hex HMAC-SHA256 of
  // the body keyed by it. VOK_WEBHOOK_HMAC_HEADER: the header that carries it (empty: either
  // X-Grafana-Alerting-Signature or X-Grafana-Alert-Signature). VOK_WEBHOOK_HMAC_TIMESTAMP_HEADER:
  // when not empty, the header with the Unix time in seconds; the signed text is then that time,
  // ":", then the body, and a time more than 300 s from now is refused.
  std::string WebhookHmacSecret;
  std::string WebhookHmacHeader;
  std::string WebhookHmacTimestampHeader;
  // Where the table of sent messages is kept, from the environment only.
  // VOK_STATE_URL: empty for memory, a file path or "sqlite:<path>" for a SQLite file, a
  // postgres:// or postgresql:// URI for PostgreSQL; it may hold a password, so it is never
  // logged as it is. VOK_STATE_MAX_ENTRIES: the most entries kept (at least 1); beyond it the
  // oldest is dropped.
  std::string StateURL;
  int64_t StateMaxEntries = kDefaultStateMaxEntries;
  // VOK_STATE_PG_PIPELINE: the most PostgreSQL batches in flight at once on the connection
  // (1 to 16): beside those in flight, the next goes once as many calls wait as the last batch
  // held; the server still runs them one after another, each commit with its own disk sync
  // (bench/RESULTS.md).
  int64_t StatePgPipeline = 1;
  // The HTTP server's limits, from the environment only; a value out of range is refused at
  // start. VOK_SERVER_MAX_BODY_BYTES: the longest request body read (at least 1024); a longer
  // one is answered 413. VOK_SERVER_MAX_CONNECTIONS: the most client connections open at once
  // (at least 1; never more than the open-file limit less 64, which the server keeps for the
  // homeserver and the store). VOK_SERVER_READ_TIMEOUT_SECONDS (1 to 3600): how long a request's head may take to arrive,
  // and a read of its body to make progress; past it the answer is 408.
  int64_t ServerMaxBodyBytes = kDefaultMaxBodyBytes;
  int64_t ServerMaxConnections = kDefaultMaxConnections;
  int64_t ServerReadTimeoutSeconds = kDefaultReadTimeoutSeconds;
  // The group messages, from the environment only. VOK_GROUP_REMINDER_SECONDS (0 to 31,536,000,
  // default 600): the least time since a group's last post or thread reply before a repeat of
  // the same firing alerts posts a reminder in the thread; VOK_GROUP_REMINDERS=off: never (on:
  // the default). VOK_GROUP_TEXT: "pelorin" (default) renders the group; "grafana" shows the
  // notification's own title and message. A value out of range or unknown is refused at start.
  int64_t GroupReminderSeconds = 600;
  bool GroupReminders = true;
  bool GroupGrafanaText = false;
  // End-to-end encryption, from the environment only. VOK_STATE_SECRET: the secret that the
  // keys kept in a durable store are encrypted with (never logged); without it, or with the
  // store in memory, encrypted rooms get nothing. VOK_E2EE (on, off; default on): off sends
  // plain events into encrypted rooms, with a warning per room. VOK_E2EE_VERIFIED_ONLY (on, off;
  // default off): on leaves out the devices their owner has not signed with the self-signing
  // key. A value that is not on or off is refused at start.
  std::string StateSecret;
  bool E2ee = true;
  bool E2eeVerifiedOnly = false;
  // VOK_MATRIX_INVITE_FROM, from the environment only: who may invite the bot into a room (the
  // sync loop joins their invites and declines the others): a comma list of user IDs
  // (@ops:example.org) and server names (:example.org); by default the users of the bot's own
  // server; "off" joins and declines none. A malformed entry is refused at start.
  matrix::sync::InvitePolicy InviteFrom;

  // Lower-cases the text and stores the mode it names; logs a warning and stores "message"
  // for anything else.
  void setResolveMode(std::string_view text);
};

// Looks up an environment variable; nothing when it is not defined (an empty value is defined).
using Environment = std::function<std::optional<std::string>(const char* name)>;
Environment ProcessEnvironment();

// What parsing the start-up settings ended with: the record, or the exit status that the process
// must end with, after writing `out` to standard output and `err` to standard error.
struct ParseOutcome {
  AppSettings settings;
  std::optional<int> exit_status;
  std::string out;
  std::string err;
};

// args[0] is the program path as invoked; warnings go to the process log.
ParseOutcome ParseArgs(const std::vector<std::string>& args, const Environment& env);

// ParseArgs on the process's arguments and environment; takes the exit it reports.
AppSettings Parse(int argc, const char* const* argv);

void setDefaults(AppSettings& settings);

// Writes one line per failed test to `out`. Returns false when any test failed.
bool validateConfiguration(const AppSettings& settings, std::string& out);

inline constexpr int64_t kMaxRetrySeconds = 86400;
inline constexpr int64_t kMinServerPort = 1000;
inline constexpr int64_t kMaxServerPort = 65535;
std::string_view DefaultHomeserver();

}  // namespace pelorin::cfg
