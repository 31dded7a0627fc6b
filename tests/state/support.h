// What the state tests share: alert bodies with a rule of their own, the homeserver's events by
// kind, a temporary directory, a process's private memory, and a real PostgreSQL server.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/service.h"

namespace pelorin::testing {

// A legacy alert for rule `rule`, named "k<rule>" so that its message can be found again; its
// key is "1.0.0.<rule>". `message` is the alert's text (it makes the message longer).
std::string RuleAlert(const std::string& state, long rule, const std::string& message = "");

// One forward over a kept-alive connection, for load from several threads.
struct Forwarder {
  explicit Forwarder(int port) : port_(port) {}
  // The status of the answer, or 0 when none came (the connection is then opened again).
  int Post(const std::string& body, const std::string& room = "!r");

 private:
  int port_;
  std::unique_ptr<TcpClient> client_;
};

// The homeserver's events in `room`, by kind.
struct RoomEvents {
  std::map<long, std::vector<std::string>> messagesByRule;  // alert messages' event IDs, by rule
  std::vector<std::string> resolvedMessages;  // "RESOLVED" messages that answer nothing
  std::vector<std::string> reactedTo;         // the event each reaction relates to
  std::vector<nlohmann::json> replies;        // replies (their content)
};
RoomEvents ReadRoom(DevHomeserver& hs, const std::string& room = "!r");

// A directory under $TMPDIR (else /tmp), removed with everything in it at the end: by the
// destructor or, when the process ends without running it (a signal, SIGKILL included, as ctest
// kills a test at its timeout, or an abort), by a watchdog. That is a process of a session of its
// own, outside this process's tree, waiting for the end of a pipe that only this process holds;
// once it ends it runs `stop_first` (a program and its arguments, in the directory), such as
// stopping a server that keeps its files there, and removes the directory.
class TempDir {
 public:
  explicit TempDir(const std::vector<std::string>& stop_first = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int watchdog_ = -1;  // the write end of the watchdog's pipe
};

// A PostgreSQL server of the test's own (Debian's postgresql package): a new cluster in a
// temporary directory, run as an unprivileged user when the test runs as root, listening on a
// free loopback port with password authentication for the user "pelorin". Stopped and removed at
// the end, also when the test process is killed (see TempDir). Throws with a clear message when
// the server programs are missing or it cannot start.
class Postgres {
 public:
  static constexpr const char* kPassword = "pg-test-secret";

  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  int port() const { return port_; }
  // postgres://pelorin:<password>@127.0.0.1:<port>/postgres
  std::string Url(const std::string& password = kPassword) const;
  void Stop();   // fast shutdown: open connections are ended
  void Start();  // on the same port
  // Runs `sql` and returns the first column of every row (text); throws on failure.
  std::vector<std::string> Query(const std::string& sql) const;

 private:
  static std::vector<std::string> AsOwner(std::vector<std::string> args);
  void Run(std::vector<std::string> args) const;
  void StopNow() const;  // immediate shutdown of whatever runs there; never throws

  std::string bin_;
  TempDir dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace pelorin::testing
