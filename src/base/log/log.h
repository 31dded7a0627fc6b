// The process logger: every line goes to standard error as
//   "YYYY/MM/DD HH:MM:SS <message>\n"
// in local time, with the line feed added when the message has none. There are no levels.
// Each line is written with one write() call (or with other whole lines, see HoldLines), so lines
// from many threads never interleave: the kernel keeps a write of at most PIPE_BUF bytes whole,
// so such lines share a process-wide reader-writer lock, and longer lines take it alone. Safe to
// call from any thread at any time, also during exit.
//
// Never pass a password or an access token here.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::log {

void Print(std::string_view message);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Holds the calling thread's lines, to be written together by FlushHeld(): an event loop's
// thread gathers the lines of one turn of its loop into one write() instead of one per line.
// `schedule(context)` is called for a first line to hold: it returns true when it has seen to it
// that FlushHeld() runs on this thread soon (the loop posts it), and false to have the line
// written at once (a loop with little to do). Held lines stay in order with the thread's other
// lines, one write() never holds more than PIPE_BUF bytes of them, and they are written at the
// latest when the thread ends. A null `schedule` writes what is held and holds no more.
// Measured: at 128 connections `write` calls per forward 1.00 -> 0.10-0.29; held at every load
// the post cost more than it saved (bench/README.md, "Heuristics").
void HoldLines(bool (*schedule)(void* context), void* context);
void FlushHeld();

// Escapes control characters (C0 and DEL) as \n, \r, \t or \xNN, so that a value taken from a
// request cannot start a line of its own in the log.
std::string EscapeControl(std::string_view text);

}  // namespace pelorin::log
