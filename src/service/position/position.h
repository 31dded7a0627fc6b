// The sync loop's position (its since token) kept in the state layer's named records, under
// "matrix.sync.since": with a database it outlives a restart (and is shared by replicas); with
// the in-memory records it lasts as long as the process.
//
//   loop = std::make_unique<sync::Loop>(client, settings,
//                                       std::make_shared<service::RecordsPositionKeeper>(records));
//
// Thread-safe as the Records it wraps.
#pragma once

#include <memory>
#include <string_view>

#include "matrix/sync/listener.h"
#include "state/store/records.h"

namespace pelorin::service {

inline constexpr std::string_view kSyncPositionRecord = "matrix.sync.since";

class RecordsPositionKeeper final : public matrix::sync::PositionKeeper {
 public:
  explicit RecordsPositionKeeper(std::shared_ptr<store::Records> records)
      : records_(std::move(records)) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> Load() override;
  boost::asio::awaitable<Result<void>> Save(std::string since) override;

 private:
  std::shared_ptr<store::Records> records_;
};

}  // namespace pelorin::service
