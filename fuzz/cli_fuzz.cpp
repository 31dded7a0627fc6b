// The command-line parser fed arbitrary argument lists (words split at NUL bytes) and a fixed
// environment: it never crashes, and every exit it asks for is one of the documented statuses,
// reported rather than taken.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/cfg/cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"pelorin"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  args.push_back(word);
  pelorin::cfg::Environment env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "VOK_MATRIX_USER") return "u";
    if (std::string(name) == "VOK_MATRIX_PASSWORD") return "p";
    return std::nullopt;
  };
  pelorin::cfg::ParseOutcome o = pelorin::cfg::ParseArgs(args, env);
  if (o.exit_status) {
    int s = *o.exit_status;
    if (s != 0 && s != 1 && s != 2) std::abort();
    if (o.err.find("Usage of pelorin:\n") == std::string::npos) std::abort();
  } else {
    const auto& st = o.settings;
    if (!st.VersionMode && (st.UserID.empty() || st.ServerPort < 1000 || st.ServerPort > 65535))
      std::abort();
    // Every mode has its word, and the word names that mode again.
    if (pelorin::cfg::ResolveModeFromLower(pelorin::cfg::ResolveModeName(st.ResolveMode)) !=
        st.ResolveMode)
      std::abort();
  }
  return 0;
}
