#include "state/support.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace pelorin::testing {

std::string RuleAlert(const std::string& state, long rule, const std::string& message) {
  return R"({"state":")" + state + R"(","ruleName":"k)" + std::to_string(rule) +
         R"(","orgId":1,"ruleId":)" + std::to_string(rule) + R"(,"message":")" + message + "\"}";
}

int Forwarder::Post(const std::string& body, const std::string& room) {
  if (!client_ || !client_->connected()) client_ = std::make_unique<TcpClient>(port_);
  client_->Send("POST /api/v0/forward?roomId=" + room + " HTTP/1.1\r\nHost: pelorin\r\n" +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::optional<RawResponse> r = client_->Read(30000);
  if (!r) {
    client_.reset();
    return 0;
  }
  return r->status;
}

RoomEvents ReadRoom(DevHomeserver& hs, const std::string& room) {
  static const std::regex rule_in_body("Rule: k([0-9]+) ");
  RoomEvents out;
  nlohmann::json all = hs.Events();
  if (!all.contains(room)) return out;
  for (const nlohmann::json& e : all[room]) {
    const nlohmann::json& content = e["content"];
    if (e["type"] == "m.reaction") {
      out.reactedTo.push_back(content["m.relates_to"]["event_id"].get<std::string>());
      continue;
    }
    if (content.contains("m.relates_to")) {
      out.replies.push_back(content);
      continue;
    }
    std::string body = content["body"].get<std::string>();
    std::smatch m;
    if (!std::regex_search(body, m, rule_in_body)) continue;
    long rule = std::stol(m[1].str());
    if (body.find(" ALERT ") != std::string::npos) {
      out.messagesByRule[rule].push_back(e["event_id"].get<std::string>());
    } else if (body.find("RESOLVED") != std::string::npos) {
      out.resolvedMessages.push_back(e["event_id"].get<std::string>());
    }
  }
  return out;
}

namespace {

// The watchdog: $1 is the directory, the rest is what runs in it before it goes. `cat` returns
// once the pipe's write end is closed: by the destructor, which removed the directory first, or
// by the kernel as the process ends. A program the test started may still write there a moment
// (an initdb whose caller was killed), hence the tries.
constexpr const char* kWatchdog = R"(d=$1; shift
cat >/dev/null
cd "$d" 2>/dev/null || exit 0
[ $# -eq 0 ] || "$@"
cd /
for try in 1 2 3 4 5 6 7 8 9 10; do
  chmod -R u+rwx "$d"; rm -rf "$d" && exit 0; sleep 0.2
done)";

// Starts the watchdog of `dir` and returns the write end of its pipe (close-on-exec, so that no
// other child of this process holds it). "setsid -f" forks: the watchdog is no child of ours,
// so neither a signal to our process group nor ctest's kill of a test's process tree reaches it.
int StartWatchdog(const std::string& dir, const std::vector<std::string>& stop_first) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> args = {"/usr/bin/setsid", "-f", "/bin/sh", "-c", kWatchdog, "sh", dir};
  args.insert(args.end(), stop_first.begin(), stop_first.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    throw std::runtime_error("cannot start the watchdog of " + dir);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);  // setsid returns once it forked
  return fds[1];
}

}  // namespace

TempDir::TempDir(const std::vector<std::string>& stop_first) {
  const char* tmp = std::getenv("TMPDIR");
  std::string name =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pelorin-state-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + name);
  path_ = name;
  try {
    watchdog_ = StartWatchdog(path_, stop_first);
  } catch (const std::runtime_error&) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    throw;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
  ::close(watchdog_);  // the watchdog finds nothing left and ends
}

namespace {

// The newest installed server's programs, such as /usr/lib/postgresql/15/bin.
std::string ServerBinaries() {
  glob_t g{};
  std::string found;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
    std::vector<std::string> all(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
      return std::stoi(a.substr(20)) < std::stoi(b.substr(20));  // after "/usr/lib/postgresql/"
    });
    found = all.back().substr(0, all.back().size() - 7);  // without "/initdb"
  }
  ::globfree(&g);
  if (found.empty()) {
    throw std::runtime_error(
        "PostgreSQL server programs not found (/usr/lib/postgresql/*/bin/initdb): install "
        "Debian's postgresql package (scripts/setup.sh --test)");
  }
  return found;
}

constexpr const char* kServerUser = "nobody";  // the owner of the cluster when we are root

// How long a server program may take: pg_ctl itself waits up to 60 s (its default) for a start
// or a stop, longer than RunProgram's default.
constexpr std::chrono::seconds kProgramTimeout(90);

}  // namespace

// The watchdog of the directory stops the server in it (relative to it: "data") before it goes.
Postgres::Postgres()
    : bin_(ServerBinaries()),
      dir_(AsOwner({bin_ + "/pg_ctl", "-D", "data", "-m", "immediate", "-w", "stop"})) {
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam(kServerUser);
    if (pw == nullptr) throw std::runtime_error("no user \"nobody\" to run PostgreSQL as");
    if (::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("cannot hand " + dir_.path() + " to nobody");
  }
  {
    std::ofstream pw(dir_.path() + "/password");
    pw << kPassword << "\n";
  }
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam(kServerUser);
    (void)::chown((dir_.path() + "/password").c_str(), pw->pw_uid, pw->pw_gid);
  }
  Run(AsOwner({bin_ + "/initdb", "-D", dir_.path() + "/data", "-U", "pelorin",
               "--pwfile=" + dir_.path() + "/password", "-A", "scram-sha-256", "--locale=C",
               "-E", "UTF8", "--no-sync"}));
  // A port from FreePort may be taken by another test before the server binds it.
  for (int attempt = 0;; ++attempt) {
    port_ = FreePort();
    try {
      Start();
      return;
    } catch (const std::runtime_error&) {
      if (attempt == 4) throw;
    }
  }
}

Postgres::~Postgres() {
  if (running_) StopNow();
}

void Postgres::StopNow() const {
  try {
    RunResult r = RunProgram(
        AsOwner({bin_ + "/pg_ctl", "-D", dir_.path() + "/data", "-m", "immediate", "-w", "stop"}),
        {}, kProgramTimeout);
    (void)r;  // "no server running" is fine
  } catch (const std::runtime_error&) {
    // pg_ctl did not end in time (it was killed): once its folder is gone the server stops
    // itself within a minute (it checks its lock file).
  }
}

std::vector<std::string> Postgres::AsOwner(std::vector<std::string> args) {
  if (::geteuid() != 0) return args;
  args.insert(args.begin(), {"/usr/sbin/runuser", "-u", kServerUser, "--"});
  return args;
}

void Postgres::Run(std::vector<std::string> args) const {
  std::string shown = args.back();
  RunResult r = RunProgram(std::move(args), {}, kProgramTimeout);
  if (r.exit.status != 0) {
    throw std::runtime_error("PostgreSQL: " + shown + " failed: " + r.err + r.out);
  }
}

std::string Postgres::Url(const std::string& password) const {
  return "postgres://pelorin:" + password + "@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

void Postgres::Start() {
  std::string options = "-p " + std::to_string(port_) + " -k " + dir_.path() +
                        " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off";
  RunResult r;
  try {
    r = RunProgram(AsOwner({bin_ + "/pg_ctl", "-D", dir_.path() + "/data", "-l",
                            dir_.path() + "/server.log", "-w", "-t", "60", "-o", options, "start"}),
                   {}, kProgramTimeout);
  } catch (const std::runtime_error& e) {
    r.err = e.what();
  }
  if (r.exit.status != 0) {
    // pg_ctl may have given up on a server that was still starting: it would run on, unowned.
    StopNow();
    std::ifstream log(dir_.path() + "/server.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    throw std::runtime_error("PostgreSQL did not start: " + r.err + r.out + text);
  }
  running_ = true;
}

void Postgres::Stop() {
  Run(AsOwner({bin_ + "/pg_ctl", "-D", dir_.path() + "/data", "-m", "fast", "-w", "stop"}));
  running_ = false;
}

std::vector<std::string> Postgres::Query(const std::string& sql) const {
  std::string conninfo = Url();
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::vector<std::string> out;
  std::string error;
  if (PQstatus(c) != CONNECTION_OK) {
    error = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
    for (int i = 0; s == PGRES_TUPLES_OK && i < PQntuples(r); ++i) out.push_back(PQgetvalue(r, i, 0));
    PQclear(r);
  }
  PQfinish(c);
  if (!error.empty()) throw std::runtime_error("PostgreSQL: " + sql + ": " + error);
  return out;
}

}  // namespace pelorin::testing
