// The shared fakes of the core's two seams: a Matrix writer that records every post and fails
// the kinds it is told to, and a table of sent messages that records every call and fails the
// calls it is told to. Both complete at once, on the awaiting coroutine; one thread at a time.
//
//   auto writer = std::make_shared<FakeWriter>();
//   auto table = std::make_shared<FakeStore>();
//   relay::Poster p{relay::ResolveMode::kReply, writer, table};
//   Result<void> r = Await(p.Forward(std::move(n)));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "matrix/writer/writer.h"
#include "state/store/store.h"
#include "support/await.h"

namespace pelorin::testing {

class FakeWriter : public matrix::Writer {
 public:
  struct Call {
    std::string kind, room, target, body, formatted;
    std::string latest;                       // a thread reply's fallback target
    std::optional<matrix::Mentions> mentions;  // as SendMessage was given them
    std::string txn = {};                      // the caller's transaction ID, "" for none
    bool stored = false;  // whether the "homeserver" stored it (not refused, not a seen ID)
  };
  std::vector<Call> calls;
  // "send", "reply", "react", "edit", "thread" (SendMessage records its relation's kind);
  // a kind here fails with "homeserver refused <kind>", or with `fail_error` when set.
  std::set<std::string> fail_kinds;
  std::optional<Error> fail_error;
  std::function<void()> on_fail;  // called as a call fails (to change the table meanwhile)
  // Kinds stored as a homeserver would but answered with an error, as when the answer is lost
  // or comes after the deadline.
  std::set<std::string> lose_answer_kinds;

  boost::asio::awaitable<Result<matrix::SendResult>> React(std::string room, std::string event,
                                                           std::string reaction,
                                                           std::string txn = {}) override;
  boost::asio::awaitable<Result<matrix::SendResult>> Reply(std::string room, std::string event,
                                                           std::string body,
                                                           std::string formatted) override;
  boost::asio::awaitable<Result<matrix::SendResult>> Send(std::string room, std::string body,
                                                          std::string formatted) override;
  boost::asio::awaitable<Result<matrix::SendResult>> Edit(std::string room, std::string event,
                                                          std::string body,
                                                          std::string formatted) override;
  boost::asio::awaitable<Result<matrix::SendResult>> SendMessage(
      std::string room, matrix::MessageEvent event) override;

  // The kinds of the calls so far, joined by ",": "send,react".
  std::string Kinds() const;
  // The kinds of the stored calls only: what the room holds.
  std::string StoredKinds() const;

 private:
  // Event IDs are "$1", "$2", ... in call order. A call under a transaction ID seen before is
  // answered with that call's event, as a homeserver does, and stores nothing.
  Result<matrix::SendResult> Record(Call c);
  std::map<std::string, std::string> seen_txns_;  // transaction ID -> event ID
};

class FakeStore : public store::Store {
 public:
  struct Entry {
    std::string room;
    store::sentMatrixEvent event;
  };
  std::map<std::string, Entry> entries;
  std::vector<std::string> calls;    // "lookup <key>", "put <key>", "take <key>"
  std::set<std::string> fail_kinds;  // "lookup", "put", "take"
  // Kinds carried out but answered with an error, as when a commit's outcome is not known.
  std::set<std::string> lose_answer_kinds;

  boost::asio::awaitable<Result<std::optional<store::sentMatrixEvent>>> Lookup(
      std::string key) override;
  boost::asio::awaitable<Result<void>> Put(std::string key, std::string room,
                                           store::sentMatrixEvent event) override;
  boost::asio::awaitable<Result<std::optional<store::sentMatrixEvent>>> Take(
      std::string key) override;

  // The event ID filed under `key`, or nothing.
  std::optional<std::string> EventID(const std::string& key) const;
};

}  // namespace pelorin::testing
