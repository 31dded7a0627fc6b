// Hand-written because the option syntax, its error messages and the usage text are part of the
// program's interface and must come out byte for byte; no option library produces them.
#include "service/cfg/cli.h"

#include "base/json/utf8.h"

#include <algorithm>
#include <array>

namespace pelorin::cfg {
namespace {

// Decides how ParseOne reads a value: a kBool option never takes the following word, while the
// other two do when there is no "=".
enum class Kind { kBool, kString, kInt };

// One row of the table that the parser and the usage text share. A new row also needs a branch in
// Parser::Set and a line in updateSettingsFromCommandLine, or its value is accepted and then
// dropped.
struct Option {
  const char* name;
  Kind kind;
  std::string default_text;  // as the usage text shows it; empty or "0" is not shown
  std::string help;
};

// Built on the first call and constant from then on, so the pointers that FindOption returns stay
// valid.
const std::vector<Option>& Options() {
  static const std::vector<Option> options = [] {
    std::vector<Option> o = {
        {"version", Kind::kBool, "false", "show version info and exit"},
        {"user", Kind::kString, "", "username used to login to matrix"},
        {"password", Kind::kString, "", "password used to login to matrix"},
        {"homeserver", Kind::kString, std::string(DefaultHomeserver()),
         "url of the homeserver to connect to"},
        {"host", Kind::kString, std::string(kDefaultServerHost),
         "host address the server connects to"},
        {"port", Kind::kInt, std::to_string(kDefaultServerPort), "port to run the webserver on"},
        {"metricRounding", Kind::kInt, std::to_string(kDefaultMetricRounding),
         "round metric values to the specified decimal places (set -1 to disable rounding)"},
        {"logPayload", Kind::kBool, "false",
         "print the contents of every alert request received from grafana"},
        {"resolveMode", Kind::kString, std::string(ResolveModeName(ResolveMode::kMessage)),
         "set how to handle resolved alerts - valid options are: 'message', 'reaction', 'reply'"},
        {"env", Kind::kBool, "false",
         "ignore all other flags and read all configuration from environment variables"},
    };
    // Byte order of the names: the usage text starts with env and ends with version, however the
    // rows above are arranged.
    std::sort(o.begin(), o.end(), [](const Option& a, const Option& b) {
      return std::string_view(a.name) < std::string_view(b.name);
    });
    return o;
  }();
  return options;
}

const Option* FindOption(std::string_view name) {
  for (const Option& o : Options()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Takes exactly the spellings listed: "yes", "on" and "tRUE" give nothing, which ParseOne reports
// as an error.
std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), s) != yes.end()) return true;
  if (std::find(no.begin(), no.end(), s) != no.end()) return false;
  return std::nullopt;
}

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Other characters may change as well, but none
// of them becomes a letter, so comparing the result with letters is sound.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// "_" may stand only between digits, or between a base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  // The kind of the character before: '^' for the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. "1_000" passes; "_1", "1__0" and "1_" do not.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1f" pass.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseFlagInt compares these by address, not by text, so an error must be one of these two
// constants.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

struct UintParse {
  uint64_t value = 0;
  const char* error = nullptr;
};

// The prefix selects the base: "0b", "0o", "0x", or a bare leading "0" for octal, so "010" is 8
// and "0x10" is 16. On overflow it stops at once, without looking at the characters that follow.
UintParse ParseUnsigned(std::string_view s0) {
  if (s0.empty()) return {0, kParseError};
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" comes here too: no digit is left and the result is 0. So does "0x" with nothing
      // after it, whose 'x' is then refused as a digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = ~uint64_t{0};
  // The least n whose product with the base no longer fits. For base 10 it is 1844674407370955162,
  // and ten times that is 18446744073709551620, above the maximum 18446744073709551615.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return {0, kParseError};
    }
    // Refuses the '8' in "08" as well as a letter in a decimal number.
    if (d >= base) return {0, kParseError};
    if (n >= cutoff) return {max, kRangeError};
    n *= base;
    // The product fits, but the sum can still wrap: for 18446744073709551616, n is
    // 18446744073709551610 here and adding 6 gives 0.
    uint64_t n1 = n + d;
    if (n1 < n) return {max, kRangeError};
    n = n1;
  }
  // The loop skipped the underscores, so their places are checked now, on the whole text because
  // the prefix matters.
  if (underscores && !UnderscoresOk(s0)) return {0, kParseError};
  return {n, nullptr};
}

// Walks args from index 1, past the program path. Messages are appended to the caller's err; flags
// collects the values and the names of the options given.
struct Parser {
  const std::vector<std::string>& args;
  size_t next = 1;
  std::string& err;
  ParsedFlags flags;

  // Writes the message and the usage text; the caller exits with status 2.
  int Fail(const std::string& message) {
    err += message;
    err += '\n';
    err += UsageText(args.empty() ? std::string_view() : std::string_view(args[0]));
    return 2;
  }

  // Uses only the argument that fits the option's kind. An option given twice keeps its last
  // value, and its name is then listed twice, which does no harm to the lookup.
  void Set(const Option& o, std::string_view text, bool bool_value, int64_t int_value) {
    std::string_view n = o.name;
    if (n == "version") flags.version = bool_value;
    else if (n == "env") flags.env = bool_value;
    else if (n == "logPayload") flags.logPayload = bool_value;
    else if (n == "user") flags.user = text;
    else if (n == "password") flags.password = text;
    else if (n == "homeserver") flags.homeserver = text;
    else if (n == "host") flags.host = text;
    else if (n == "resolveMode") flags.resolveMode = text;
    else if (n == "port") flags.port = int_value;
    else if (n == "metricRounding") flags.metricRounding = int_value;
    flags.actual.emplace_back(o.name);
  }

  // One option word. Returns false when parsing is over; sets `status` when it must exit.
  bool ParseOne(std::optional<int>& status) {
    if (next >= args.size()) return false;
    const std::string& word = args[next];
    // A word without a dash, or a lone "-", ends the options and is not consumed. "--" ends them
    // as well, but is consumed.
    if (word.size() < 2 || word[0] != '-') return false;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {
        ++next;
        return false;
      }
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      status = Fail("bad flag syntax: " + word);
      return false;
    }
    ++next;
    bool has_value = false;
    std::string value;
    // Splits at the first "=": "-password=a=b" has the value "a=b", and "-user=" has an empty
    // value that still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    const Option* option = FindOption(name);
    if (option == nullptr) {
      // Asking for help ends with status 0 and the usage text alone; any other unknown name ends
      // with status 2.
      if (name == "help" || name == "h") {
        err += UsageText(args[0]);
        status = 0;
        return false;
      }
      status = Fail("flag provided but not defined: -" + name);
      return false;
    }
    // The next word is left alone: in "-logPayload false" the option becomes true, and "false"
    // then ends the parsing.
    if (option->kind == Kind::kBool) {
      bool b = true;
      if (has_value) {
        auto parsed = ParseBool(value);
        if (!parsed) {
          status = Fail("invalid boolean value " + QuoteText(value) + " for -" + name + ": " +
                        kParseError);
          return false;
        }
        b = *parsed;
      }
      Set(*option, {}, b, 0);
      return true;
    }
    // The next word is taken whatever it looks like: "-user -port" sets the user to "-port".
    if (!has_value && next < args.size()) {
      has_value = true;
      value = args[next++];
    }
    if (!has_value) {
      status = Fail("flag needs an argument: -" + name);
      return false;
    }
    int64_t n = 0;
    if (option->kind == Kind::kInt) {
      IntParse parsed = ParseFlagInt(value);
      if (parsed.error != nullptr) {
        status = Fail("invalid value " + QuoteText(value) + " for flag -" + name + ": " +
                      parsed.error);
        return false;
      }
      n = parsed.value;
    }
    Set(*option, value, false, n);
    return true;
  }
};

// Characters that are shown escaped although they are valid: separators, format and private
// use characters, and non-characters. Unassigned code points are not known here and are shown.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;  // tag characters
  // The mask drops the lowest bit and the plane number, so the second test catches the last two
  // code points of every plane, such as U+FFFF and U+1FFFE.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

// Tells an option given with an empty or default value from one not given at all.
bool ParsedFlags::wasCliFlagProvided(std::string_view name) const {
  return std::find(actual.begin(), actual.end(), name) != actual.end();
}

IntParse ParseFlagInt(std::string_view s) {
  if (s.empty()) return {0, kParseError};
  bool negative = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    digits.remove_prefix(1);
  }
  UintParse u = ParseUnsigned(digits);
  if (u.error == kParseError) return {0, kParseError};
  // 2^63 is one more than the largest int64_t, but it is the magnitude of the smallest, so it is
  // accepted only after a minus sign.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (u.error == kRangeError || (!negative && u.value >= cutoff) || (negative && u.value > cutoff))
    return {0, kRangeError};
  if (negative) {
    // INT64_MIN is written out because 2^63 has no positive int64_t that could be negated.
    return {u.value == cutoff ? INT64_MIN : -static_cast<int64_t>(u.value), nullptr};
  }
  return {static_cast<int64_t>(u.value), nullptr};
}

std::string QuoteText(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t len = json::DecodeUtf8(s, i, r);
    if (len == 0) {
      // Not valid UTF-8 here: this one byte is written in hex, 0xFF as \xff, and decoding resumes
      // at the next. Unsigned, as a negative char would index outside the hex table.
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    i += len;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      json::AppendUtf8(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += hex[r >> 4];
            out += hex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string UsageText(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const Option& o : Options()) {
    out += "  -";
    out += o.name;
    if (o.kind == Kind::kString) out += " string";
    if (o.kind == Kind::kInt) out += " int";
    out += "\n    \t";
    out += o.help;
    if (o.kind == Kind::kString && !o.default_text.empty()) {
      out += " (default " + QuoteText(o.default_text) + ")";
    } else if (o.kind == Kind::kInt && o.default_text != "0") {
      out += " (default " + o.default_text + ")";
    }
    out += '\n';
  }
  return out;
}

FlagParse ParseFlags(const std::vector<std::string>& args, std::string& err) {
  Parser parser{args, 1, err, {}};
  std::optional<int> status;
  // The work is done in the condition. Each true result has consumed at least one word, so the
  // loop ends.
  while (parser.ParseOne(status)) {
  }
  // The parser's position is not passed on, so words after the options are ignored without a
  // message.
  return {std::move(parser.flags), status};
}

std::optional<int> updateSettingsFromCommandLine(AppSettings& settings,
                                                 const std::vector<std::string>& args,
                                                 std::string& err) {
  FlagParse parsed = ParseFlags(args, err);
  // Nothing has been copied yet, so a refused command line leaves the settings as they were.
  if (parsed.exit_status) return parsed.exit_status;
  const ParsedFlags& f = parsed.flags;
  // With -env the other flags are dropped, -version included, but only after all were parsed: a
  // malformed one has already ended the start above.
  if (f.env) return std::nullopt;
  settings.VersionMode = f.version;
  // Only options that were given are copied; otherwise an absent one would overwrite the value
  // from the environment or the defaults.
  if (f.wasCliFlagProvided("user")) settings.UserID = f.user;
  if (f.wasCliFlagProvided("password")) settings.UserPassword = f.password;
  if (f.wasCliFlagProvided("homeserver")) settings.HomeserverURL = f.homeserver;
  if (f.wasCliFlagProvided("host")) settings.ServerHost = f.host;
  if (f.wasCliFlagProvided("port")) settings.ServerPort = f.port;
  if (f.wasCliFlagProvided("logPayload")) settings.LogPayload = f.logPayload;
  if (f.wasCliFlagProvided("metricRounding")) settings.MetricRounding = f.metricRounding;
  if (f.wasCliFlagProvided("resolveMode")) settings.setResolveMode(f.resolveMode);
  return std::nullopt;
}

}  // namespace pelorin::cfg
