// The command-line layer of the settings, with a hand-written option parser: its syntax, its
// messages and its usage text are part of the program's interface, so they are kept exactly.
//
//   -name value, -name=value, --name (two dashes mean the same), boolean -name or -name=false;
//   integers in decimal, 0x hex, 0o / leading 0 octal, 0b binary, with sign and "_" separators;
//   parsing stops at the first word without a dash, at a lone "-", and after "--".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/cfg/cfg.h"

namespace pelorin::cfg {

// The values seen on the command line, and which options were given explicitly.
struct ParsedFlags {
  bool version = false;
  bool env = false;
  bool logPayload = false;
  std::string user, password, homeserver, host, resolveMode;
  int64_t port = 0, metricRounding = 0;
  std::vector<std::string> actual;  // names of the options set during parsing, in order

  bool wasCliFlagProvided(std::string_view name) const;
};

// Parses args (args[0] is the program path). On a help request or a malformed line, writes the
// message and usage text to `err` and returns the exit status instead of the flags.
struct FlagParse {
  ParsedFlags flags;
  std::optional<int> exit_status;
};
FlagParse ParseFlags(const std::vector<std::string>& args, std::string& err);

// "Usage of <program>:" and one entry per option, in alphabetical order.
std::string UsageText(std::string_view program);

// Parses the command line and applies the explicitly given options to `settings`. Returns the
// exit status when parsing ended the run.
std::optional<int> updateSettingsFromCommandLine(AppSettings& settings,
                                                 const std::vector<std::string>& args,
                                                 std::string& err);

// Integer syntax of the command line (base prefixes, sign, "_"); the error is "parse error" or
// "value out of range".
struct IntParse {
  int64_t value = 0;
  const char* error = nullptr;
};
IntParse ParseFlagInt(std::string_view text);

// The double-quoted form of a text, with the escapes used in option messages.
std::string QuoteText(std::string_view text);

}  // namespace pelorin::cfg
