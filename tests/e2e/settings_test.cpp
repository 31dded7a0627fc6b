// The settings as the operator meets them: the real binary, its exit status and both outputs.
#include <gtest/gtest.h>

#include <regex>

#include "support/process.h"

namespace pelorin::testing {
namespace {

const std::string kBinary = PELORIN_BINARY;

std::string Usage() {
  RunResult help = RunProgram({kBinary, "-h"});
  return help.err;
}

TEST(Settings, HelpWritesUsageToStandardErrorAndExitsZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    RunResult r = RunProgram({kBinary, flag});
    EXPECT_EQ(r.exit.status, 0) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_EQ(r.err.rfind("Usage of " + kBinary + ":\n  -env\n", 0), 0u) << flag;
    EXPECT_NE(r.err.find("  -version\n    \tshow version info and exit\n"), std::string::npos);
  }
}

TEST(Settings, ExitStatusesAndOutputSplit) {
  const std::map<std::string, std::string> login = {{"VOK_MATRIX_USER", "u"},
                                                    {"VOK_MATRIX_PASSWORD", "p"}};
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    int want_status;
    std::string want_out;
    std::string want_err_head;  // standard error, log times stripped, before the usage text
  } cases[] = {
      {"nothing set", {}, {}, 1,
       "missing parameter '-user' or 'VOK_MATRIX_USER'\n"
       "missing parameter '-password' or 'VOK_MATRIX_PASSWORD'\n",
       ""},
      {"env with bad port", {"-env", "-port=abc"}, login, 2, "",
       "invalid value \"abc\" for flag -port: parse error\n"},
      {"port with blank", {}, {{"VOK_SERVER_PORT", "7000 "}}, 1,
       "missing parameter '-user' or 'VOK_MATRIX_USER'\n"
       "missing parameter '-password' or 'VOK_MATRIX_PASSWORD'\n",
       "ignoring invalid port number: 7000 \n"},
      {"port 80", {}, {{"VOK_SERVER_PORT", "80"}, {"VOK_MATRIX_USER", "u"},
                       {"VOK_MATRIX_PASSWORD", "p"}}, 1,
       "invalid server port, must be within 1000 and 65535 (found 80)\n", ""},
      {"user emptied", {"-user="}, login, 1, "missing parameter '-user' or 'VOK_MATRIX_USER'\n",
       ""},
      {"unknown flag", {"-x"}, {}, 2, "", "flag provided but not defined: -x\n"},
  };
  const std::string usage = Usage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {kBinary};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = RunProgram(args, c.env);
    EXPECT_EQ(r.exit.status, c.want_status);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(StripLogTimes(r.err), c.want_err_head + usage);
  }
}

TEST(Settings, VersionBlock) {
  for (std::vector<std::string> args : {std::vector<std::string>{kBinary, "-version"},
                                        std::vector<std::string>{kBinary, "--version=true"}}) {
    RunResult r = RunProgram(args);
    EXPECT_EQ(r.exit.status, 0);
    EXPECT_EQ(r.err, "");
    static const std::regex block(
        "[0-9]+\\.[0-9]+\\.[0-9]+\n"
        "    build date:  [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\r\n"
        "    commit hash: [0-9a-f]{40}\r\n"
        "    built by:    [^\r\n]+\r\n");
    EXPECT_TRUE(std::regex_match(r.out, block)) << r.out;
  }
}

TEST(Settings, LogLinesCarryLocalDateAndTime) {
  RunResult r = RunProgram({kBinary}, {{"VOK_SERVER_PORT", "x"}, {"TZ", "UTC"}});
  static const std::regex line("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                               "ignoring invalid port number: x\n");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

}  // namespace
}  // namespace pelorin::testing
