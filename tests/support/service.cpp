#include "support/service.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace pelorin::testing {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool StartOnFreePort(const std::function<Process&(int port)>& launch,
                     const std::function<bool()>& ready) {
  for (int attempt = 0;; ++attempt) {
    Process& p = launch(FreePort());
    if (ready()) return true;
    if (attempt == 4 || p.Err().find("already in use") == std::string::npos) return false;
  }
}

Service::Service(std::map<std::string, std::string> env, std::vector<std::string> args,
                 bool wait_ready, const std::function<void(DevHomeserver&)>& prepare,
                 std::vector<std::string> homeserver_args) {
  homeserver_ = std::make_unique<DevHomeserver>(std::move(homeserver_args));
  hs_ = homeserver_.get();
  if (prepare) prepare(*homeserver_);
  Launch(env, args, wait_ready);
}

Service::Service(DevHomeserver& shared, std::map<std::string, std::string> env, bool wait_ready)
    : hs_(&shared) {
  Launch(env, {}, wait_ready);
}

void Service::Launch(const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& args, bool wait_ready) {
  StartOnFreePort(
      [&](int port) -> Process& {
        port_ = port;
        std::map<std::string, std::string> all = {
            {"VOK_MATRIX_USER", "pelorin"},
            {"VOK_MATRIX_PASSWORD", "pelorin-dev-password"},
            {"VOK_MATRIX_HOMESERVER", hs_->url()},
            {"VOK_SERVER_HOST", "127.0.0.1"},
            {"VOK_SERVER_PORT", std::to_string(port_)},
        };
        for (auto& [k, v] : env) all[k] = v;
        std::vector<std::string> argv = {PELORIN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        // A descriptor limit for the service alone, set by a shell that then becomes pelorin.
        if (auto it = all.find("PELORIN_TEST_NOFILE"); it != all.end()) {
          argv.insert(argv.begin(),
                      {"/bin/sh", "-c", "ulimit -n " + it->second + " && exec \"$0\" \"$@\""});
          all.erase(it);
        }
        process_ = std::make_unique<Process>(argv, all);
        return *process_;
      },
      [&] { return !wait_ready || WaitReady(); });
}

bool WaitServing(Process& p, int port) {
  if (!p.WaitForErr(" ready\n")) return false;
  for (int i = 0; i < 2000; ++i) {
    if (TcpClient(port).connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool Service::WaitReady() { return WaitServing(*process_, port_); }

bool Service::WaitSyncing(size_t loops) {
  for (int i = 0; i < 1000; ++i) {
    std::set<long> polling;  // the connections that carried a long poll
    for (const nlohmann::json& r : hs_->Requests(/*with_sync=*/true)) {
      const std::string target = r["target"];
      if (r["method"] == "GET" && target.find("/sync?") != std::string::npos &&
          target.find("&since=") != std::string::npos) {
        polling.insert(r["conn"].get<long>());
      }
    }
    if (polling.size() >= loops) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool SyncedPast(DevHomeserver& hs, const MatrixUser& probe) {
  const std::string token = hs.Sync(probe, "", "timeout=0")["next_batch"];
  const long now = std::stol(token.substr(1));  // "s<position>"
  for (int i = 0; i < 1000; ++i) {
    for (const nlohmann::json& r : hs.Requests(true)) {
      const std::string target = r["target"];
      const size_t at = target.find("&since=s");
      if (target.find("/sync?") == std::string::npos || at == std::string::npos) continue;
      bool bot = false;
      for (const nlohmann::json& h : r["headers"]) {
        bot = bot || (h[0] == "User-Agent" && h[1].get<std::string>().rfind("pelorin/", 0) == 0);
      }
      if (bot && std::stol(target.substr(at + 8)) >= now) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<ExitInfo> Service::Interrupt() {
  process_->Signal(SIGINT);
  return process_->Wait(std::chrono::seconds(20));
}

nlohmann::json Service::Events(const std::string& room) {
  nlohmann::json all = hs_->Events();
  return all.contains(room) ? all[room] : nlohmann::json::array();
}

std::string Service::Metric(const std::string& line_start) {
  auto r = Request("GET", "/metrics");
  std::string page = r ? r->body : "";
  size_t at = page.find(line_start + " ");
  if (at == std::string::npos) return "<missing>";
  size_t end = page.find('\n', at);
  return page.substr(at + line_start.size() + 1, end - at - line_start.size() - 1);
}

std::optional<RawResponse> Service::Request(const std::string& method, const std::string& target,
                                            const std::string& body, const std::string& headers,
                                            int timeout_ms) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: pelorin\r\n" + headers;
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  TcpClient c(port_);
  if (!c.connected()) return std::nullopt;
  c.Send(req);
  return c.Read(timeout_ms);
}

size_t LogCount(Service& s, const std::string& part, size_t want) {
  for (int i = 0; i < 200 && Count(s.Log(), part) < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Count(s.Log(), part);
}

}  // namespace pelorin::testing
