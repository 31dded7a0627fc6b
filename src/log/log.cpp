#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "textio/write.h"

namespace pelorin::log {
namespace {

// A plain mutex with static storage and a trivial destructor on glibc, so that a thread still
// logging while the process exits never meets a destroyed lock.
std::mutex& WriteLock() {
  static std::mutex* m = new std::mutex;  // never freed: outlives every other static
  return *m;
}

// Writes one whole line. A line of at most PIPE_BUF bytes goes out in one write(), which the
// kernel keeps whole against other writers on every kind of standard error (a pipe or socket to a
// supervisor, a file, a terminal), so those take no lock: under load every worker logs each
// forward, and a lock held across the write made them queue behind one another. Longer lines
// take the lock, so that no two of them mix.
void WriteWhole(std::string_view line) {
  if (line.size() <= PIPE_BUF) {
    textio::WriteAll(STDERR_FILENO, line);  // nowhere left to report a failure
    return;
  }
  std::lock_guard lock(WriteLock());
  textio::WriteAll(STDERR_FILENO, line);
}

// "2026/12/20 05:32:28 ", made again only when the second changes (per thread, so no lock).
std::string_view Prefix() {
  static const bool tz_ready = [] {
    ::tzset();
    return true;
  }();
  (void)tz_ready;
  thread_local std::time_t last = -1;
  thread_local char text[32];
  thread_local size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm local{};
    ::localtime_r(&now, &local);
    int n = std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
    size = n > 0 ? std::min(static_cast<size_t>(n), sizeof text - 1) : 0;
    last = now;
  }
  return {text, size};
}

void WriteLine(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  WriteWhole(line);
}

}  // namespace

void Print(std::string_view message) { WriteLine(Prefix(), message); }

void Printf(const char* format, ...) {
  // Formatted once into a stack buffer, straight after the time prefix; longer lines take a
  // second pass into a string of their size.
  char buffer[512];
  std::string_view prefix = Prefix();
  std::memcpy(buffer, prefix.data(), prefix.size());
  char* text = buffer + prefix.size();
  size_t room = sizeof buffer - prefix.size() - 1;  // one left for the line end
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(text, room, format, copy);
  va_end(copy);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < room) {
    va_end(args);
    size_t size = prefix.size() + static_cast<size_t>(n);
    if (n == 0 || text[n - 1] != '\n') buffer[size++] = '\n';
    WriteWhole(std::string_view(buffer, size));
    return;
  }
  std::string long_text(static_cast<size_t>(n), '\0');
  std::vsnprintf(long_text.data(), long_text.size() + 1, format, args);
  va_end(args);
  WriteLine(prefix, long_text);
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          static const char hex[] = "0123456789abcdef";
          out += "\\x";
          out += hex[u >> 4];
          out += hex[u & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace pelorin::log
