#include <mutex>

#include "matrix/sync/listener.h"

namespace pelorin::matrix::sync {
namespace {

// A mutex held only to copy the token in or out.
class MemoryPositionKeeper final : public PositionKeeper {
 public:
  boost::asio::awaitable<Result<std::optional<std::string>>> Load() override {
    std::lock_guard lock(mu_);
    co_return since_;
  }
  boost::asio::awaitable<Result<void>> Save(std::string since) override {
    std::lock_guard lock(mu_);
    since_ = std::move(since);
    co_return Result<void>{};
  }

 private:
  std::mutex mu_;
  std::optional<std::string> since_;
};

}  // namespace

std::shared_ptr<PositionKeeper> NewMemoryPositionKeeper() {
  return std::make_shared<MemoryPositionKeeper>();
}

}  // namespace pelorin::matrix::sync
