#include "service/lead/lead.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"

namespace pelorin::service {

namespace asio = boost::asio;

LeadGate::LeadGate(std::shared_ptr<store::Leadership> lead, std::string what,
                   std::function<void()> start, std::function<void()> stop,
                   std::chrono::milliseconds retry)
    : lead_(std::move(lead)),
      what_(std::move(what)),
      start_(std::move(start)),
      stop_(std::move(stop)),
      retry_(retry) {}

LeadGate::~LeadGate() { Stop(); }

void LeadGate::Start() {
  if (thread_.joinable()) return;
  asio::co_spawn(io_, Run(), asio::detached);
  // The first ask, and the start it may lead to, on the caller's thread: when Start returns,
  // the lead is known and the work runs if it leads, as before serving begins.
  while (!asked_ && io_.run_one() > 0) {
  }
  thread_ = std::thread([this] { io_.run(); });
}

void LeadGate::Stop() {
  if (!thread_.joinable()) return;
  asio::post(io_, [this] {
    stopping_ = true;
    wake_.cancel();
    if (running_) {
      running_ = false;
      stop_();
    }
  });
  thread_.join();  // Run ends once the ask under way (if any) is answered
}

void LeadGate::Become(State s, const std::string& why) {
  if (s == state_ && why == lastWhy_) return;
  state_ = s;
  lastWhy_ = why;
  if (!lead_->shared()) return;  // alone, it always leads: nothing worth a line
  const char* here = running_ ? "stopped here" : "not run here";
  switch (s) {
    case State::kLeading:
      log::Printf("%s: this replica leads: started", what_.c_str());
      break;
    case State::kFollowing:
      log::Printf("%s: another replica leads: %s (asking again every %s)", what_.c_str(), here,
                  retry_.count() % 1000 == 0 ? (std::to_string(retry_.count() / 1000) + " s").c_str()
                                             : (std::to_string(retry_.count()) + " ms").c_str());
      break;
    case State::kUnknown:
      log::Printf("%s: the lead is unknown: %s (%s)", what_.c_str(), here, why.c_str());
      break;
    case State::kNone:
      break;
  }
}

asio::awaitable<void> LeadGate::Run() {
  while (!stopping_) {
    Result<bool> leads = co_await lead_->TryLead();
    if (stopping_) break;
    const bool now = leads && *leads;
    Become(now ? State::kLeading : leads ? State::kFollowing : State::kUnknown,
           leads ? std::string() : leads.error().text());
    if (running_ != now) {
      running_ = now;
      now ? start_() : stop_();
    }
    asked_ = true;
    wake_.expires_after(retry_);
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace pelorin::service
