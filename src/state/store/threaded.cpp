#include "state/store/threaded.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelorin::store {
namespace {

namespace asio = boost::asio;

class ThreadedStore final : public Store {
 public:
  explicit ThreadedStore(std::unique_ptr<Backend> backend)
      : backend_(std::move(backend)), thread_([this] { Loop(); }) {}

  ~ThreadedStore() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  asio::awaitable<Result<std::optional<sentMatrixEvent>>> Lookup(std::string key) override {
    Op op{Op::Kind::kLookup, std::move(key), {}, {}, {}, {}};
    co_return co_await Entry(std::move(op));
  }

  asio::awaitable<Result<void>> Put(std::string key, std::string room,
                                    sentMatrixEvent event) override {
    Op op{Op::Kind::kPut, std::move(key), std::move(room), std::move(event), {}, {}};
    Op done = co_await Submit(std::move(op));
    if (done.error) co_return std::move(*done.error);
    co_return Result<void>();
  }

  asio::awaitable<Result<std::optional<sentMatrixEvent>>> Take(std::string key) override {
    Op op{Op::Kind::kTake, std::move(key), {}, {}, {}, {}};
    co_return co_await Entry(std::move(op));
  }

 private:
  struct Queued {
    Op op;
    asio::any_io_executor executor;  // the caller's, counting the call as outstanding work
    std::function<void(Op)> resume;  // resumes the caller; called on `executor` only
  };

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
          bool wake = false;
          {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(q));
            wake = waiting_;
          }
          if (wake) wake_.notify_one();  // a busy thread looks at the queue before it waits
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

  // Posts the answers, one handler per caller's executor: the callers on one worker resume in
  // one turn of its loop, which is woken once for them.
  static void Resume(std::vector<Queued>& batch, std::vector<Op>& ops) {
    struct Group {
      asio::any_io_executor executor;
      std::vector<std::pair<std::function<void(Op)>, Op>> calls;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < batch.size(); ++i) {
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const Group& x) { return x.executor == batch[i].executor; });
      if (g == groups.end()) g = groups.insert(groups.end(), Group{batch[i].executor, {}});
      g->calls.emplace_back(std::move(batch[i].resume), std::move(ops[i]));
    }
    for (Group& g : groups) {
      asio::post(g.executor, [calls = std::move(g.calls)]() mutable {
        for (auto& [resume, op] : calls) resume(std::move(op));
      });
    }
  }

  std::unique_ptr<Backend> backend_;  // used by the database thread only
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  bool waiting_ = false;      // guarded by mu_: the thread sleeps on wake_
  std::thread thread_;        // last: started when everything above exists
};

}  // namespace

std::shared_ptr<Store> NewThreadedStore(std::unique_ptr<Backend> backend) {
  return std::make_shared<ThreadedStore>(std::move(backend));
}

}  // namespace pelorin::store
