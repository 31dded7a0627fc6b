/*
 * Answers leadership questions from constants and keeps no state, so concurrent calls need no
 * lock.
 */
#include "state/store/leadership.h"

namespace pelorin::store {
namespace {

class SoleLeadership final : public Leadership {
 public:
  // Awaits nothing and has no error path.
  boost::asio::awaitable<Result<bool>> TryLead() override { co_return true; }
  bool shared() const override { return false; }
};

}  // namespace

std::shared_ptr<Leadership> NewSoleLeadership() { return std::make_shared<SoleLeadership>(); }

}  // namespace pelorin::store
