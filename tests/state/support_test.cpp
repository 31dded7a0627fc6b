// The test support's PostgreSQL server and temporary folder go with the test process that made
// them however it ends: a real test of this binary is run as a child with a TMPDIR of its own
// and killed while its server runs (as ctest kills a test at its timeout, or a user's SIGTERM),
// or while its cluster is still being made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "state/support.h"

namespace pelorin::testing {
namespace {

namespace fs = std::filesystem;

std::string ThisBinary() { return fs::read_symlink("/proc/self/exe").string(); }

// The folders the child made under `parent`.
std::vector<fs::path> Folders(const std::string& parent) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    out.push_back(it->path());
  return out;
}

// The pid of the server whose postmaster.pid in `folder` says it is ready, else 0.
pid_t ReadyServer(const fs::path& folder) {
  std::ifstream in(folder / "data" / "postmaster.pid");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() < 8 || lines[7].rfind("ready", 0) != 0) return 0;
  return static_cast<pid_t>(std::stol(lines[0]));
}

// Whether `pid` runs (a zombie not reaped yet by init counts as ended).
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Case {
  const char* name;
  int signal;
  bool serverReady;  // killed once the server is ready, else while the cluster is made
};

TEST(StrayServers, AKilledTestLeavesNeitherItsServerNorItsFolder) {
  const Case cases[] = {
      {"SIGKILL, server ready", SIGKILL, true},
      {"SIGTERM, server ready", SIGTERM, true},
      {"SIGKILL, during initdb", SIGKILL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir parent;
    ::chmod(parent.path().c_str(), 0755);  // the server's owner (nobody, when root) goes through
    Process test({ThisBinary(), "--gtest_filter=StoreContract.Postgres"},
                 {{"TMPDIR", parent.path()}});
    pid_t server = 0;
    // Stopped as soon as it is seen, so that the test is caught before it ends by itself.
    ASSERT_TRUE(Eventually(
        [&] {
          std::vector<fs::path> f = Folders(parent.path());
          if (f.size() != 1) return false;
          if (!c.serverReady) return fs::exists(f[0] / "data");
          server = ReadyServer(f[0]);
          return server != 0;
        },
        std::chrono::seconds(60)))
        << test.Err();
    test.Signal(SIGSTOP);
    test.Signal(c.signal);
    test.Signal(SIGCONT);
    std::optional<ExitInfo> end = test.Wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, c.signal) << test.Out();
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        Eventually([&] { return Folders(parent.path()).empty(); }, std::chrono::seconds(30)));
    if (server != 0) {
      EXPECT_TRUE(Eventually([&] { return !Alive(server); }, std::chrono::seconds(30)));
    }
    std::printf("%s: gone %.2f s after the kill\n", c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
  }
}

}  // namespace
}  // namespace pelorin::testing
