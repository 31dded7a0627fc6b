/*
 * Keeps the sync loop's since token in one named record that Load and Save share; a store failure
 * comes back as an error naming that record, distinct from having no position yet.
 */
#include "service/position/position.h"

namespace pelorin::service {

boost::asio::awaitable<Result<std::optional<std::string>>> RecordsPositionKeeper::Load() {
  // The coroutine's own reference keeps the records alive while it is suspended.
  std::shared_ptr<store::Records> records = records_;
  std::string name(kSyncPositionRecord);
  Result<std::optional<std::string>> kept = co_await records->Get(std::move(name));
  if (!kept) co_return Error::Wrap("reading the record matrix.sync.since", kept.error().text());
  // An empty record is no position (a since token is never empty).
  if (*kept && (*kept)->empty()) co_return std::optional<std::string>();
  co_return kept;
}

boost::asio::awaitable<Result<void>> RecordsPositionKeeper::Save(std::string since) {
  std::shared_ptr<store::Records> records = records_;
  std::string name(kSyncPositionRecord);
  Result<void> saved = co_await records->Set(std::move(name), std::move(since));
  if (!saved) co_return Error::Wrap("writing the record matrix.sync.since", saved.error().text());
  co_return saved;
}

}  // namespace pelorin::service
