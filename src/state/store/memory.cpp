#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/log/log.h"
#include "state/store/store.h"

namespace pelorin::store {
namespace {

// The entries in filing order (oldest first) and an index by key into that list, under one
// mutex that is held only for a lookup, insertion or removal. The index's keys point into the
// list's nodes, which never move.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(size_t maxEntries) : max_(maxEntries) {}

  boost::asio::awaitable<Result<std::optional<sentMatrixEvent>>> Lookup(std::string key) override {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) co_return std::optional<sentMatrixEvent>();
    co_return std::optional<sentMatrixEvent>(it->second->event);
  }

  boost::asio::awaitable<Result<void>> Put(std::string key, std::string,
                                           sentMatrixEvent event) override {
    // Every forward files its message, so the lock is contended: the node is made before it,
    // and what is dropped is freed after it. A key filed again keeps its node, and its texts
    // keep their storage: they are copied into it rather than swapped, so that memory one
    // thread allocated is not freed by another (which takes the allocator's lock of that
    // thread's arena, contended when every thread does it).
    std::list<Entry> made;
    made.push_back(Entry{std::move(key), std::move(event)});
    std::list<Entry> dropped;  // destroyed and logged outside the lock
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(made.front().key); it != index_.end()) {
        sentMatrixEvent& kept = it->second->event;
        kept.eventID.assign(made.front().event.eventID);
        kept.sentFormattedBody.assign(made.front().event.sentFormattedBody);
        kept.lifecycle.assign(made.front().event.lifecycle);
        order_.splice(order_.end(), order_, it->second);
      } else {
        Append(made, dropped);
      }
    }
    for (const Entry& e : dropped) LogDropped(e.key, max_);
    co_return Result<void>();
  }

  boost::asio::awaitable<Result<std::optional<sentMatrixEvent>>> Take(std::string key) override {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) co_return std::optional<sentMatrixEvent>();
    auto node = it->second;
    std::optional<sentMatrixEvent> taken(std::move(node->event));
    index_.erase(it);
    order_.erase(node);
    co_return taken;
  }

 private:
  struct Entry {
    std::string key;
    sentMatrixEvent event;
  };

  // Files the one entry of `made` as the newest, and moves the oldest past the cap into
  // `dropped`. Called with mu_ held.
  void Append(std::list<Entry>& made, std::list<Entry>& dropped) {
    order_.splice(order_.end(), made);
    index_.emplace(order_.back().key, std::prev(order_.end()));
    while (order_.size() > max_) {
      index_.erase(order_.front().key);
      dropped.splice(dropped.end(), order_, order_.begin());
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::list<Entry> order_;  // guarded by mu_
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Store> NewMemoryStore(size_t maxEntries) {
  return std::make_shared<MemoryStore>(maxEntries < 1 ? 1 : maxEntries);
}

void LogDropped(std::string_view key, size_t maxEntries) {
  log::Printf("state: entry limit (%zu) reached, dropped the oldest entry: %s", maxEntries,
              log::EscapeControl(key).c_str());
}

}  // namespace pelorin::store
