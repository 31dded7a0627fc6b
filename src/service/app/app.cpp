#include "service/app/app.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "build_info.h"
#include "base/log/log.h"
#include "matrix/session/session.h"
#include "matrix/sync/loop.h"
#include "matrix/transport/transport.h"
#include "service/e2ee/setup.h"
#include "service/lead/lead.h"
#include "service/position/position.h"
#include "service/server/server.h"
#include "service/session/sealed.h"
#include "state/opener/state.h"
#include "base/textio/write.h"

namespace pelorin::app {

ContextPtr listenForInterrupt() {
  auto ctx = std::make_shared<Context>();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([ctx, set] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    log::Print("system call: interrupt");
    ctx->Cancel();
  }).detach();  // it may still wait when the process ends, which is fine
  return ctx;
}

void printAppVersion() {
  std::string text = PELORIN_VERSION "\n";
  text += "    build date:  " PELORIN_BUILD_DATE "\r\n";
  text += "    commit hash: " PELORIN_COMMIT "\r\n";
  text += "    built by:    " PELORIN_BUILDER "\r\n";
  textio::WriteAll(STDOUT_FILENO, text);
}

Result<void> run(const ContextPtr& ctx, const cfg::AppSettings& settings) {
  // The state first: a database that cannot be opened stops the start before the login.
  Result<state::Opened> opened = state::Open(settings.StateURL, settings.StateMaxEntries,
                                             static_cast<size_t>(settings.StatePgPipeline));
  if (!opened) return opened.error();
  std::shared_ptr<store::Store> sent = opened->store;
  // Then the listening socket: a taken or malformed address stops the start before the login
  // too, so that no session is opened that nothing would close.
  std::unique_ptr<server::Server> s = server::BuildServer(ctx, nullptr, settings, sent);
  if (Result<void> bound = s->Bind(); !bound) {
    return Error("server error: " + bound.error().text() + "\n");
  }
  matrix::ClientSettings login{settings.HomeserverURL, settings.AccessToken, settings.UserID,
                               settings.UserPassword, std::chrono::seconds(settings.RetrySeconds),
                               std::chrono::seconds(settings.TimeoutSeconds),
                               [ctx](std::chrono::milliseconds d) { return ctx->WaitFor(d); },
                               settings.RefreshToken};
  // The session outlives restarts only in a durable store, sealed with the operator's secret.
  if (opened->durable && !settings.StateSecret.empty()) {
    Result<std::shared_ptr<service::RecordsSessionKeeper>> keeper =
        service::RecordsSessionKeeper::New(opened->records, settings.StateSecret);
    if (!keeper) return keeper.error();
    login.keeper = std::move(*keeper);
  } else if (opened->durable) {
    log::Print("the matrix session is not kept across restarts: VOK_STATE_SECRET is not set");
  }
  Result<std::shared_ptr<matrix::WriteCloser>> wc = matrix::NewMatrixWriteCloser(login);
  if (!wc && ctx->Cancelled()) {
    log::Print("stopped before serving: interrupted during the login");
    return {};
  }
  if (!wc) return wc.error();
  // Between the writer and the transport: the senders that encrypt, or refuse encrypted rooms.
  auto session = std::dynamic_pointer_cast<matrix::MatrixWriteCloser>(*wc);
  service::EncryptionOptions e2ee{settings.E2ee,          settings.E2eeVerifiedOnly,
                                  opened->durable,       settings.StateSecret,
                                  settings.UserPassword, settings.HomeserverURL};
  Result<service::Encryption> encryption = service::SetUpEncryption(
      e2ee, opened->records, *session, [ctx] { return ctx->Cancelled(); });
  if (!encryption) {
    (void)session->Close();
    if (ctx->Cancelled()) {
      log::Print("stopped before serving: interrupted while setting up encryption");
      return {};
    }
    return encryption.error();
  }
  session->SendThrough(encryption->sender);
  s->SetWriteCloser(*wc);
  // The sync loop (invites; what the encrypted side hears of rooms and devices) runs while this
  // replica leads (always, alone on its state; one replica at a time on a shared PostgreSQL),
  // a new loop each time the lead is won, and ends before the logout; its position is kept in
  // the records (with a database, across restarts and from one replica to the next). A loop
  // stopped is kept to the end of the run, as what it called may still refer to it.
  std::vector<std::unique_ptr<matrix::sync::Loop>> syncs;
  auto startSync = [&] {
    matrix::sync::LoopSettings loop{session->session().userID, settings.InviteFrom};
    auto sync = std::make_unique<matrix::sync::Loop>(
        session->transport()->client(), std::move(loop),
        std::make_shared<service::RecordsPositionKeeper>(opened->records));
    if (encryption->listener) sync->AddListener(encryption->listener);
    sync->Start();
    syncs.push_back(std::move(sync));
  };
  service::LeadGate lead(opened->leadership, "matrix sync", startSync,
                         [&syncs] { syncs.back()->Stop(); });
  lead.Start();
  s->stopBeforeClose.push_back([&lead] { lead.Stop(); });
  return s->Start();
}

namespace {

// Every connection holds a descriptor, and the usual soft limit (1,024 under systemd) would turn
// clients away long before the hard limit does. A failure leaves the old limit, silently.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int Main(int argc, const char* const* argv) {
  raiseOpenFileLimit();
  ContextPtr ctx = listenForInterrupt();
  cfg::AppSettings settings = cfg::Parse(argc, argv);
  if (settings.VersionMode) {
    printAppVersion();
    return 0;
  }
  if (Result<void> r = run(ctx, settings); !r) {
    log::Print(r.error().text());
    return 1;
  }
  log::Print("done");
  return 0;
}

}  // namespace pelorin::app
