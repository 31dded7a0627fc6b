/*
 * Turns the arguments and environment of the process into one settings record, or into an exit
 * status with the text to print. ParseArgs writes the defaults, the environment and the command
 * line into the same record in that order, so a later source replaces an earlier one, and
 * validates only the final result. Parse feeds it the real environment, then prints the collected
 * text and takes the exit. The words for the resolve modes stand in one switch, which parsing, the
 * usage text and the warning share.
 */
#include "service/cfg/cfg.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "service/cfg/cli.h"
#include "service/cfg/env.h"
#include "base/log/log.h"
#include "base/textio/write.h"

namespace pelorin::cfg {

std::optional<ResolveMode> ResolveModeFromLower(std::string_view text) {
  // Compares with the names from ResolveModeName, so the words are not written twice. A new mode
  // must be added to this list too, or its name is refused.
  for (ResolveMode mode : {ResolveMode::kMessage, ResolveMode::kReply, ResolveMode::kReaction,
                           ResolveMode::kEdit}) {
    if (text == ResolveModeName(mode)) return mode;
  }
  return std::nullopt;
}

std::string_view ResolveModeName(ResolveMode mode) {
  switch (mode) {
    case ResolveMode::kMessage: return "message";
    case ResolveMode::kReply: return "reply";
    case ResolveMode::kReaction: return "reaction";
    case ResolveMode::kEdit: return "edit";
  }
  return "message";
}

namespace {

// Unicode lower-casing as far as it can matter here: ASCII letters, and the two non-ASCII
// letters whose lower-case forms are ASCII (U+0130 capital I with dot, U+212A Kelvin sign).
// Every other character is kept, and no mode name holds one. (Unlike textio::AsciiLowered,
// on purpose: mode names are lower-cased as Unicode lower-cases them.)
std::string LowerForMode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB0) {
      // The bytes C4 B0 are U+0130, so "EDİT" becomes "edit"; the second byte is skipped below.
      out += 'i';
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
               static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void AppSettings::setResolveMode(std::string_view text) {
  if (std::optional<cfg::ResolveMode> mode = ResolveModeFromLower(LowerForMode(text))) {
    ResolveMode = *mode;
    return;
  }
  // The text is a view that need not end in a zero byte, so its length is passed along.
  log::Printf("invalid resolve mode provided (%.*s) - defaulting to %s",
              static_cast<int>(text.size()), text.data(),
              std::string(ResolveModeName(cfg::ResolveMode::kMessage)).c_str());
  ResolveMode = cfg::ResolveMode::kMessage;
}

std::string_view DefaultHomeserver() { return PELORIN_DEFAULT_HOMESERVER; }

Environment ProcessEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

void setDefaults(AppSettings& settings) {
  // Fields not set here keep the initial values from their declarations.
  settings.ServerPort = kDefaultServerPort;
  settings.ServerHost = std::string(kDefaultServerHost);
  settings.HomeserverURL = std::string(DefaultHomeserver());
  settings.ResolveMode = cfg::ResolveMode::kMessage;
  settings.MetricRounding = kDefaultMetricRounding;
}

bool validateConfiguration(const AppSettings& settings, std::string& out) {
  if (settings.VersionMode) return true;
  bool ok = true;
  auto missing = [&](const char* flag, const char* variable) {
    out += "missing parameter '-";
    out += flag;
    out += "' or '";
    out += variable;
    out += "'\n";
    ok = false;
  };
  if (settings.AccessToken.empty()) {  // with a token, no password login happens
    if (settings.UserID.empty()) missing("user", "VOK_MATRIX_USER");
    if (settings.UserPassword.empty()) missing("password", "VOK_MATRIX_PASSWORD");
  }
  if (settings.HomeserverURL.empty()) missing("homeserver", "VOK_MATRIX_HOMESERVER");
  if (settings.ServerPort < kMinServerPort || settings.ServerPort > kMaxServerPort) {
    // Large enough: with a 20-character port number the line has 80 characters.
    char line[128];
    std::snprintf(line, sizeof line, "invalid server port, must be within %lld and %lld (found %lld)\n",
                  static_cast<long long>(kMinServerPort), static_cast<long long>(kMaxServerPort),
                  static_cast<long long>(settings.ServerPort));
    out += line;
    ok = false;
  }
  return ok;
}

ParseOutcome ParseArgs(const std::vector<std::string>& args, const Environment& env) {
  ParseOutcome outcome;
  AppSettings& s = outcome.settings;
  setDefaults(s);
  // What the environment got wrong is held back until the command line is read, so that -version
  // and help still work with a bad variable, and a command-line error is reported first.
  std::string refused = updateSettingsFromEnvironment(s, env);
  if (auto status = updateSettingsFromCommandLine(s, args, outcome.err)) {
    outcome.exit_status = status;
    return outcome;
  }
  if (!refused.empty() && !s.VersionMode) {
    outcome.err = std::move(refused);  // one line each, without the usage text
    outcome.exit_status = 1;
    return outcome;
  }
  if (!validateConfiguration(s, outcome.out)) {
    // The failed tests go to standard output, the usage text to standard error.
    outcome.err += UsageText(args.empty() ? std::string_view() : std::string_view(args[0]));
    outcome.exit_status = 1;
  }
  return outcome;
}

AppSettings Parse(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = ParseArgs(args, ProcessEnvironment());
  textio::WriteAll(STDOUT_FILENO, outcome.out);
  textio::WriteAll(STDERR_FILENO, outcome.err);
  // Tests whether a status is present, not its value: help reports 0 and must end the process too.
  if (outcome.exit_status) std::exit(*outcome.exit_status);
  return outcome.settings;
}

}  // namespace pelorin::cfg
