/*
 * Turns a room alias into a room ID, asking the homeserver only when no unexpired ID is kept.
 * Under the mutex a caller takes the kept ID, joins the lookup registered for its alias, or
 * registers its own. The one that registers makes the request with the mutex released, then
 * publishes the outcome and collects the waiting timers in one locked step. Waiters share that
 * outcome, errors included, but only found IDs are kept.
 */
#include "matrix/transport/directory.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/json.h"

namespace pelorin::matrix {

boost::asio::awaitable<DirectoryResolver::Answer> DirectoryResolver::Lookup(const std::string& alias) {
  std::shared_ptr<MatrixClient> client = client_;
  // The alias is encoded because a raw '#' would begin the URL's fragment. Prepared keeps a span
  // over this array, so it must outlive p.
  const Segment segments[] = {{"directory", false}, {"room", false}, {alias}};
  // v3, and r0 where the homeserver does not know v3 (M_UNRECOGNIZED).
  Prepared p = Prepare(*client, "GET", segments, std::nullopt, kClientV3);
  httpclient::Request request = p.request;
  httpclient::Outcome outcome = co_await client->http->Perform(std::move(request));
  if (const auto* r = std::get_if<httpclient::Response>(&outcome);
      r != nullptr && r->status >= 400 && ErrorCode(r->body) == "M_UNRECOGNIZED") {
    p = Prepare(*client, "GET", segments, std::nullopt, kClientR0);
    request = p.request;
    outcome = co_await client->http->Perform(std::move(request));
  }
  // An expired token is refreshed (or one a refresh replaced meanwhile taken up), and the
  // lookup made again once.
  if ((SoftLoggedOut(outcome) || (UnknownToken(outcome) && client->Generation() != p.generation)) &&
      co_await RefreshSession(client, p.generation)) {
    // p.api repeats the version last used, r0 included.
    p = Prepare(*client, "GET", segments, std::nullopt, p.api);
    request = p.request;
    outcome = co_await client->http->Perform(std::move(request));
  }
  // An unknown alias is an empty answer, picked out before Interpret makes an error of the 404.
  if (const auto* r = std::get_if<httpclient::Response>(&outcome);
      r != nullptr && r->status == 404 && ErrorCode(r->body) == "M_NOT_FOUND") {
    co_return Answer(std::optional<std::string>());
  }
  Result<std::string> body = Interpret(p, std::move(outcome));
  if (!body) co_return body.error();
  Result<json::Value> answer = DecodeAnswer(*body, {"room_id"}, "the room directory answer");
  if (!answer) co_return answer.error();
  // A JSON null or a missing room_id passes DecodeAnswer and reads as "" here, which the check
  // below refuses.
  std::string id = TextMember(*answer, "room_id");
  if (id.empty() || id[0] != '!') {
    co_return Unmarshal("the room directory answer names no room ID for " + alias);
  }
  co_return Answer(std::optional<std::string>(std::move(id)));
}

// The caller holds mu_. At 10000 entries the expired ones go; if none has expired the whole map is
// emptied, leaving just the new entry.
void DirectoryResolver::Keep(const std::string& alias, std::string roomID,
                             std::chrono::steady_clock::time_point now) {
  if (kept_.size() >= kMaxEntries) {
    std::erase_if(kept_, [now](const auto& e) { return e.second.expires <= now; });
    if (kept_.size() >= kMaxEntries) kept_.clear();
  }
  kept_[alias] = Entry{std::move(roomID), now + kKeep};
}

boost::asio::awaitable<DirectoryResolver::Answer> DirectoryResolver::Resolve(std::string alias) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Pending> pending;
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    auto kept = kept_.find(alias);
    if (kept != kept_.end() && kept->second.expires > std::chrono::steady_clock::now()) {
      co_return Answer(std::optional<std::string>(kept->second.roomID));
    }
    auto p = pending_.find(alias);
    if (p == pending_.end()) {
      pending = std::make_shared<Pending>();
      pending_.emplace(alias, pending);
    } else {
      pending = p->second;
      // Another caller's request is on its way: wait for its answer, on this loop.
      timer = std::make_shared<boost::asio::steady_timer>(executor);
      timer->expires_after(timeout_ + std::chrono::seconds(1));
      // Added under the lock that found the lookup pending, so the swap after it cannot miss this
      // timer.
      pending->waiters.push_back(timer);
    }
  }
  if (timer) {
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::lock_guard lock(mu_);
    // A wake-up and the deadline both end the wait; the presence of an answer tells them apart.
    if (pending->answer) co_return *pending->answer;
    std::erase(pending->waiters, timer);
    co_return Error("the room directory lookup of " + alias + " did not end within " +
                    std::to_string(timeout_.count()) + " ms (VOK_MATRIX_TIMEOUT_SECONDS)");
  }
  Answer answer = co_await Lookup(alias);
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
  {
    std::lock_guard lock(mu_);
    // Done under one lock with Keep, so a newcomer never finds a resolved alias neither pending
    // nor kept. Waiters hold their own pointer to the Pending.
    pending_.erase(alias);
    if (answer && *answer) Keep(alias, **answer, std::chrono::steady_clock::now());
    pending->answer = answer;
    waiters.swap(pending->waiters);
  }
  // On each waiter's own loop: ends its wait, or makes the wait it is about to start end at once.
  for (std::shared_ptr<boost::asio::steady_timer>& t : waiters) {
    // The captured pointer keeps the timer alive if its waiter has already returned.
    boost::asio::post(t->get_executor(), [t] { t->expires_at(boost::asio::steady_timer::time_point::min()); });
  }
  co_return answer;
}

}  // namespace pelorin::matrix
