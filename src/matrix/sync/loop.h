// The one /sync loop of the service: a long poll at a time on a thread and event loop of its own
// (never a serving worker's), so that a forward never waits for it. It joins the rooms the bot
// is invited to by an allowed inviter and declines the other invites, tells the listeners what
// each answer brings, and keeps the position through a PositionKeeper.
//
//   sync::Loop loop(client, {.userID = "@pelorin:example.org"}, sync::NewMemoryPositionKeeper());
//   loop.AddListener(encryption);   // before Start
//   loop.Start();
//   ...
//   loop.Stop();                    // at SIGINT: the long poll is given up, not waited out
//
// Each /sync asks the homeserver to wait up to pollTimeout and has that plus the homeserver
// deadline (the client's timeout) to answer. A failed sync is made again after a back-off (0.5 s
// doubling to 60 s, with jitter, reset by a success), with one log line when syncing starts to
// fail and one when it works again. An answer that the access token expired refreshes the
// session (as posts do) and syncs again at once. The filter (inline, in each request) asks only
// for invites, m.room.member and m.room.encryption state and timeline events, to-device events,
// device lists and key counts. Start, Stop and AddListener: from one thread (main).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "matrix/sync/invites.h"
#include "matrix/sync/listener.h"
#include "matrix/transport/transport.h"
#include "net/httpclient/client.h"

namespace pelorin::matrix::sync {

struct LoopSettings {
  std::string userID;  // the bot's user ID
  InvitePolicy invites;
  std::chrono::milliseconds pollTimeout{30000};
};

class Loop {
 public:
  // `client`: the session's, whose tokens each request carries and whose HTTP client makes the
  // joins and leaves (the long poll has a client of its own with the longer deadline).
  Loop(std::shared_ptr<MatrixClient> client, LoopSettings settings,
       std::shared_ptr<PositionKeeper> keeper);
  ~Loop();  // Stop()
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void AddListener(std::shared_ptr<Listener> listener);
  // Starts the thread; the first sync goes out at once.
  void Start();
  // Ends the loop: a /sync, join or leave under way is given up at once, a back-off wait ends,
  // and a listener's call or a keeper's call under way is waited for (up to the homeserver
  // deadline and 2 s more; past that the loop's event loop is left behind, never destroyed
  // under a call that may still post to it, with a log line). Idempotent.
  void Stop();

 private:
  template <class T>
  struct Slot;

  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<void> HandleInvites(const SyncResponse& r);
  // Runs `work` on the loop, and answers its value, or nothing when a stop came first (the work
  // is then left to end, or to be dropped with the event loop).
  template <class T>
  boost::asio::awaitable<std::optional<T>> UnlessStopped(boost::asio::awaitable<T> work);
  // Waits `d`; false when a stop came first.
  boost::asio::awaitable<bool> Sleep(std::chrono::milliseconds d);

  std::shared_ptr<MatrixClient> client_;
  LoopSettings settings_;
  std::shared_ptr<PositionKeeper> keeper_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::shared_ptr<httpclient::Client> pollHttp_;  // declared before io_: outlives it
  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::steady_timer> wake_;  // the loop's waits; cancelled to wake it
  bool stopping_ = false;                           // loop thread only
  std::thread thread_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // guarded by doneMu_: Run has ended
};

}  // namespace pelorin::matrix::sync
