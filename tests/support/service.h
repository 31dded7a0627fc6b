// Runs the real pelorin binary against a development homeserver, both on loopback.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "support/devhomeserver.h"
#include "support/process.h"
#include "support/tcp.h"

namespace pelorin::testing {

using Env = std::map<std::string, std::string>;

// A port that was free a moment ago.
int FreePort();

// Starts a server on a port from FreePort: `launch(port)` starts it and returns its process,
// `ready()` waits until it serves. A port free a moment ago can be taken by another test before
// the server binds it (ctest -j): when the server was not ready and its standard error says
// "already in use" (pelorin's "Address already in use", Go's "address already in use"), it is
// started again on another port, five times at most. Returns what the last `ready()` said.
bool StartOnFreePort(const std::function<Process&(int port)>& launch,
                     const std::function<bool()>& ready);
// Waits for the process's "ready" line and for its listener on `port` to accept connections.
bool WaitServing(Process& p, int port);

class Service {
 public:
  // `env` adds to (or replaces) the login settings; the homeserver is started first.
  // `prepare` runs on the homeserver before pelorin starts (to script slow answers, say).
  explicit Service(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {},
                   bool wait_ready = true,
                   const std::function<void(DevHomeserver&)>& prepare = nullptr,
                   std::vector<std::string> homeserver_args = {});
  // pelorin alone, against a homeserver that the caller owns and keeps alive longer (several
  // services on one homeserver, or one started again on it).
  Service(DevHomeserver& shared, std::map<std::string, std::string> env, bool wait_ready = true);

  DevHomeserver& homeserver() { return *hs_; }
  Process& process() { return *process_; }
  int port() const { return port_; }
  // Waits for "ready" and for the listener to accept connections.
  bool WaitReady();
  // Waits (up to 10 s) until pelorin's sync loop waits in a long poll on the homeserver (a
  // /sync from a position), so that its connection counts among what the process holds idle and
  // its first sync has been made. `loops`: how many pelorins on the homeserver must have done
  // so (each polls on a connection of its own).
  bool WaitSyncing(size_t loops = 1);
  // Sends SIGINT and waits for the end.
  std::optional<ExitInfo> Interrupt();
  // Every event the homeserver holds for the room, in order.
  nlohmann::json Events(const std::string& room);
  // The value of the metrics line that starts with `line_start`, or "<missing>".
  std::string Metric(const std::string& line_start);

  // The log without its date and time stamps.
  std::string Log() { return StripLogTimes(process_->Err()); }

  // One request on a fresh connection: method, target, body, extra header lines.
  std::optional<RawResponse> Request(const std::string& method, const std::string& target,
                                     const std::string& body = "", const std::string& headers = "",
                                     int timeout_ms = 10000);

 private:
  void Launch(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
              bool wait_ready);

  std::unique_ptr<DevHomeserver> homeserver_;  // null when the homeserver is shared
  DevHomeserver* hs_ = nullptr;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// Waits (up to 10 s) until pelorin's sync loop has handled what the homeserver holds now: it
// asks for a sync from the homeserver's present position (read through a sync of `probe`, a user
// in no room) or a later one, which it does only after its listeners ran on the answer that
// carried it and its position was kept. (A count of its syncs taken now can already hold the one
// that the change woke, and wait in vain.)
bool SyncedPast(DevHomeserver& hs, const MatrixUser& probe);

// How often the service's log holds `part`, once it holds it `want` times or after 2 s: the log is
// read from the child's standard error by a thread of the test, and a worker writes its lines at
// the end of a turn, so a line can come after the answer that a socket already brought.
size_t LogCount(Service& s, const std::string& part, size_t want);

}  // namespace pelorin::testing
