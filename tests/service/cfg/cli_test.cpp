/*
 * Checks the command line layer alone, without environment or validation: the exact usage text,
 * the failures of ParseFlags, which values count as given, and the integer and quoting helpers.
 * Flags puts a program name before the words and hands back both the parse and its error text. A
 * failed parse is expected to leave one message followed by the whole usage text, so kUsage takes
 * part in the failure cases as well as in its own test.
 */
#include "service/cfg/cli.h"

#include <gtest/gtest.h>

namespace pelorin::cfg {
namespace {

// The first line carries the program name that was passed in, here "./pelorin". Options are in
// alphabetical order, and a default is shown where it is neither empty nor false. A change to an
// option's help text has to be made here too, or the failure table breaks along with IsExact.
const char kUsage[] =
    "Usage of ./pelorin:\n"
    "  -env\n"
    "    \tignore all other flags and read all configuration from environment variables\n"
    "  -homeserver string\n"
    "    \turl of the homeserver to connect to (default \"matrix.org\")\n"
    "  -host string\n"
    "    \thost address the server connects to (default \"0.0.0.0\")\n"
    "  -logPayload\n"
    "    \tprint the contents of every alert request received from grafana\n"
    "  -metricRounding int\n"
    "    \tround metric values to the specified decimal places (set -1 to disable rounding) "
    "(default 3)\n"
    "  -password string\n"
    "    \tpassword used to login to matrix\n"
    "  -port int\n"
    "    \tport to run the webserver on (default 6000)\n"
    "  -resolveMode string\n"
    "    \tset how to handle resolved alerts - valid options are: 'message', 'reaction', "
    "'reply' (default \"message\")\n"
    "  -user string\n"
    "    \tusername used to login to matrix\n"
    "  -version\n"
    "    \tshow version info and exit\n";

TEST(UsageText, IsExact) { EXPECT_EQ(UsageText("./pelorin"), kUsage); }

// `err` is filled by ParseFlags, so callers pass a fresh string for each parse to compare its
// whole content.
FlagParse Flags(std::vector<std::string> words, std::string& err) {
  words.insert(words.begin(), "./pelorin");
  return ParseFlags(words, err);
}

// Asking for help is not an error: it gives status 0 and the usage text without a message, even as
// "-help=x". Messages name the flag with one dash and without its value, so "--nope=1" is reported
// as "-nope". Bytes that cannot be printed appear escaped.
TEST(ParseFlags, FailuresWriteMessageThenUsage) {
  struct Case {
    std::vector<std::string> words;
    int want_status;
    std::string want_message;  // the line before the usage text; empty for help
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=x"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"-user"}, 2, "flag needs an argument: -user"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, 2,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-metricRounding=1.5"}, 2, "invalid value \"1.5\" for flag -metricRounding: parse error"},
      {{"-logPayload=maybe"}, 2, "invalid boolean value \"maybe\" for -logPayload: parse error"},
      {{"-version="}, 2, "invalid boolean value \"\" for -version: parse error"},
      {{"-port=\x01\xff"}, 2, "invalid value \"\\x01\\xff\" for flag -port: parse error"},
      // The first failure ends the parsing; the later word is never looked at.
      {{"-bogus", "-h"}, 2, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::string err;
    FlagParse p = Flags(c.words, err);
    // An empty optional does not equal 0, so help has to set its status explicitly for this to
    // hold.
    EXPECT_EQ(p.exit_status, c.want_status);
    EXPECT_EQ(err, c.want_message.empty() ? kUsage : c.want_message + "\n" + kUsage);
  }
}

TEST(ParseFlags, ValuesAndExplicitNames) {
  std::string err;
  // The second -user replaces the first. -logPayload takes no following word, so -port after it is
  // still read as a flag, and 0b1111101000 is 1000.
  FlagParse p = Flags({"-user", "a", "--user=b", "-logPayload", "-port", "0b1111101000",
                       "-metricRounding=-1", "-host="},
                      err);
  ASSERT_FALSE(p.exit_status);
  EXPECT_EQ(err, "");
  EXPECT_EQ(p.flags.user, "b");
  EXPECT_TRUE(p.flags.logPayload);
  EXPECT_EQ(p.flags.port, 1000);
  EXPECT_EQ(p.flags.metricRounding, -1);
  // A flag given an empty value counts as provided, which is what lets it override other sources.
  // Flag names are case-sensitive, so "Host" is unknown.
  EXPECT_TRUE(p.flags.wasCliFlagProvided("host"));
  EXPECT_EQ(p.flags.host, "");
  EXPECT_FALSE(p.flags.wasCliFlagProvided("password"));
  EXPECT_FALSE(p.flags.wasCliFlagProvided("Host"));
}

// The prefix picks the base: 0x, 0o or a bare leading 0, and 0b. So "017" is 15 and "08" fails,
// because 8 is no octal digit. An underscore may stand between digits or right after a prefix, but
// not first, last or doubled. Text that is well formed but too large gets its own error, apart
// from a syntax error.
TEST(ParseFlagInt, BasePrefixesSignsAndSeparators) {
  struct Case {
    const char* in;
    int64_t want;
    // Null means success. When it is set, `want` is a filler and is not compared.
    const char* error;
  } cases[] = {
      {"6000", 6000, nullptr},       {"0x1770", 6000, nullptr},   {"0X1770", 6000, nullptr},
      {"0o17", 15, nullptr},         {"017", 15, nullptr},        {"0b101", 5, nullptr},
      {"-0x10", -16, nullptr},       {"+5", 5, nullptr},          {"0", 0, nullptr},
      {"1_000", 1000, nullptr},      {"0x_1F", 31, nullptr},      {"0_7", 7, nullptr},
      {"1__0", 0, "parse error"},    {"_1", 0, "parse error"},    {"1_", 0, "parse error"},
      {"0x", 0, "parse error"},      {"08", 0, "parse error"},    {"", 0, "parse error"},
      {"-", 0, "parse error"},       {"+-1", 0, "parse error"},   {" 1", 0, "parse error"},
      {"1e3", 0, "parse error"},     {"0b2", 0, "parse error"},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0xFFFFFFFFFFFFFFFFFF", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    IntParse p = ParseFlagInt(c.in);
    if (c.error == nullptr) {
      EXPECT_EQ(p.error, nullptr);
      EXPECT_EQ(p.value, c.want);
    } else {
      ASSERT_NE(p.error, nullptr);
      EXPECT_STREQ(p.error, c.error);
    }
  }
}

TEST(QuoteText, EscapesLikeOptionMessages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"matrix.org", "\"matrix.org\""},
      {"a\"b\\", "\"a\\\"b\\\\\""},
      {"\n\t\a", "\"\\n\\t\\a\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xc3\xa9\xe2\x9c\x85", "\"\xc3\xa9\xe2\x9c\x85\""},  // printable non-ASCII stays
      {"\xff", "\"\\xff\""},                                  // a byte that is not UTF-8
      {"\xc2\xa0", "\"\\u00a0\""},                            // no-break space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                // format character, astral
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelorin::cfg
