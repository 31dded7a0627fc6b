// Room aliases resolved through the homeserver's room directory (GET v3 directory/room/{alias}),
// each answer kept for ten minutes; concurrent lookups of one alias share one request.
//
//   auto rooms = std::make_shared<DirectoryResolver>(client, timeout);
//   Result<std::optional<std::string>> id = co_await rooms->Resolve("#alerts:example.org");
//
// Thread-safe; the request runs on the event loop of the first caller, and the others wait on
// their own loops (single-threaded, as every worker's is) until it ends or their deadline passes.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "matrix/transport/transport.h"
#include "matrix/writer/writer.h"

namespace pelorin::matrix {

class DirectoryResolver : public RoomResolver {
 public:
  static constexpr std::chrono::minutes kKeep{10};
  static constexpr size_t kMaxEntries = 10000;

  // `timeout`: the client's deadline of an exchange, which bounds a caller's wait for another's
  // request too.
  DirectoryResolver(std::shared_ptr<MatrixClient> client, std::chrono::milliseconds timeout)
      : client_(std::move(client)), timeout_(timeout) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> Resolve(std::string alias) override;

 private:
  using Answer = Result<std::optional<std::string>>;
  struct Pending {
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
    std::optional<Answer> answer;
  };
  struct Entry {
    std::string roomID;
    std::chrono::steady_clock::time_point expires;
  };

  boost::asio::awaitable<Answer> Lookup(const std::string& alias);
  void Keep(const std::string& alias, std::string roomID, std::chrono::steady_clock::time_point now);

  std::shared_ptr<MatrixClient> client_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;  // never held across a co_await
  std::map<std::string, Entry, std::less<>> kept_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
};

}  // namespace pelorin::matrix
