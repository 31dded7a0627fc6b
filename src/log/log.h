// The process logger: every line goes to standard error as
//   "YYYY/MM/DD HH:MM:SS <message>\n"
// in local time, with the line feed added when the message has none. There are no levels.
// Each line is written with one write() call, so lines from many threads never interleave: the
// kernel keeps a write of at most PIPE_BUF bytes whole, so such lines share a process-wide
// reader-writer lock, and longer lines take it alone. Safe to call from any thread at any time,
// also during exit.
//
// Never pass a password or an access token here.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::log {

void Print(std::string_view message);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Escapes control characters (C0 and DEL) as \n, \r, \t or \xNN, so that a value taken from a
// request cannot start a line of its own in the log.
std::string EscapeControl(std::string_view text);

}  // namespace pelorin::log
