/*
 * Runs ParseArgs on a made-up environment and command line and compares the settings, exit status,
 * output, error text and log lines with tables of expected values. Most cases start from kLogin,
 * extended by With, and go through RunParse, which wraps the map as a lookup function and captures
 * stderr while the parse runs. Where a bad value refuses the start, Verdict checks the refusal and
 * gives null so that the loop moves on; where a bad value is merely logged, the test compares the
 * log and the fallback value instead. The variables come from a map handed in rather than from the
 * process environment, so cases do not leak into each other.
 */
#include "service/cfg/cfg.h"

#include <gtest/gtest.h>

#include <map>

#include "service/cfg/env.h"
#include "support/process.h"

namespace pelorin::cfg {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function owns its map, so it stays usable after the caller's map is gone. A name
// missing from the map gives nullopt, while a variable set to nothing gives an empty string. Many
// cases depend on that difference: an unset VOK_MATRIX_RETRY_SECONDS is silent, an empty one is
// logged as invalid.
Environment FakeEnv(Env vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The login that lets a parse with no other input pass validation. Cases build on it so that a
// refusal can come from nothing but the variable or flag under test.
const Env kLogin = {{"VOK_MATRIX_USER", "bot"}, {"VOK_MATRIX_PASSWORD", "pw"}};

// Takes base by value, so the shared kLogin is never changed. On a name found in both maps the
// value from `more` wins, even an empty one.
Env With(Env base, const Env& more) {
  for (auto& [k, v] : more) base[k] = v;
  return base;
}

// What one parse left behind: the outcome it returned and, apart from it, the text written to
// stderr meanwhile. Error text meant for the user is in outcome.err, not in log.
struct Parsed {
  ParseOutcome outcome;
  std::string log;
};

// `flags` holds the words after the program name. "pelorin" is put in front as the first word, and
// it turns up again in "Usage of pelorin:".
Parsed RunParse(std::vector<std::string> flags, const Env& env) {
  flags.insert(flags.begin(), "pelorin");
  ::testing::internal::CaptureStderr();
  // The parse has to run between starting the capture and fetching it, so its outcome is kept in a
  // local first. GoogleTest allows one stderr capture at a time, so each start needs its matching
  // fetch before the next RunParse.
  ParseOutcome outcome = ParseArgs(flags, FakeEnv(env));
  return {std::move(outcome), ::testing::internal::GetCapturedStderr()};
}

// Checks a parse's verdict on its settings: refused (status 1) with `want_err` as its error
// text, or, when that is empty, going on with none. The settings of a start that goes on, null
// for a refused one.
const AppSettings* Verdict(const Parsed& p, const std::string& want_err) {
  // The error text is compared for accepted starts too, so one that goes on but still reports
  // something fails here. The returned pointer points into `p`: the caller must keep its Parsed in
  // a named variable for as long as it uses the settings.
  EXPECT_EQ(p.outcome.err, want_err);
  if (!want_err.empty()) {
    EXPECT_EQ(p.outcome.exit_status, 1);
    return nullptr;
  }
  // The status is an optional, and this checks that it is empty. A status of 0 would fail, since
  // that also means ending instead of going on.
  EXPECT_FALSE(p.outcome.exit_status);
  return &p.outcome.settings;
}

// Pins the defaults in one place. The fallback values that later tests expect, such as port 6000
// and rounding 3, are these same ones.
TEST(ParseArgs, DefaultsWithLoginFromEnvironment) {
  Parsed p = RunParse({}, kLogin);
  ASSERT_FALSE(p.outcome.exit_status);
  const AppSettings& s = p.outcome.settings;
  EXPECT_FALSE(s.VersionMode);
  EXPECT_EQ(s.UserID, "bot");
  EXPECT_EQ(s.UserPassword, "pw");
  EXPECT_EQ(s.HomeserverURL, "matrix.org");
  EXPECT_EQ(s.ServerHost, "0.0.0.0");
  EXPECT_EQ(s.ServerPort, 6000);
  EXPECT_EQ(s.MetricRounding, 3);
  EXPECT_FALSE(s.LogPayload);
  // The mode is compared through its name, as the ResolveMode test does, so a mismatch prints
  // readable text.
  EXPECT_EQ(ResolveModeName(s.ResolveMode), "message");
  EXPECT_EQ(p.log, "");
}

// Both missing parameters are reported in one run, user before password. The validation lines go
// to `out`, while the usage text goes to `err`.
TEST(ParseArgs, NothingGivenFailsValidationForUserAndPassword) {
  Parsed p = RunParse({}, {});
  EXPECT_EQ(p.outcome.exit_status, 1);
  EXPECT_EQ(p.outcome.out,
            "missing parameter '-user' or 'VOK_MATRIX_USER'\n"
            "missing parameter '-password' or 'VOK_MATRIX_PASSWORD'\n");
  // rfind with position 0 can match at the very start and nowhere else, which makes this a "starts
  // with" check. The same idiom is used below wherever usage text follows the message.
  EXPECT_EQ(p.outcome.err.rfind("Usage of pelorin:\n", 0), 0u);
}

// A non-empty token is enough without user or password, and a user beside it does no harm. An
// empty token counts as none, so with just a user set the password is asked for. A token does not
// switch off the other checks: port 80 is still refused.
TEST(ParseArgs, AccessTokenReplacesUserAndPassword) {
  struct Case {
    Env env;
    std::string want_out;  // the failed-validation lines
  } cases[] = {
      {{{"VOK_MATRIX_ACCESS_TOKEN", "syt_x"}}, ""},
      {{{"VOK_MATRIX_ACCESS_TOKEN", "syt_x"}, {"VOK_MATRIX_USER", "bot"}}, ""},
      {{{"VOK_MATRIX_ACCESS_TOKEN", ""}, {"VOK_MATRIX_USER", "bot"}},
       "missing parameter '-password' or 'VOK_MATRIX_PASSWORD'\n"},
      {{{"VOK_MATRIX_ACCESS_TOKEN", "syt_x"}, {"VOK_SERVER_PORT", "80"}},
       "invalid server port, must be within 1000 and 65535 (found 80)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    Parsed p = RunParse({}, c.env);
    EXPECT_EQ(p.outcome.out, c.want_out);
    // A status is expected exactly when a validation line is, so the one column `want_out` decides
    // both checks.
    EXPECT_EQ(p.outcome.exit_status.has_value(), !c.want_out.empty());
    // at() throws for a missing name, so a new row must set the token variable, if only to an
    // empty string.
    EXPECT_EQ(p.outcome.settings.AccessToken, c.env.at("VOK_MATRIX_ACCESS_TOKEN"));
    EXPECT_EQ(p.log, "");  // the token is never logged
  }
}

// Accepted values run from 0 to 86400. Anything else, such as 86401, -1 or "10s", is logged and
// replaced by 0, and the start goes on, unlike the settings below that refuse it.
TEST(ParseArgs, RetrySeconds) {
  struct Case {
    std::optional<std::string> env;
    int64_t want;
    std::string want_log;
  } cases[] = {
      {std::nullopt, 0, ""},
      {"30", 30, ""},
      {"0", 0, ""},
      {"86400", 86400, ""},
      {"86401", 0, "ignoring invalid matrix retry seconds: 86401\n"},
      {"-1", 0, "ignoring invalid matrix retry seconds: -1\n"},
      {"10s", 0, "ignoring invalid matrix retry seconds: 10s\n"},
      {"", 0, "ignoring invalid matrix retry seconds: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    Env env = kLogin;
    // Leaves the name out altogether for nullopt. The last row sets it to an empty string, which
    // is logged as invalid.
    if (c.env) env["VOK_MATRIX_RETRY_SECONDS"] = *c.env;
    Parsed p = RunParse({}, env);
    EXPECT_FALSE(p.outcome.exit_status);
    EXPECT_EQ(p.outcome.settings.RetrySeconds, c.want);
    EXPECT_EQ(testing::StripLogTimes(p.log), c.want_log);
  }
}

TEST(ParseArgs, VersionSkipsValidationButEnvIgnoresIt) {
  // No login is given here, which would otherwise end with status 1, yet the version request goes
  // through.
  Parsed version = RunParse({"-version"}, {});
  EXPECT_FALSE(version.outcome.exit_status);
  EXPECT_TRUE(version.outcome.settings.VersionMode);

  // With -env the values on the command line do not count, so -version next to it has no effect
  // and the start is an ordinary one.
  Parsed env_version = RunParse({"-env", "-version"}, kLogin);
  EXPECT_FALSE(env_version.outcome.exit_status);
  EXPECT_FALSE(env_version.outcome.settings.VersionMode);

  // The words are still parsed under -env, though their values are dropped: a malformed -port ends
  // with status 2, the status for command line errors, where failed validation gives 1.
  Parsed env_bad_port = RunParse({"-env", "-port=abc"}, kLogin);
  EXPECT_EQ(env_bad_port.outcome.exit_status, 2);
  EXPECT_EQ(env_bad_port.outcome.err.rfind("invalid value \"abc\" for flag -port: parse error\n"
                                           "Usage of pelorin:\n", 0), 0u);

  // The user falls back to the one from the environment and the port to its default, because
  // VOK_SERVER_PORT is not set in kLogin.
  Parsed env_user = RunParse({"-env", "-user", "other", "-port", "7000"}, kLogin);
  EXPECT_EQ(env_user.outcome.settings.UserID, "bot");
  EXPECT_EQ(env_user.outcome.settings.ServerPort, 6000);
}

// A bad port can go two ways. Text from the environment that is no decimal number is logged and
// the default 6000 is used, so the start goes on; a number outside 1000 to 65535 is kept and then
// refused, so "80" gives port 80 and status 1. The flag also takes prefixed numbers: 0x1B58 is
// 7000 there but ignored in the environment.
TEST(ParseArgs, Ports) {
  // In the row with -port 6000 and VOK_SERVER_PORT 7000 the flag wins although it equals the
  // default. Precedence must therefore rest on whether the flag was given, not on whether its
  // value differs from the default. When a flag is repeated, the last one counts.
  struct Case {
    std::vector<std::string> flags;
    Env env;
    int64_t want_port;
    bool valid;
    std::string want_log;
  } cases[] = {
      {{}, {{"VOK_SERVER_PORT", "7000 "}}, 6000, true, "ignoring invalid port number: 7000 \n"},
      {{}, {{"VOK_SERVER_PORT", "80"}}, 80, false, ""},
      {{}, {{"VOK_SERVER_PORT", "+7000"}}, 7000, true, ""},
      {{}, {{"VOK_SERVER_PORT", "0x1B58"}}, 6000, true, "ignoring invalid port number: 0x1B58\n"},
      {{}, {{"VOK_SERVER_PORT", ""}}, 6000, true, "ignoring invalid port number: \n"},
      {{}, {{"VOK_SERVER_PORT", "99999999999999999999"}}, 6000, true,
       "ignoring invalid port number: 99999999999999999999\n"},
      {{"-port=0x1B58"}, {}, 7000, true, ""},
      {{"-port=0x1770"}, {{"VOK_SERVER_PORT", "7000"}}, 6000, true, ""},
      {{"-port", "6000"}, {{"VOK_SERVER_PORT", "7000"}}, 6000, true, ""},
      {{"--port", "7000", "-port=8000"}, {}, 8000, true, ""},
      {{"-port", "999"}, {}, 999, false, ""},
      {{"-port", "1000"}, {}, 1000, true, ""},
      {{"-port", "65535"}, {}, 65535, true, ""},
      {{"-port", "65536"}, {}, 65536, false, ""},
      {{"-port", "0"}, {}, 0, false, ""},
      {{"-port", "-1"}, {}, -1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags) + ::testing::PrintToString(c.env));
    Parsed p = RunParse(c.flags, With(kLogin, c.env));
    // Compared for refused rows as well: the settings still hold the rejected number, and the
    // message below quotes it.
    EXPECT_EQ(p.outcome.settings.ServerPort, c.want_port);
    EXPECT_EQ(testing::StripLogTimes(p.log), c.want_log);
    if (c.valid) {
      EXPECT_FALSE(p.outcome.exit_status);
    } else {
      EXPECT_EQ(p.outcome.exit_status, 1);
      EXPECT_EQ(p.outcome.out, "invalid server port, must be within 1000 and 65535 (found " +
                                   std::to_string(c.want_port) + ")\n");
    }
  }
}

// The range is 1 to 16 with 1 as the default. A value outside it refuses the start instead of
// falling back, and the error repeats the value as it was given.
TEST(ParseArgs, StatePgPipelineFromEnvironment) {
  struct Case {
    const char* name;
    Env env;
    // Not compared in rows that expect an error, because the loop leaves them once Verdict gives
    // null. The 0 there is a filler.
    int64_t want;
    std::string want_err;  // "" when the start goes on
  } cases[] = {
      {"default", {}, 1, ""},
      {"set", {{"VOK_STATE_PG_PIPELINE", "4"}}, 4, ""},
      {"the most", {{"VOK_STATE_PG_PIPELINE", "16"}}, 16, ""},
      {"zero", {{"VOK_STATE_PG_PIPELINE", "0"}}, 0,
       "invalid VOK_STATE_PG_PIPELINE \"0\": must be a whole number from 1 to 16\n"},
      {"too many", {{"VOK_STATE_PG_PIPELINE", "17"}}, 0,
       "invalid VOK_STATE_PG_PIPELINE \"17\": must be a whole number from 1 to 16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = RunParse({}, With(kLogin, c.env));
    const AppSettings* s = Verdict(p, c.want_err);
    if (!s) continue;
    EXPECT_EQ(s->StatePgPipeline, c.want);
  }
}

// The defaults are 16 << 20 = 16777216 bytes, 10000 connections and 30 seconds. Both edges are
// covered: 1024 bytes pass and 1023 do not, 3600 seconds pass and 3601 do not. The last row sets
// two bad values and expects two lines, body before timeout, so checking goes on after the first
// error.
TEST(ParseArgs, ServerLimitsFromEnvironment) {
  struct Case {
    const char* name;
    Env env;
    int64_t want_body, want_connections, want_timeout;
    std::string want_err;  // "" when the start goes on
  } cases[] = {
      {"defaults", {}, 16 << 20, 10000, 30, ""},
      {"all set", {{"VOK_SERVER_MAX_BODY_BYTES", "1024"}, {"VOK_SERVER_MAX_CONNECTIONS", "1"},
                   {"VOK_SERVER_READ_TIMEOUT_SECONDS", "3600"}}, 1024, 1, 3600, ""},
      {"body under 1024", {{"VOK_SERVER_MAX_BODY_BYTES", "1023"}}, 0, 0, 0,
       "invalid VOK_SERVER_MAX_BODY_BYTES \"1023\": must be a whole number of bytes, at least 1024\n"},
      {"body with a unit", {{"VOK_SERVER_MAX_BODY_BYTES", "16M"}}, 0, 0, 0,
       "invalid VOK_SERVER_MAX_BODY_BYTES \"16M\": must be a whole number of bytes, at least 1024\n"},
      {"body empty", {{"VOK_SERVER_MAX_BODY_BYTES", ""}}, 0, 0, 0,
       "invalid VOK_SERVER_MAX_BODY_BYTES \"\": must be a whole number of bytes, at least 1024\n"},
      {"body beyond 64 bits", {{"VOK_SERVER_MAX_BODY_BYTES", "99999999999999999999"}}, 0, 0, 0,
       "invalid VOK_SERVER_MAX_BODY_BYTES \"99999999999999999999\": must be a whole number of "
       "bytes, at least 1024\n"},
      {"no connections", {{"VOK_SERVER_MAX_CONNECTIONS", "0"}}, 0, 0, 0,
       "invalid VOK_SERVER_MAX_CONNECTIONS \"0\": must be a whole number, at least 1\n"},
      {"timeout too long, body bad", {{"VOK_SERVER_READ_TIMEOUT_SECONDS", "3601"},
                                      {"VOK_SERVER_MAX_BODY_BYTES", "x"}}, 0, 0, 0,
       "invalid VOK_SERVER_MAX_BODY_BYTES \"x\": must be a whole number of bytes, at least 1024\n"
       "invalid VOK_SERVER_READ_TIMEOUT_SECONDS \"3601\": must be a whole number of seconds from "
       "1 to 3600\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = RunParse({}, With(kLogin, c.env));
    // These refusals belong in `err`. The output that carries the missing-parameter lines and the
    // log both stay empty.
    EXPECT_EQ(p.outcome.out, "");
    EXPECT_EQ(p.log, "");
    const AppSettings* s = Verdict(p, c.want_err);
    if (!s) continue;
    EXPECT_EQ(s->ServerMaxBodyBytes, c.want_body);
    EXPECT_EQ(s->ServerMaxConnections, c.want_connections);
    EXPECT_EQ(s->ServerReadTimeoutSeconds, c.want_timeout);
  }
  // The version block needs none of them.
  Parsed version = RunParse({"-version"}, {{"VOK_SERVER_MAX_BODY_BYTES", "1"}});
  // A body limit of 1 is below 1024 and would refuse an ordinary start, and no login is given
  // either.
  EXPECT_FALSE(version.outcome.exit_status);
}

// The on/off words and the text style are matched without regard to case, as "OFF" and "Grafana"
// show. Nothing else is taken for them: "no" refuses the start here, although VOK_LOG_PAYLOAD
// accepts it as false. Zero seconds is a valid value, not a sign of "unset".
TEST(ParseArgs, GroupSettingsFromEnvironment) {
  struct Case {
    const char* name;
    Env env;
    int64_t want_seconds;
    bool want_reminders;
    std::string want_err;  // "" when the start goes on
  } cases[] = {
      {"defaults", {}, 600, true, ""},
      {"set", {{"VOK_GROUP_REMINDER_SECONDS", "0"}, {"VOK_GROUP_REMINDERS", "OFF"}}, 0, false, ""},
      {"on", {{"VOK_GROUP_REMINDERS", "on"}}, 600, true, ""},
      {"seconds negative", {{"VOK_GROUP_REMINDER_SECONDS", "-1"}}, 0, false,
       "invalid VOK_GROUP_REMINDER_SECONDS \"-1\": must be a whole number of seconds from 0 to "
       "31536000\n"},
      {"reminders neither", {{"VOK_GROUP_REMINDERS", "no"}}, 0, false,
       "invalid VOK_GROUP_REMINDERS \"no\": must be on or off\n"},
      {"text neither", {{"VOK_GROUP_TEXT", "html"}}, 0, false,
       "invalid VOK_GROUP_TEXT \"html\": must be pelorin or grafana\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = RunParse({}, With(kLogin, c.env));
    const AppSettings* s = Verdict(p, c.want_err);
    if (!s) continue;
    EXPECT_EQ(s->GroupReminderSeconds, c.want_seconds);
    EXPECT_EQ(s->GroupReminders, c.want_reminders);
  }
  // The text style has no column in the table, so its two outcomes are checked here. Reading from
  // the temporary Parsed is fine because it lives until the end of the statement.
  EXPECT_TRUE(RunParse({}, With(kLogin, {{"VOK_GROUP_TEXT", "Grafana"}})).outcome.settings.GroupGrafanaText);
  EXPECT_FALSE(RunParse({}, With(kLogin, {})).outcome.settings.GroupGrafanaText);
}

// An empty on/off variable is refused and not treated as unset, as the last row shows. The secret
// "s3 \n" must come back with its trailing space and newline: it is taken byte for byte, since
// trimming would yield a different secret.
TEST(ParseArgs, EncryptionSettingsFromEnvironment) {
  struct Case {
    const char* name;
    Env env;
    bool want_e2ee, want_verified_only;
    std::string want_secret;
    std::string want_err;  // "" when the start goes on
  } cases[] = {
      {"defaults", {}, true, false, "", ""},
      {"set", {{"VOK_E2EE", "OFF"}, {"VOK_E2EE_VERIFIED_ONLY", "On"}, {"VOK_STATE_SECRET", "s3 \n"}},
       false, true, "s3 \n", ""},
      {"explicit defaults", {{"VOK_E2EE", "on"}, {"VOK_E2EE_VERIFIED_ONLY", "off"}}, true, false,
       "", ""},
      {"e2ee neither", {{"VOK_E2EE", "false"}}, true, false, "",
       "invalid VOK_E2EE \"false\": must be on or off\n"},
      {"verified only neither", {{"VOK_E2EE_VERIFIED_ONLY", ""}}, true, false, "",
       "invalid VOK_E2EE_VERIFIED_ONLY \"\": must be on or off\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = RunParse({}, With(kLogin, c.env));
    const AppSettings* s = Verdict(p, c.want_err);
    if (!s) continue;
    EXPECT_EQ(s->E2ee, c.want_e2ee);
    EXPECT_EQ(s->E2eeVerifiedOnly, c.want_verified_only);
    EXPECT_EQ(s->StateSecret, c.want_secret);
  }
}

// Unset and empty both mean the own-server policy, and "Off" works in any case. In a list the
// entries are split at commas and the space after a comma is dropped. A leading colon marks a
// server and is removed, so ":example.net" is stored as "example.net". One malformed entry refuses
// the whole value, even when the entry before it is good.
TEST(ParseArgs, InviteFromEnvironment) {
  using Kind = matrix::sync::InvitePolicy::Kind;
  struct Case {
    const char* name;
    Env env;
    Kind want_kind;
    std::vector<std::string> want_users, want_servers;
    std::string want_err;  // "" when the start goes on
  } cases[] = {
      {"default", {}, Kind::kOwnServer, {}, {}, ""},
      {"empty", {{"VOK_MATRIX_INVITE_FROM", ""}}, Kind::kOwnServer, {}, {}, ""},
      {"off", {{"VOK_MATRIX_INVITE_FROM", "Off"}}, Kind::kOff, {}, {}, ""},
      {"list", {{"VOK_MATRIX_INVITE_FROM", "@ops:example.org, :example.net"}}, Kind::kList,
       {"@ops:example.org"}, {"example.net"}, ""},
      {"malformed", {{"VOK_MATRIX_INVITE_FROM", "@ops:example.org,example.net"}}, Kind::kOwnServer,
       {}, {},
       "invalid VOK_MATRIX_INVITE_FROM \"@ops:example.org,example.net\": \"example.net\" is neither "
       "a user ID (@ops:example.org) nor a server name (:example.org)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = RunParse({}, With(kLogin, c.env));
    const AppSettings* s = Verdict(p, c.want_err);
    if (!s) continue;
    EXPECT_EQ(s->InviteFrom.kind, c.want_kind);
    EXPECT_EQ(s->InviteFrom.users, c.want_users);
    EXPECT_EQ(s->InviteFrom.servers, c.want_servers);
  }
}

// A single number describes each row's result: 0 can stand for "refused" because the accepted
// range is 1 to 600 and so never yields it.
TEST(ParseArgs, MatrixTimeoutFromEnvironment) {
  struct Case {
    const char* name;
    const char* value;  // null: not set
    int64_t want;       // 0: refused
  } cases[] = {
      {"default", nullptr, 30},
      {"least", "1", 1},
      {"most", "600", 600},
      {"zero", "0", 0},
      {"over ten minutes", "601", 0},
      {"negative", "-5", 0},
      {"with a unit", "30s", 0},
      {"fraction", "1.5", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // A null value leaves the variable unset, whereas "" sets it to nothing, and these differ: the
    // first gives 30, the second is refused.
    if (c.value != nullptr) env = {{"VOK_MATRIX_TIMEOUT_SECONDS", c.value}};
    Parsed p = RunParse({}, With(kLogin, env));
    EXPECT_EQ(p.outcome.out, "");
    EXPECT_EQ(p.log, "");
    // The text is built from c.value when a refusal is expected, and a row with want 0 must
    // therefore have a non-null value. For "601" it reads: invalid VOK_MATRIX_TIMEOUT_SECONDS
    // "601": must be a whole number of seconds from 1 to 600.
    const std::string want_err =
        c.want != 0 ? "" : std::string("invalid VOK_MATRIX_TIMEOUT_SECONDS \"") + c.value +
                               "\": must be a whole number of seconds from 1 to 600\n";
    const AppSettings* s = Verdict(p, want_err);
    if (!s) continue;
    EXPECT_EQ(s->TimeoutSeconds, c.want);
  }
}

// -1 is accepted as a value of its own. Text that is no number is logged and gives the default 3,
// without refusing the start.
TEST(ParseArgs, MetricRoundingFromEnvironment) {
  Parsed ok = RunParse({}, With(kLogin, {{"VOK_METRIC_ROUNDING", "-1"}}));
  EXPECT_EQ(ok.outcome.settings.MetricRounding, -1);
  Parsed bad = RunParse({}, With(kLogin, {{"VOK_METRIC_ROUNDING", "two"}}));
  EXPECT_EQ(bad.outcome.settings.MetricRounding, 3);
  EXPECT_EQ(testing::StripLogTimes(bad.log), "ignoring invalid metric rounding number: two\n");
}

// From the environment this is not a strict boolean: unset, empty, "false" and "no" in any case
// mean false, and other text means true, including "0" and "off". The flag does parse a boolean,
// so F is false. A given flag beats the environment: "0" alone gives true, but together with
// -logPayload=false it gives false.
TEST(ParseArgs, LogPayload) {
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> flags;
    bool want;
  } cases[] = {
      {std::nullopt, {}, false}, {"0", {}, true},   {"off", {}, true},     {"yes", {}, true},
      {"true", {}, true},        {"", {}, false},   {"false", {}, false},  {"No", {}, false},
      {"FALSE", {}, false},      {"0", {"-logPayload=false"}, false},
      {std::nullopt, {"-logPayload"}, true},       {std::nullopt, {"-logPayload=F"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " " + ::testing::PrintToString(c.flags));
    Env env = kLogin;
    if (c.env) env["VOK_LOG_PAYLOAD"] = *c.env;
    EXPECT_EQ(RunParse(c.flags, env).outcome.settings.LogPayload, c.want);
  }
}

// The source is chosen first and its value checked afterwards. A bad flag therefore does not fall
// back to a good variable: "reply" in the environment with "Nope" on the command line gives
// "message", not "reply". Names match in any case, and the log quotes the rejected text as it was
// typed.
TEST(ParseArgs, ResolveMode) {
  struct Case {
    Env env;
    std::vector<std::string> flags;
    std::string want;
    std::string want_log;
  } cases[] = {
      {{{"VOK_RESOLVE_MODE", "Reaction"}}, {}, "reaction", ""},
      {{{"VOK_RESOLVE_MODE", "REPLY"}}, {}, "reply", ""},
      {{{"VOK_RESOLVE_MODE", "replies"}},
       {},
       "message",
       "invalid resolve mode provided (replies) - defaulting to message\n"},
      {{{"VOK_RESOLVE_MODE", "reply"}},
       {"-resolveMode", "Nope"},
       "message",
       "invalid resolve mode provided (Nope) - defaulting to message\n"},
      {{}, {"-resolveMode=reaction"}, "reaction", ""},
      {{{"VOK_RESOLVE_MODE", "Edit"}}, {}, "edit", ""},
      {{{"VOK_RESOLVE_MODE", "reply"}}, {"-resolveMode", "edit"}, "edit", ""},
      {{{"VOK_RESOLVE_MODE", "edits"}},
       {},
       "message",
       "invalid resolve mode provided (edits) - defaulting to message\n"},
      // U+0130 lower-cases to "i" and U+212A (Kelvin sign) to "k".
      {{{"VOK_RESOLVE_MODE", "REACT\xC4\xB0ON"}}, {}, "reaction", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + ::testing::PrintToString(c.flags));
    Parsed p = RunParse(c.flags, With(kLogin, c.env));
    EXPECT_EQ(ResolveModeName(p.outcome.settings.ResolveMode), c.want);
    EXPECT_EQ(testing::StripLogTimes(p.log), c.want_log);
  }
}

TEST(ParseArgs, WebhookSignatureSettingsFromEnvironmentOnly) {
  Parsed unset = RunParse({}, kLogin);
  EXPECT_EQ(unset.outcome.settings.WebhookHmacSecret, "");
  EXPECT_EQ(unset.outcome.settings.WebhookHmacHeader, "");
  EXPECT_EQ(unset.outcome.settings.WebhookHmacTimestampHeader, "");

  // Passed with -env to show that the three settings are read in that mode as well.
  Parsed set = RunParse({"-env"}, With(kLogin, {{"VOK_WEBHOOK_HMAC_SECRET", "hm4c secret"},
                                                {"VOK_WEBHOOK_HMAC_HEADER", "X-Sig"},
                                                {"VOK_WEBHOOK_HMAC_TIMESTAMP_HEADER", "X-Sig-Time"}}));
  ASSERT_FALSE(set.outcome.exit_status);
  EXPECT_EQ(set.outcome.settings.WebhookHmacSecret, "hm4c secret");
  EXPECT_EQ(set.outcome.settings.WebhookHmacHeader, "X-Sig");
  EXPECT_EQ(set.outcome.settings.WebhookHmacTimestampHeader, "X-Sig-Time");
  EXPECT_EQ(set.log, "");  // nothing about them is logged

  // No option sets them, and the usage text does not name them.
  Parsed option = RunParse({"-webhookHmacSecret=x"}, kLogin);
  EXPECT_EQ(option.outcome.exit_status, 2);
  EXPECT_EQ(option.outcome.err.rfind("flag provided but not defined: -webhookHmacSecret\n", 0), 0u)
      << option.outcome.err;
  // The usage text follows the message in `err`, so these searches cover it too. The message
  // itself contains "Hmac" in mixed case, which neither search matches.
  EXPECT_EQ(option.outcome.err.find("HMAC"), std::string::npos);
  EXPECT_EQ(option.outcome.err.find("hmac"), std::string::npos);
}

// A variable that is set but empty replaces the default. That is acceptable for the host, but an
// empty homeserver then counts as missing, although a default exists for it.
TEST(ParseArgs, EmptyValuesFromEnvironmentAndCommandLine) {
  Parsed host = RunParse({}, With(kLogin, {{"VOK_SERVER_HOST", ""}}));
  EXPECT_FALSE(host.outcome.exit_status);
  EXPECT_EQ(host.outcome.settings.ServerHost, "");

  Parsed homeserver = RunParse({}, With(kLogin, {{"VOK_MATRIX_HOMESERVER", ""}}));
  EXPECT_EQ(homeserver.outcome.exit_status, 1);
  EXPECT_EQ(homeserver.outcome.out,
            "missing parameter '-homeserver' or 'VOK_MATRIX_HOMESERVER'\n");

  // An empty flag also overrides: the user "bot" from the environment is replaced by nothing and
  // reported as missing.
  Parsed user = RunParse({"-user="}, kLogin);
  EXPECT_EQ(user.outcome.exit_status, 1);
  EXPECT_EQ(user.outcome.out, "missing parameter '-user' or 'VOK_MATRIX_USER'\n");

  // An empty port on the command line fails while the flags are parsed, hence status 2. An empty
  // VOK_SERVER_PORT is logged and passed over.
  Parsed port = RunParse({"-port="}, kLogin);
  EXPECT_EQ(port.outcome.exit_status, 2);
  EXPECT_EQ(port.outcome.err.rfind("invalid value \"\" for flag -port: parse error\n", 0), 0u);
}

TEST(ParseArgs, ParsingStopsAtFirstPlainWord) {
  // "extra" is neither a flag nor a flag's value, so "-user x" behind it is not read and the user
  // from the environment stays.
  Parsed p = RunParse({"-port", "7000", "extra", "-user", "x"}, kLogin);
  EXPECT_FALSE(p.outcome.exit_status);
  EXPECT_EQ(p.outcome.settings.ServerPort, 7000);
  EXPECT_EQ(p.outcome.settings.UserID, "bot");

  // A boolean takes no next word: "false" ends the parsing.
  Parsed b = RunParse({"-logPayload", "false", "-port", "7000"}, kLogin);
  EXPECT_TRUE(b.outcome.settings.LogPayload);
  EXPECT_EQ(b.outcome.settings.ServerPort, 6000);

  // Both words end the parsing without an error. If the rest were looked at, the port would become
  // 8000 and the undefined -bogus would give status 2.
  for (const char* stop : {"--", "-"}) {
    Parsed s = RunParse({"-port=7000", stop, "-port=8000", "-bogus"}, kLogin);
    EXPECT_FALSE(s.outcome.exit_status) << stop;
    EXPECT_EQ(s.outcome.settings.ServerPort, 7000) << stop;
  }
}

// The whole text must be an optional sign and decimal digits, with no spaces, prefixes,
// underscores or exponents. Leading zeros do not mean octal: "007" is 7, while ParseFlagInt reads
// "017" as 15. The range is not symmetric: 9223372036854775808 fits with a minus sign and
// overflows without one.
TEST(ParseDecimal, AcceptsOnlySignedDecimalWithin64Bits) {
  struct Case {
    const char* in;
    // nullopt is distinct from 0, so an input such as "+" that is read as zero would fail the
    // comparison.
    std::optional<int64_t> want;
  } cases[] = {
      {"7000", 7000}, {"+7", 7}, {"-7", -7}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {" 7", std::nullopt}, {"7 ", std::nullopt}, {"0x10", std::nullopt}, {"1_0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelorin::cfg
