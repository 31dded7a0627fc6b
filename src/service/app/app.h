// The process entry: interrupt watcher, settings, version block, login, serving, shutdown.
#pragma once

#include "service/cfg/cfg.h"
#include "service/server/context.h"
#include "base/error/result.h"

namespace pelorin::app {

// Blocks SIGINT in every thread of the process and starts the watcher thread, which takes one
// interrupt, logs "system call: interrupt" and cancels the returned context. Later interrupts
// stay pending and are never read. Call before any other thread is started.
ContextPtr listenForInterrupt();

// The version, build date, commit hash and builder, on standard output.
void printAppVersion();

// Logs in, builds the server and serves until the context is cancelled and the shutdown is done.
Result<void> run(const ContextPtr& ctx, const cfg::AppSettings& settings);

// The whole process; returns the exit status.
int Main(int argc, const char* const* argv);

}  // namespace pelorin::app
