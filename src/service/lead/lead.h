// Runs a piece of work (the Matrix sync loop) only while this process leads among the replicas
// sharing its state: it asks the lead at Start and again every `retry`, starts the work when the
// lead is won and stops it when the lead is lost, and stops it at Stop. With a shared lead, one
// log line per change of state (leading, another replica leading, the lead unknown because the
// database does not answer); alone on its state (always leading) it logs nothing. While the
// lead is unknown the work does not run.
//
//   service::LeadGate gate(opened.leadership, "matrix sync", [&] { loop.Start(); },
//                          [&] { loop.Stop(); });
//   gate.Start();
//   ...
//   gate.Stop();   // at SIGINT: the work is stopped at once
//
// The first ask, and the start it leads to, run on the thread calling Start (main, before
// serving: a shared database's answer may take up to its deadlines); the later ones, and `stop`,
// on a thread of the gate's own, never a serving worker's: `start` and `stop` may block it (a
// loop's Stop waits for its calls under way), and are called alternately, `start` first. Start
// and Stop: from one thread (main).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "state/store/leadership.h"

namespace pelorin::service {

class LeadGate {
 public:
  LeadGate(std::shared_ptr<store::Leadership> lead, std::string what, std::function<void()> start,
           std::function<void()> stop,
           std::chrono::milliseconds retry = std::chrono::milliseconds(store::kLeadRetry));
  ~LeadGate();  // Stop()
  LeadGate(const LeadGate&) = delete;
  LeadGate& operator=(const LeadGate&) = delete;

  void Start();
  // Stops the work if it runs (at once, even while the lead is being asked), then waits for the
  // ask under way, which its own deadlines bound. Idempotent.
  void Stop();

 private:
  enum class State { kNone, kLeading, kFollowing, kUnknown };
  boost::asio::awaitable<void> Run();
  void Become(State s, const std::string& why);

  const std::shared_ptr<store::Leadership> lead_;
  const std::string what_;
  const std::function<void()> start_, stop_;
  const std::chrono::milliseconds retry_;
  boost::asio::io_context io_;
  boost::asio::steady_timer wake_{io_};
  // The gate's thread only:
  State state_ = State::kNone;
  std::string lastWhy_;
  bool running_ = false;   // the work runs
  bool asked_ = false;     // the first ask is answered
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelorin::service
