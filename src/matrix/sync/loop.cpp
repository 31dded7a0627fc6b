#include "matrix/sync/loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/textio/percent.h"
#include "matrix/transport/retry.h"

namespace pelorin::matrix::sync {
namespace {

namespace asio = boost::asio;

// Only what the service uses: the membership and encryption events of rooms (state and
// timeline), no presence, account data, receipts or typing. Invites, to-device events, device
// lists and key counts are not filtered by event type and always come.
constexpr std::string_view kFilter =
    R"({"presence":{"types":[]},"account_data":{"types":[]},)"
    R"("room":{"state":{"types":["m.room.member","m.room.encryption"],"lazy_load_members":false},)"
    R"("timeline":{"types":["m.room.member","m.room.encryption"],"limit":100},)"
    R"("ephemeral":{"types":[]},"account_data":{"types":[]}}})";

constexpr auto kLongestBackOff = std::chrono::seconds(60);

std::string QueryEncoded(std::string_view text) {
  static constexpr textio::ByteSet kKept = textio::UnreservedAnd("");
  std::string out;
  textio::AppendPercentEncoded(out, text, kKept, textio::HexCase::kUpper);
  return out;
}

const Segment kSyncSegments[] = {{"sync", false}};

// What one /sync ended with.
struct Attempt {
  Result<std::string> body = std::string();
  bool expired = false;       // 401 M_UNKNOWN_TOKEN: refresh (soft_logout) or take newer tokens
  bool softLoggedOut = false;
  bool unrecognized = false;  // M_UNRECOGNIZED: the homeserver does not serve this path
  bool badRequest = false;    // 400: the position (or another parameter) was refused
  uint64_t generation = 0;
};

std::string Escaped(std::string_view s) { return log::EscapeControl(s); }

}  // namespace

template <class T>
struct Loop::Slot {
  std::optional<T> value;
  asio::steady_timer* wake = nullptr;  // null once the waiter gave up
};

Loop::Loop(std::shared_ptr<MatrixClient> client, LoopSettings settings,
           std::shared_ptr<PositionKeeper> keeper)
    : client_(std::move(client)),
      settings_(std::move(settings)),
      keeper_(std::move(keeper)),
      pollHttp_(std::make_shared<httpclient::Client>(settings_.pollTimeout + client_->timeout)),
      io_(std::make_unique<asio::io_context>(1)) {
  wake_.emplace(*io_);
}

Loop::~Loop() { Stop(); }

void Loop::AddListener(std::shared_ptr<Listener> listener) {
  listeners_.push_back(std::move(listener));
}

void Loop::Start() {
  if (thread_.joinable() || !io_) return;
  asio::co_spawn(*io_, Run(), [this](std::exception_ptr) {
    std::lock_guard lock(doneMu_);
    done_ = true;
    doneCv_.notify_all();
  });
  thread_ = std::thread([io = io_.get()] { io->run(); });
}

void Loop::Stop() {
  if (!thread_.joinable()) return;
  asio::post(*io_, [this] {
    stopping_ = true;
    wake_->cancel();
  });
  const auto grace = client_->timeout + std::chrono::seconds(2);
  bool ended = false;
  {
    std::unique_lock lock(doneMu_);
    ended = doneCv_.wait_for(lock, grace, [this] { return done_; });
  }
  io_->stop();
  thread_.join();
  if (!ended) {
    log::Printf("matrix sync stopped without waiting for its listener (more than %lld s)",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(grace).count()));
    // A call still under way may post its answer to the loop later: the loop is never
    // destroyed under it.
    wake_.reset();
    (void)io_.release();
  }
}

template <class T>
asio::awaitable<std::optional<T>> Loop::UnlessStopped(asio::awaitable<T> work) {
  auto slot = std::make_shared<Slot<T>>();
  slot->wake = &*wake_;
  asio::co_spawn(
      *io_,
      [slot, w = std::move(work)]() mutable -> asio::awaitable<void> {
        asio::awaitable<T> named = std::move(w);
        T value = co_await std::move(named);
        slot->value.emplace(std::move(value));
        if (slot->wake != nullptr) slot->wake->cancel();
      },
      asio::detached);
  while (!slot->value && !stopping_) {
    boost::system::error_code ec;
    wake_->expires_at(asio::steady_timer::time_point::max());
    co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  slot->wake = nullptr;
  co_return std::move(slot->value);
}

asio::awaitable<bool> Loop::Sleep(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    wake_->expires_at(until);
    co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !stopping_;
}

asio::awaitable<void> Loop::HandleInvites(const SyncResponse& r) {
  if (settings_.invites.kind == InvitePolicy::Kind::kOff) co_return;  // invites stay pending
  for (const Invite& invite : r.invites) {
    const std::string room = Escaped(invite.roomID);
    const std::string inviter = invite.inviter.empty() ? "an unknown inviter" : Escaped(invite.inviter);
    if (settings_.invites.Allows(invite.inviter, settings_.userID)) {
      std::optional<Result<void>> joined = co_await UnlessStopped(JoinRoom(client_, invite.roomID));
      if (!joined) co_return;
      if (*joined) {
        log::Printf("room %s: joined at the invitation of %s", room.c_str(), inviter.c_str());
      } else {
        log::Printf("room %s: joining at the invitation of %s failed: %s", room.c_str(),
                    inviter.c_str(), Escaped(joined->error().text()).c_str());
      }
    } else {
      std::optional<Result<void>> left = co_await UnlessStopped(LeaveRoom(client_, invite.roomID));
      if (!left) co_return;
      if (*left) {
        log::Printf("room %s: declined the invitation of %s (not allowed by VOK_MATRIX_INVITE_FROM)",
                    room.c_str(), inviter.c_str());
      } else {
        log::Printf("room %s: declining the invitation of %s failed: %s", room.c_str(),
                    inviter.c_str(), Escaped(left->error().text()).c_str());
      }
    }
  }
}

asio::awaitable<void> Loop::Run() {
  std::optional<std::string> since;
  {
    // The keeper's calls are waited for, never given up: a store answers on this loop.
    std::shared_ptr<PositionKeeper> keeper = keeper_;
    Result<std::optional<std::string>> kept = co_await keeper->Load();
    if (kept) {
      since = std::move(*kept);
    } else {
      log::Printf("matrix sync: reading the kept position failed, syncing from the start: %s",
                  Escaped(kept.error().text()).c_str());
    }
  }
  std::string_view api = kClientV3;
  bool failing = false, keepFailing = false;
  int failures = 0;
  while (!stopping_) {
    // The first sync without a position answers at once: it only lists the rooms as they are.
    std::string query = "?filter=" + QueryEncoded(kFilter) + "&timeout=" +
                        std::to_string(since ? settings_.pollTimeout.count() : 0);
    if (since) query += "&since=" + QueryEncoded(*since);
    Prepared p = Prepare(*client_, "GET", kSyncSegments, std::nullopt, api);
    p.request.url += query;
    std::shared_ptr<httpclient::Client> http = pollHttp_;
    httpclient::Request request = std::move(p.request);
    std::optional<httpclient::Outcome> outcome = co_await UnlessStopped(http->Perform(std::move(request)));
    if (!outcome) break;
    Attempt a;
    a.generation = p.generation;
    a.softLoggedOut = SoftLoggedOut(*outcome);
    a.expired = UnknownToken(*outcome);
    if (const auto* r = std::get_if<httpclient::Response>(&*outcome)) {
      a.unrecognized = r->status >= 400 && ErrorCode(r->body) == "M_UNRECOGNIZED";
      a.badRequest = r->status == 400;
    }
    a.body = Interpret(p, std::move(*outcome));

    Result<SyncResponse> parsed = Error("");
    if (a.body) {
      parsed = ParseSyncResponse(*a.body, settings_.userID);
    } else if (a.expired) {
      // Waited for (within the client's deadline): a refresh given up would leave the posts
      // waiting for it.
      std::shared_ptr<MatrixClient> client = client_;
      if (co_await RefreshSession(client, a.generation, a.softLoggedOut)) continue;
    } else if (a.unrecognized && api == kClientV3) {
      api = kClientR0;
      continue;
    } else if (a.badRequest && since) {
      log::Printf("matrix sync: the homeserver refused the kept position, syncing from the start: %s",
                  Escaped(a.body.error().text()).c_str());
      since.reset();
      continue;
    }
    if (!a.body || !parsed) {
      const Error& e = a.body ? parsed.error() : a.body.error();
      if (!failing) {
        log::Printf("matrix sync failing: %s; trying again with a back-off of up to %lld s",
                    Escaped(e.text()).c_str(), static_cast<long long>(kLongestBackOff.count()));
        failing = true;
      }
      ++failures;
      if (!co_await Sleep(BackOff(failures, Random(), kLongestBackOff))) break;
      continue;
    }
    if (failing) {
      log::Print("matrix sync working again");
      failing = false;
    }
    failures = 0;
    parsed->initial = !since;
    co_await HandleInvites(*parsed);
    // Every listener hears of the answer before its position is kept, a stop meanwhile or not:
    // what it brought (to-device keys, say) comes only once.
    for (const std::shared_ptr<Listener>& listener : listeners_) {
      std::shared_ptr<Listener> l = listener;
      co_await l->OnSync(*parsed);
    }
    std::shared_ptr<PositionKeeper> keeper = keeper_;
    Result<void> kept = co_await keeper->Save(parsed->nextBatch);
    if (!kept && !keepFailing) {
      log::Printf("matrix sync: keeping the position failed (a restart syncs from an older one): %s",
                  Escaped(kept.error().text()).c_str());
    } else if (kept && keepFailing) {
      log::Print("matrix sync: keeping the position works again");
    }
    keepFailing = !kept;
    since = std::move(parsed->nextBatch);
  }
}

}  // namespace pelorin::matrix::sync
