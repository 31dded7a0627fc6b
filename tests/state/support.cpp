#include "state/support.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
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

TempDir::TempDir() {
  char name[] = "/tmp/pelorin-state-XXXXXX";
  if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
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

}  // namespace

Postgres::Postgres() : bin_(ServerBinaries()) {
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
  if (running_) {
    RunResult r = RunProgram(AsOwner({bin_ + "/pg_ctl", "-D", dir_.path() + "/data", "-m",
                                      "immediate", "-w", "stop"}));
    (void)r;
  }
}

std::vector<std::string> Postgres::AsOwner(std::vector<std::string> args) const {
  if (::geteuid() != 0) return args;
  args.insert(args.begin(), {"/usr/sbin/runuser", "-u", kServerUser, "--"});
  return args;
}

void Postgres::Run(std::vector<std::string> args) const {
  std::string shown = args.back();
  RunResult r = RunProgram(std::move(args));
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
  RunResult r = RunProgram(AsOwner({bin_ + "/pg_ctl", "-D", dir_.path() + "/data", "-l",
                                    dir_.path() + "/server.log", "-w", "-t", "60", "-o", options,
                                    "start"}));
  if (r.exit.status != 0) {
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
