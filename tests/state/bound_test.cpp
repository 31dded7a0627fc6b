// VOK_STATE_MAX_ENTRIES through the real binary: beyond the limit the oldest entries go, one log
// line each, and a flood of distinct rules leaves memory (and the SQLite file) where it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "state/support.h"
#include "support/process.h"

namespace pelorin::testing {
namespace {

std::vector<std::string> LinesStartingWith(const std::string& log, const std::string& start) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(start, 0) == 0) out.push_back(line);
  }
  return out;
}

// The state URL of each kind of store; the PostgreSQL server is started only for its case.
struct Kind {
  std::string name;
  std::function<std::string(const TempDir&, std::unique_ptr<Postgres>&)> url;
};
const Kind kKinds[] = {
    {"memory", [](const TempDir&, std::unique_ptr<Postgres>&) { return std::string(); }},
    {"sqlite", [](const TempDir& d, std::unique_ptr<Postgres>&) { return d.path() + "/s.db"; }},
    {"postgres",
     [](const TempDir&, std::unique_ptr<Postgres>& pg) {
       pg = std::make_unique<Postgres>();
       return pg->Url();
     }},
};

// Eight rules with a limit of five: the first three are dropped, in order, each with its line;
// the other five's resolves react to their messages, the first three's find nothing.
TEST(StateBound, DropsTheOldestBeyondTheLimit) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    std::unique_ptr<Postgres> pg;
    Service s({{"VOK_STATE_URL", kind.url(dir, pg)}, {"VOK_STATE_MAX_ENTRIES", "5"},
               {"VOK_RESOLVE_MODE", "reaction"}});
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    for (long rule = 1; rule <= 8; ++rule) {
      ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", rule))->status,
                200);
    }
    EXPECT_TRUE(s.process().WaitForErr("dropped the oldest entry: 1.0.0.3\n"));
    EXPECT_EQ(LinesStartingWith(s.Log(), "state: entry limit"),
              (std::vector<std::string>{
                  "state: entry limit (5) reached, dropped the oldest entry: 1.0.0.1",
                  "state: entry limit (5) reached, dropped the oldest entry: 1.0.0.2",
                  "state: entry limit (5) reached, dropped the oldest entry: 1.0.0.3"}));
    // Newest first: a resolve that finds nothing posts a message and files it, which would
    // drop the oldest of the others.
    for (long rule = 8; rule >= 1; --rule) {
      ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", rule))->status, 200);
    }
    RoomEvents room = ReadRoom(s.homeserver());
    std::vector<std::string> want_reacted;
    for (long rule = 8; rule >= 4; --rule) want_reacted.push_back(room.messagesByRule[rule].at(0));
    EXPECT_EQ(room.reactedTo, want_reacted);
    EXPECT_EQ(room.resolvedMessages.size(), 3u);
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
}

// Posts `count` alerts of distinct rules from `first` on, over the four kept-alive connections of
// `clients`, each alert with a 6 KB text (so that each entry holds a 6 KB body). The same
// connections serve every flood, so that the same workers (and their allocator arenas) do.
void Flood(std::vector<Forwarder>& clients, long first, long count) {
  const std::string text(6000, 'x');
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  const auto n = static_cast<long>(clients.size());
  for (long t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      for (long rule = first + t; rule < first + count; rule += n) {
        if (clients[static_cast<size_t>(t)].Post(RuleAlert("alerting", rule, text)) != 200) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
}

long FileBytes(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<long>(n);
}

// 2,000 rules past a limit of 500, then 2,000 more: without the limit the second flood would add
// some 12 MB of bodies; with it, private memory stays within 4 MiB of where the first left it.
TEST(StateBound, MemoryStaysFlatUnderAFloodOfRules) {
  for (const Kind& kind : kKinds) {
    if (kind.name == "postgres") continue;  // its entries are in the server, not in pelorin
    SCOPED_TRACE(kind.name);
    TempDir dir;
    std::unique_ptr<Postgres> none;
    const std::string url = kind.url(dir, none);
    // AddressSanitizer keeps freed memory in quarantine (256 MB by default), which would count
    // as growth here; without quarantine it reuses memory as the plain allocator does.
    const char* asan = std::getenv("ASAN_OPTIONS");
    Service s({{"VOK_STATE_URL", url}, {"VOK_STATE_MAX_ENTRIES", "500"},
               {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    std::vector<Forwarder> clients;
    for (int i = 0; i < 4; ++i) clients.emplace_back(s.port());
    Flood(clients, 1, 2000);
    const long after_first = ProcStatusKiB(s.process().pid(), "RssAnon");
    const long disk_first = FileBytes(url) + FileBytes(url + "-wal");
    Flood(clients, 2001, 2000);
    const long after_second = ProcStatusKiB(s.process().pid(), "RssAnon");
    const long disk_second = FileBytes(url) + FileBytes(url + "-wal");
    ASSERT_GT(after_first, 0);
    EXPECT_LT(after_second - after_first, 4 * 1024)
        << "RssAnon " << after_first << " KiB, then " << after_second << " KiB";
    if (kind.name == "sqlite") {
      EXPECT_LT(disk_second - disk_first, 2 * 1024 * 1024)
          << "file and log: " << disk_first << " bytes, then " << disk_second;
    }
    EXPECT_EQ(s.Interrupt()->status, 0);
    EXPECT_EQ(LinesStartingWith(s.Log(), "state: entry limit (500) reached").size(), 3500u);
  }
}

}  // namespace
}  // namespace pelorin::testing
