// The SQLite store through the real binary: alerts whose resolve comes after a restart, a
// kill -9 in the middle of a load, and the files it refuses to start with.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "state/support.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

// Runs `sql` on the database file `path` (creating it), outside pelorin.
void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

void KillDuringLoad(const std::string& sync);

// In each resolve mode, the resolve of an alert posted before a restart answers the message
// posted then, and the entry it consumed stays consumed after a further restart.
TEST(SqliteState, ResolveAfterRestart) {
  struct Case {
    std::string mode;
    std::string url_tail;     // after the directory
    std::string want_sync;    // as the start line shows it
    std::string want_second;  // what the resolve after the restart posts
  } cases[] = {
      {"reaction", "/state.db", "normal", "reaction"},
      {"reply", "/state.db?synchronous=full", "full", "reply"},
      {"message", "/state.db?synchronous=NORMAL", "normal", "resolved message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    DevHomeserver hs;
    TempDir dir;
    Env env{{"VOK_STATE_URL", "sqlite:" + dir.path() + c.url_tail}, {"VOK_RESOLVE_MODE", c.mode}};
    {
      Service before(hs, env);
      ASSERT_EQ(before.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 7))->status, 200);
      ASSERT_EQ(before.Interrupt()->status, 0);
    }
    RoomEvents posted = ReadRoom(hs);
    ASSERT_EQ(posted.messagesByRule[7].size(), 1u);
    const std::string message = posted.messagesByRule[7][0];
    {
      Service after(hs, env);
      ASSERT_TRUE(after.WaitReady()) << after.Log();
      EXPECT_NE(after.Log().find("state: SQLite database " + dir.path() +
                                 "/state.db (entries: 1, synchronous=" + c.want_sync + ")\n"),
                std::string::npos)
          << after.Log();
      ASSERT_EQ(after.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", 7))->status, 200);
      ASSERT_EQ(after.Interrupt()->status, 0);
    }
    RoomEvents resolved = ReadRoom(hs);
    if (c.want_second == "reaction") {
      EXPECT_EQ(resolved.reactedTo, std::vector<std::string>{message});
      EXPECT_TRUE(resolved.resolvedMessages.empty());
    } else if (c.want_second == "reply") {
      ASSERT_EQ(resolved.replies.size(), 1u);
      EXPECT_EQ(resolved.replies[0]["m.relates_to"]["m.in_reply_to"]["event_id"], message);
      json first = hs.Events()["!r"][0]["content"];
      EXPECT_EQ(resolved.replies[0]["formatted_body"],
                "<mx-reply><blockquote>" + first["formatted_body"].get<std::string>() +
                    "</blockquote></mx-reply>\xF0\x9F\x92\x9A \xEF\xB8\x8F<b>RESOLVED</b>");
    } else {
      EXPECT_EQ(resolved.resolvedMessages.size(), 1u);
      EXPECT_TRUE(resolved.reactedTo.empty());
      EXPECT_TRUE(resolved.replies.empty());
    }
    if (c.mode == "message") continue;
    // The entry was taken: after one more restart the same resolve finds nothing to answer.
    Service again(hs, env);
    ASSERT_EQ(again.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", 7))->status, 200);
    RoomEvents last = ReadRoom(hs);
    EXPECT_EQ(last.resolvedMessages.size(), 1u);
    EXPECT_EQ(last.reactedTo.size() + last.replies.size(), 1u);
  }
}

// pelorin is killed with SIGKILL while eight clients post alerts of rules of their own; started
// again on the same file, it has an entry for every alert that was answered 200. In both sync
// modes: an answer waits for the commit to be written to the file.
TEST(SqliteState, KillDuringLoadLosesNoAnsweredEntry) {
  for (const char* sync : {"", "?synchronous=full"}) {
    SCOPED_TRACE(sync);
    KillDuringLoad(sync);
  }
}

void KillDuringLoad(const std::string& sync) {
  DevHomeserver hs;
  TempDir dir;
  Env env{{"VOK_STATE_URL", dir.path() + "/state.db" + sync}, {"VOK_RESOLVE_MODE", "reaction"}};
  std::mutex mu;
  std::set<long> answered;  // rules whose alert was answered 200
  {
    Service victim(hs, env);
    ASSERT_TRUE(victim.WaitReady());
    std::atomic<bool> dead{false};
    std::vector<std::thread> clients;
    for (long t = 0; t < 8; ++t) {
      clients.emplace_back([&, t] {
        Forwarder f(victim.port());
        for (long i = 0; i < 5000 && !dead; ++i) {
          long rule = t * 100000 + i;
          if (f.Post(RuleAlert("alerting", rule)) != 200) return;
          std::lock_guard lock(mu);
          answered.insert(rule);
        }
      });
    }
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard lock(mu);
        if (answered.size() >= 400) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    victim.process().Signal(SIGKILL);
    dead = true;
    for (auto& c : clients) c.join();
    std::optional<ExitInfo> exit = victim.process().Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGKILL);
  }
  ASSERT_GE(answered.size(), 400u);
  const std::vector<long> rules(answered.begin(), answered.end());

  Service after(hs, env);
  ASSERT_TRUE(after.WaitReady()) << after.Log();
  std::vector<std::thread> clients;
  std::atomic<int> not_ok{0};
  for (size_t t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      Forwarder f(after.port());
      for (size_t i = t; i < rules.size(); i += 8) {
        if (f.Post(RuleAlert("ok", rules[i])) != 200) ++not_ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(not_ok.load(), 0);
  RoomEvents room = ReadRoom(hs);
  std::set<std::string> reacted(room.reactedTo.begin(), room.reactedTo.end());
  size_t missing = 0;
  for (long rule : rules) {
    const std::vector<std::string>& messages = room.messagesByRule[rule];
    if (messages.size() != 1 || !reacted.count(messages[0])) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << rules.size() << " answered alerts";
  EXPECT_TRUE(room.resolvedMessages.empty()) << room.resolvedMessages.size();
  EXPECT_EQ(after.Interrupt()->status, 0);
}

// Files and settings that stop the start: one line, exit status 1, no login.
TEST(SqliteState, StartErrors) {
  TempDir dir;
  const std::string& d = dir.path();
  {
    std::ofstream junk(d + "/junk.db");
    for (int i = 0; i < 200; ++i) junk << "this is not a database\n";
  }
  Sql(d + "/newer.db", "PRAGMA user_version = 4; CREATE TABLE sent_messages (key TEXT)");
  Sql(d + "/other.db", "CREATE TABLE invoices (id INTEGER)");
  ASSERT_EQ(::mkdir((d + "/readonly").c_str(), 0555), 0);
  ::chmod((d + "/readonly").c_str(), 0555);

  struct Case {
    std::string name;
    Env env;
    std::string want;  // the whole log
    bool without_root_powers = false;
  } cases[] = {
      {"not a database", {{"VOK_STATE_URL", d + "/junk.db"}},
       "state: cannot open SQLite database " + d + "/junk.db: file is not a database\n"},
      {"newer schema", {{"VOK_STATE_URL", "sqlite:" + d + "/newer.db"}},
       "state: cannot open SQLite database " + d +
           "/newer.db: it holds schema version 4, newer than this build knows (3)\n"},
      {"another program's database", {{"VOK_STATE_URL", d + "/other.db"}},
       "state: cannot open SQLite database " + d + "/other.db: it holds tables of another program\n"},
      {"read-only directory", {{"VOK_STATE_URL", d + "/readonly/state.db"}},
       "state: cannot open SQLite database " + d + "/readonly/state.db: unable to open database file\n",
       true},
      {"a directory", {{"VOK_STATE_URL", d}},
       "state: cannot open SQLite database " + d + ": unable to open database file\n"},
      {"sqlite: without a path", {{"VOK_STATE_URL", "sqlite:"}},
       "state: VOK_STATE_URL names no SQLite file\n"},
      {"unknown sync mode", {{"VOK_STATE_URL", d + "/fine.db?synchronous=extra"}},
       "state: VOK_STATE_URL asks for synchronous=extra: use normal or full\n"},
      {"unknown scheme", {{"VOK_STATE_URL", "mysql://u:pw@db/x"}},
       "state: VOK_STATE_URL names an unknown kind of database (mysql://...): use a file path, "
       "sqlite:<path>, or a postgres:// URI\n"},
      {"limit of 0", {{"VOK_STATE_URL", d + "/fine.db"}, {"VOK_STATE_MAX_ENTRIES", "0"}},
       "state: VOK_STATE_MAX_ENTRIES must be at least 1 (found 0)\n"},
      {"negative limit", {{"VOK_STATE_MAX_ENTRIES", "-5"}},
       "state: VOK_STATE_MAX_ENTRIES must be at least 1 (found -5)\n"},
  };
  DevHomeserver hs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = {
        {"VOK_MATRIX_USER", "pelorin"}, {"VOK_MATRIX_PASSWORD", "pelorin-dev-password"},
        {"VOK_MATRIX_HOMESERVER", hs.url()}, {"VOK_SERVER_HOST", "127.0.0.1"},
        {"VOK_SERVER_PORT", std::to_string(FreePort())}};
    for (auto& [k, v] : c.env) env[k] = v;
    std::vector<std::string> args = {PELORIN_BINARY};
    // Root writes into read-only directories; without those powers it cannot, as anyone else.
    if (c.without_root_powers && ::geteuid() == 0) {
      args.insert(args.begin(),
                  {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"});
    }
    RunResult r = RunProgram(args, env);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_EQ(StripLogTimes(r.err), c.want);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(hs.Stats()["logins"], 0);
  EXPECT_FALSE(std::ifstream(d + "/fine.db").good());  // nothing was opened for a bad limit
}

// The file deleted or replaced under a running pelorin: the next forward is answered 500 with a
// line naming the file, and so is every one while no file is there; once a file is there again
// it is opened and serves (the resolve of an alert filed then answers its message).
TEST(SqliteState, FileDeletedOrReplacedWhileRunning) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> remove, restore;  // restore: nothing when empty
    std::string want_line;
  } cases[] = {
      {"deleted, then a new file",
       [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       [](const std::string& path) { std::ofstream(path).flush(); }, "deleted"},
      {"replaced by another database",
       [](const std::string& path) {
         Sql(path + ".new", "PRAGMA user_version = 0");
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       nullptr, "replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevHomeserver hs;
    TempDir dir;
    const std::string path = dir.path() + "/state.db";
    Service s(hs, {{"VOK_STATE_URL", path}, {"VOK_RESOLVE_MODE", "reaction"}});
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    const MatrixUser probe = hs.AddUser("probe");
    ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 1))->status, 200);
    // The sync loop keeps its position in the same file after each sync (the post above woke
    // it): once it has handled the post, and with nothing posted before the next call's take,
    // that take is the first call after the change, the one that finds it.
    ASSERT_TRUE(SyncedPast(hs, probe)) << s.Log();
    c.remove(path);
    EXPECT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", 1))->status, 500)
        << s.Log();
    // The line can come after the answer: a serving loop writes its lines at the end of a turn.
    EXPECT_TRUE(s.process().WaitForErr("state: SQLite database " + path + " was " + c.want_line +
                                       " while open: closed; it is opened again once a file is there\n",
                                       std::chrono::seconds(10)))
        << s.Log();
    if (c.restore) {
      EXPECT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 3))->status,
                500);
      EXPECT_TRUE(s.process().WaitForErr("state: SQLite database " + path + " is missing\n",
                                         std::chrono::seconds(10)))
          << s.Log();
      c.restore(path);
    }
    ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 4))->status, 200)
        << s.Log();
    ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", 4))->status, 200);
    EXPECT_EQ(s.Interrupt()->status, 0);
    RoomEvents room = ReadRoom(hs);
    EXPECT_EQ(room.reactedTo, std::vector<std::string>{room.messagesByRule[4].at(0)});
    // The entry is in the file now at the path.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), group_concat(key) FROM sent_messages", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0) << sqlite3_column_text(st, 1);  // rule 4's entry was filed there, then taken
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

// A second pelorin on a file that one is using is refused, and the first one goes on.
TEST(SqliteState, FileInUseIsRefused) {
  DevHomeserver hs;
  TempDir dir;
  Env env{{"VOK_STATE_URL", dir.path() + "/state.db"}};
  Service first(hs, env);
  ASSERT_TRUE(first.WaitReady());
  Service second(hs, env, false);
  std::optional<ExitInfo> exit = second.process().Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_EQ(second.Log(), "state: cannot open SQLite database " + dir.path() +
                              "/state.db: database is locked (is another pelorin using it?)\n");
  EXPECT_EQ(first.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 1))->status,
            200);
  EXPECT_EQ(first.Interrupt()->status, 0);
}

}  // namespace
}  // namespace pelorin::testing
