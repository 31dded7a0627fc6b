#include <map>
#include <mutex>

#include "state/store/records.h"

namespace pelorin::store {
namespace {

// A map under one mutex, held only for a lookup or a write, never across a co_await.
class MemoryRecords final : public Records {
 public:
  boost::asio::awaitable<Result<std::optional<std::string>>> Get(std::string name) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(name);
    if (it == records_.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(it->second);
  }

  boost::asio::awaitable<Result<void>> Set(std::string name, std::string value) override {
    {
      std::lock_guard lock(mu_);
      records_[std::move(name)].swap(value);
    }
    co_return Result<void>();  // the old value, now in `value`, is freed outside the lock
  }

  boost::asio::awaitable<Result<bool>> Swap(std::string name, std::optional<std::string> expected,
                                            std::string value) override {
    {
      std::lock_guard lock(mu_);
      auto it = records_.find(name);
      const bool matches = it == records_.end() ? !expected.has_value()
                                                : expected.has_value() && *expected == it->second;
      if (!matches) co_return false;
      if (it == records_.end()) {
        records_.emplace(std::move(name), std::move(value));
      } else {
        it->second.swap(value);
      }
    }
    co_return true;
  }

  boost::asio::awaitable<Result<void>> Erase(std::string name) override {
    std::map<std::string, std::string>::node_type gone;  // freed outside the lock
    {
      std::lock_guard lock(mu_);
      gone = records_.extract(name);
    }
    co_return Result<void>();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> records_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Records> NewMemoryRecords() { return std::make_shared<MemoryRecords>(); }

}  // namespace pelorin::store
