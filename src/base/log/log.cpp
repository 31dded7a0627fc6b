#include "base/log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/textio/write.h"

namespace pelorin::log {
namespace {

// Writes one whole line with one write(). A line of at most PIPE_BUF bytes is kept whole by the
// kernel against other writers on every kind of standard error (a pipe or socket to a
// supervisor, a file, a terminal), so those lines share the lock and never wait for one another:
// under load every worker logs each forward. A longer line may be split by a pipe, so it takes
// the lock alone; writers are preferred, so that a stream of short lines cannot hold it off.
// Static and never destroyed: a thread still logging while the process exits finds it intact.
pthread_rwlock_t lines_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

void WriteWhole(std::string_view line) {
  if (line.size() <= PIPE_BUF) {
    pthread_rwlock_rdlock(&lines_lock);
  } else {
    pthread_rwlock_wrlock(&lines_lock);
  }
  textio::WriteAll(STDERR_FILENO, line);  // nowhere left to report a failure
  pthread_rwlock_unlock(&lines_lock);
}

// The lines a thread holds (HoldLines), written when the thread ends at the latest.
struct Held {
  bool (*schedule)(void*) = nullptr;
  void* context = nullptr;
  std::string text;  // whole lines, at most PIPE_BUF bytes
  ~Held() { Flush(); }
  void Flush() {
    if (text.empty()) return;
    WriteWhole(text);
    text.clear();
  }
};
thread_local Held held;

// Writes a whole line now, or holds it for the thread's next flush.
void Emit(std::string_view line) {
  Held& h = held;
  if (h.schedule == nullptr) {
    WriteWhole(line);
    return;
  }
  if (h.text.size() + line.size() > PIPE_BUF) {
    h.Flush();
    if (line.size() > PIPE_BUF) {
      WriteWhole(line);
      return;
    }
  }
  if (!h.text.empty()) {
    h.text.append(line);
    return;
  }
  bool arranged = false;
  try {
    arranged = h.schedule(h.context);
  } catch (...) {
    // no flush could be arranged: written now
  }
  if (arranged) {
    h.text.append(line);
  } else {
    WriteWhole(line);
  }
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
  Emit(line);
}

// The conversions this service's lines use, formatted as vsnprintf formats them but without its
// machinery (which costs more than the rest of a forward's logging): %s, %d, %lld, %zu and %%,
// without flags, width or precision. Writes the text into out[0, room) and returns its length;
// nothing (and what it wrote is to be ignored) for any other conversion or a text of `room`
// bytes or more, which the caller then gives to vsnprintf with the arguments from the start.
std::optional<size_t> FormatPlain(char* out, size_t room, const char* format, va_list args) {
  char* at = out;
  char* const end = out + room;
  auto put = [&at, end](const char* from, size_t size) {
    if (size >= static_cast<size_t>(end - at)) return false;  // a full buffer is vsnprintf's
    std::memcpy(at, from, size);
    at += size;
    return true;
  };
  auto put_number = [&put](auto n) {
    char digits[24];
    char* digits_end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return put(digits, static_cast<size_t>(digits_end - digits));
  };
  for (const char* f = format;;) {
    const char* percent = std::strchr(f, '%');
    size_t literal = percent == nullptr ? std::strlen(f) : static_cast<size_t>(percent - f);
    if (!put(f, literal)) return std::nullopt;
    if (percent == nullptr) return static_cast<size_t>(at - out);
    f = percent + 1;
    bool ok = false;
    if (f[0] == 's') {
      const char* s = va_arg(args, const char*);
      if (s == nullptr) s = "(null)";  // as glibc writes a null %s
      ok = put(s, std::strlen(s));
      f += 1;
    } else if (f[0] == 'd') {
      ok = put_number(va_arg(args, int));
      f += 1;
    } else if (f[0] == 'l' && f[1] == 'l' && f[2] == 'd') {
      ok = put_number(va_arg(args, long long));
      f += 3;
    } else if (f[0] == 'z' && f[1] == 'u') {
      ok = put_number(va_arg(args, size_t));
      f += 2;
    } else if (f[0] == '%') {
      ok = put("%", 1);
      f += 1;
    }
    if (!ok) return std::nullopt;
  }
}

}  // namespace

void Print(std::string_view message) {
  // A line that fits is put together on the stack, as Printf does: the string WriteLine makes
  // cost a malloc and a free per forward.
  char buffer[512];
  std::string_view prefix = Prefix();
  if (prefix.size() + message.size() + 1 > sizeof buffer) {
    WriteLine(prefix, message);
    return;
  }
  std::memcpy(buffer, prefix.data(), prefix.size());
  std::memcpy(buffer + prefix.size(), message.data(), message.size());
  size_t size = prefix.size() + message.size();
  if (message.empty() || message.back() != '\n') buffer[size++] = '\n';
  Emit(std::string_view(buffer, size));
}

void Printf(const char* format, ...) {
  // Formatted once into a stack buffer, straight after the time prefix: by FormatPlain when it
  // can, else by vsnprintf; longer lines take a second pass into a string of their size.
  char buffer[512];
  std::string_view prefix = Prefix();
  std::memcpy(buffer, prefix.data(), prefix.size());
  char* text = buffer + prefix.size();
  size_t room = sizeof buffer - prefix.size() - 1;  // one left for the line end
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  std::optional<size_t> plain = FormatPlain(text, room, format, copy);
  va_end(copy);
  int n = 0;
  if (plain) {
    n = static_cast<int>(*plain);
  } else {
    va_copy(copy, args);
    n = std::vsnprintf(text, room, format, copy);
    va_end(copy);
    if (n < 0) n = 0;
  }
  if (static_cast<size_t>(n) < room) {
    va_end(args);
    size_t size = prefix.size() + static_cast<size_t>(n);
    if (n == 0 || text[n - 1] != '\n') buffer[size++] = '\n';
    Emit(std::string_view(buffer, size));
    return;
  }
  std::string long_text(static_cast<size_t>(n), '\0');
  std::vsnprintf(long_text.data(), long_text.size() + 1, format, args);
  va_end(args);
  WriteLine(prefix, long_text);
}

void HoldLines(bool (*schedule)(void* context), void* context) {
  Held& h = held;
  if (schedule == nullptr) h.Flush();
  h.schedule = schedule;
  h.context = context;
}

void FlushHeld() { held.Flush(); }

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t kept = 0;  // text[kept, i) is copied as it is, in one append
  for (size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != 0x7f) continue;
    out.append(text.substr(kept, i - kept));
    kept = i + 1;
    switch (text[i]) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char hex[] = "0123456789abcdef";
        out += "\\x";
        out += hex[u >> 4];
        out += hex[u & 15];
      }
    }
  }
  out.append(text.substr(kept));
  return out;
}

}  // namespace pelorin::log
