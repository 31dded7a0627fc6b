// Runs a program as a child process with a clean environment and collects its standard output
// and standard error while it runs, for tests that treat the real binary as a black box.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::testing {

struct ExitInfo {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, or 0
};

class Process {
 public:
  // `env` is the whole environment of the child, apart from PATH and TZ, which are passed on.
  Process(std::vector<std::string> args, std::map<std::string, std::string> env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig);
  // Waits for the child to end; nothing when it is still running after `timeout`.
  std::optional<ExitInfo> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string Out();
  std::string Err();
  // Waits until standard error holds `text`; false on timeout or when the child ended first.
  bool WaitForErr(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  void ReadLoop(int out_fd, int err_fd);

  std::string program_;
  pid_t pid_ = -1;
  std::optional<ExitInfo> exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  std::thread reader_;
};

// Runs the program to its end and returns its exit and both outputs; throws when it still runs
// after `timeout` (it is then killed).
struct RunResult {
  ExitInfo exit;
  std::string out, err;
};
RunResult RunProgram(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A "<field>: N kB" line of /proc/<pid>/status (VmHWM, VmRSS, RssAnon, ...) in KiB; -1 when it
// cannot be read.
long ProcStatusKiB(pid_t pid, const std::string& field);

// The descriptors the process has open.
int OpenDescriptors(pid_t pid);

// Drops the "YYYY/MM/DD HH:MM:SS " prefix of every log line.
std::string StripLogTimes(const std::string& log);

// How often `part` occurs in `text`, overlapping occurrences included.
size_t Count(const std::string& text, const std::string& part);

}  // namespace pelorin::testing
