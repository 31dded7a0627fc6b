#include "state/store/threaded.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pelorin::store {
namespace {

namespace asio = boost::asio;

class ThreadedStore final : public Store, public Records {
 public:
  explicit ThreadedStore(std::unique_ptr<Backend> backend)
      : backend_(std::move(backend)), thread_([this] { Loop(); }) {}

  ThreadedStore(std::unique_ptr<PipelinedBackend> backend, size_t maxInFlight)
      : pipelined_(std::move(backend)),
        maxInFlight_(maxInFlight < 1 ? 1 : maxInFlight),
        wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        thread_([this] { PipelinedLoop(); }) {}

  ~ThreadedStore() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  asio::awaitable<Result<std::optional<sentMatrixEvent>>> Lookup(std::string key) override {
    Op op = Call(Op::Kind::kLookup, std::move(key));
    co_return co_await Entry(std::move(op));
  }

  asio::awaitable<Result<void>> Put(std::string key, std::string room,
                                    sentMatrixEvent event) override {
    Op op = Call(Op::Kind::kPut, std::move(key));
    op.room = std::move(room);
    op.event = std::move(event);
    co_return co_await Done(std::move(op));
  }

  asio::awaitable<Result<std::optional<sentMatrixEvent>>> Take(std::string key) override {
    Op op = Call(Op::Kind::kTake, std::move(key));
    co_return co_await Entry(std::move(op));
  }

  asio::awaitable<Result<std::optional<std::string>>> Get(std::string name) override {
    Op op = Call(Op::Kind::kGetRecord, std::move(name));
    Op done = co_await Submit(std::move(op));
    if (done.error) co_return std::move(*done.error);
    co_return std::move(done.found);
  }

  asio::awaitable<Result<void>> Set(std::string name, std::string value) override {
    Op op = Call(Op::Kind::kSetRecord, std::move(name));
    op.value = std::move(value);
    co_return co_await Done(std::move(op));
  }

  asio::awaitable<Result<bool>> Swap(std::string name, std::optional<std::string> expected,
                                     std::string value) override {
    Op op = Call(Op::Kind::kSwapRecord, std::move(name));
    op.expected = std::move(expected);
    op.value = std::move(value);
    Op done = co_await Submit(std::move(op));
    if (done.error) co_return std::move(*done.error);
    co_return done.wrote;
  }

  asio::awaitable<Result<void>> Erase(std::string name) override {
    Op op = Call(Op::Kind::kEraseRecord, std::move(name));
    co_return co_await Done(std::move(op));
  }

 private:
  struct Queued {
    Op op;
    asio::any_io_executor executor;  // the caller's, counting the call as outstanding work
    std::function<void(Op)> resume;  // resumes the caller; called on `executor` only
  };

  // Named, never a temporary in a co_await expression (which g++ 12 may destroy twice).
  static Op Call(Op::Kind kind, std::string key) {
    Op op;
    op.kind = kind;
    op.key = std::move(key);
    return op;
  }

  asio::awaitable<Result<void>> Done(Op op) {
    Op done = co_await Submit(std::move(op));
    if (done.error) co_return std::move(*done.error);
    co_return Result<void>();
  }

  asio::awaitable<Result<std::optional<sentMatrixEvent>>> Entry(Op op) {
    Op done = co_await Submit(std::move(op));
    if (done.error) co_return std::move(*done.error);
    co_return std::move(done.entry);
  }

  // Queues the call and suspends the caller until the database thread has answered it.
  asio::awaitable<Op> Submit(Op op) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Op)>(
        [this, &op, &ex](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          Queued q{std::move(op), asio::prefer(ex, asio::execution::outstanding_work.tracked),
                   [shared](Op answered) { std::move(*shared)(std::move(answered)); }};
          bool wake = false, poke = false;
          {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(q));
            wake = waiting_;
            // One poke per wait is enough, once the queue holds a batch's worth.
            poke = receiving_ && queue_.size() >= pokeAt_;
            if (poke) receiving_ = false;
          }
          if (wake) wake_.notify_one();  // a busy thread looks at the queue before it waits
          if (poke) {
            uint64_t one = 1;
            (void)!::write(wakeFd_, &one, sizeof one);
          }
        },
        asio::use_awaitable);
  }

  void Loop() {
    std::vector<Queued> batch;
    std::vector<Op> ops;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        waiting_ = true;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        waiting_ = false;
        if (queue_.empty()) return;  // stopping, and nothing is left to answer
        while (!queue_.empty() && batch.size() < kMaxBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      ops.clear();
      for (Queued& q : batch) ops.push_back(std::move(q.op));
      backend_->Run(ops);
      Resume(batch, ops);
      batch.clear();
    }
  }

  // The loop of a pipelined backend: while batches are in flight, calls queued meanwhile go out
  // as the next batch (up to maxInFlight_ batches) instead of waiting for the answers; the wait for
  // answers ends early when a call is queued (the queue pokes wakeFd_). The callers of an
  // answered batch are resumed after the next batch has gone out, so that the server starts on
  // it without waiting for the posts to their loops.
  void PipelinedLoop() {
    struct Flying {
      std::vector<Queued> calls;
      std::vector<Op> ops;
    };
    std::map<uint64_t, Flying> flying;
    uint64_t next = 0;
    std::vector<Flying> answered;  // resumed after the next batch is sent
    for (;;) {
      uint64_t drained = 0;
      while (::read(wakeFd_, &drained, sizeof drained) > 0) {
      }
      Flying batch;
      bool canTake = false;
      {
        std::unique_lock lock(mu_);
        if (flying.empty() && pipelined_->Idle() && answered.empty()) {
          waiting_ = true;
          wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
          waiting_ = false;
          if (queue_.empty()) return;  // stopping, and nothing is left to answer
        }
        // Beside a batch in flight, the next goes once the queue holds as many calls as the
        // last batch sent: sent at once, it would split a burst into commits of one or two.
        if (flying.empty() || (flying.size() < maxInFlight_ && queue_.size() >= pokeAt_)) {
          while (!queue_.empty() && batch.calls.size() < kMaxBatch) {
            batch.calls.push_back(std::move(queue_.front()));
            queue_.pop_front();
          }
          if (!batch.calls.empty()) pokeAt_ = batch.calls.size();
        }
        // A call queued from now on pokes the wait below once the queue holds a batch's worth,
        // unless no batch could take it.
        canTake = flying.size() + (batch.calls.empty() ? 0 : 1) < maxInFlight_;
        receiving_ = canTake;
      }
      if (!batch.calls.empty()) {
        for (Queued& q : batch.calls) batch.ops.push_back(std::move(q.op));
        auto [at, added] = flying.emplace(next++, std::move(batch));
        pipelined_->Send(at->first, at->second.ops);
      }
      for (Flying& f : answered) Resume(f.calls, f.ops);
      answered.clear();
      for (uint64_t id : pipelined_->Receive(canTake ? wakeFd_ : -1)) {
        auto it = flying.find(id);
        answered.push_back(std::move(it->second));
        flying.erase(it);
      }
    }
  }

  // Posts the answers, one handler per caller's executor: the callers on one worker resume in
  // one turn of its loop, which is woken once for them. A caller's executor counts work on its
  // loop until the answer; it goes with the answer and is released there, after the caller
  // resumed, never on this thread: a loop its caller destroys as soon as its answer came (a run
  // on the starting thread) is not touched from here again (that was a count on a freed loop,
  // a crash or a loop that stopped before its answer). The post itself still touches the loop
  // after its handler may have run (it wakes the loop after queueing the handler), so the
  // handler waits until the post has returned before it resumes anyone.
  static void Resume(std::vector<Queued>& batch, std::vector<Op>& ops) {
    struct Group {
      asio::any_io_executor executor;           // untracked: what the answers are posted to
      std::vector<asio::any_io_executor> work;  // the callers' tracked executors
      std::vector<std::pair<std::function<void(Op)>, Op>> calls;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < batch.size(); ++i) {
      asio::any_io_executor target =
          asio::prefer(batch[i].executor, asio::execution::outstanding_work.untracked);
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const Group& x) { return x.executor == target; });
      if (g == groups.end()) g = groups.insert(groups.end(), Group{std::move(target), {}, {}});
      g->work.push_back(std::move(batch[i].executor));
      g->calls.emplace_back(std::move(batch[i].resume), std::move(ops[i]));
    }
    for (Group& g : groups) {
      auto posted = std::make_shared<std::atomic<bool>>(false);
      asio::post(g.executor,
                 [calls = std::move(g.calls), work = std::move(g.work), posted]() mutable {
                   while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
                   for (auto& [resume, op] : calls) resume(std::move(op));
                 });
      posted->store(true, std::memory_order_release);
    }
  }

  std::unique_ptr<Backend> backend_;  // used by the database thread only
  std::unique_ptr<PipelinedBackend> pipelined_;  // or this one
  const size_t maxInFlight_ = 1;  // of a pipelined backend's batches
  int wakeFd_ = -1;  // an eventfd that a queued call writes to while the thread receives
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  bool waiting_ = false;      // guarded by mu_: the thread sleeps on wake_
  bool receiving_ = false;    // guarded by mu_: the thread may wait on answers, poke wakeFd_
  size_t pokeAt_ = 1;         // guarded by mu_: calls in the last batch sent, the queue's length that pokes
  std::thread thread_;        // last: started when everything above exists
};

}  // namespace

Tables NewThreadedTables(std::unique_ptr<Backend> backend) {
  auto s = std::make_shared<ThreadedStore>(std::move(backend));
  return Tables{s, s};
}

Tables NewThreadedTables(std::unique_ptr<PipelinedBackend> backend, size_t maxInFlight) {
  auto s = std::make_shared<ThreadedStore>(std::move(backend), maxInFlight);
  return Tables{s, s};
}

}  // namespace pelorin::store
