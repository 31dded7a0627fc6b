#include "support/fakes.h"

namespace pelorin::testing {

namespace asio = boost::asio;

asio::awaitable<Result<matrix::SendResult>> FakeWriter::React(std::string room, std::string event,
                                                              std::string reaction,
                                                              std::string txn) {
  co_return Record({"react", std::move(room), std::move(event), std::move(reaction), "", "",
                    std::nullopt, std::move(txn)});
}

asio::awaitable<Result<matrix::SendResult>> FakeWriter::Reply(std::string room, std::string event,
                                                              std::string body,
                                                              std::string formatted) {
  co_return Record(
      {"reply", std::move(room), std::move(event), std::move(body), std::move(formatted), "", std::nullopt});
}

asio::awaitable<Result<matrix::SendResult>> FakeWriter::Send(std::string room, std::string body,
                                                             std::string formatted) {
  co_return Record(
      {"send", std::move(room), "", std::move(body), std::move(formatted), "", std::nullopt});
}

asio::awaitable<Result<matrix::SendResult>> FakeWriter::Edit(std::string room, std::string event,
                                                             std::string body,
                                                             std::string formatted) {
  co_return Record(
      {"edit", std::move(room), std::move(event), std::move(body), std::move(formatted), "", std::nullopt});
}

asio::awaitable<Result<matrix::SendResult>> FakeWriter::SendMessage(std::string room,
                                                                    matrix::MessageEvent e) {
  const char* kind = "send";
  switch (e.relation) {
    case matrix::MessageEvent::Relation::kNone: kind = "send"; break;
    case matrix::MessageEvent::Relation::kReply: kind = "reply"; break;
    case matrix::MessageEvent::Relation::kReplace: kind = "edit"; break;
    case matrix::MessageEvent::Relation::kThread: kind = "thread"; break;
  }
  Call c{kind, std::move(room), std::move(e.target), std::move(e.body), std::move(e.formattedBody),
         std::move(e.latestInThread), std::move(e.mentions), std::move(e.transactionID)};
  co_return Record(std::move(c));
}

std::string FakeWriter::Kinds() const {
  std::string k;
  for (const Call& c : calls) k += (k.empty() ? "" : ",") + c.kind;
  return k;
}

std::string FakeWriter::StoredKinds() const {
  std::string k;
  for (const Call& c : calls) {
    if (c.stored) k += (k.empty() ? "" : ",") + c.kind;
  }
  return k;
}

Result<matrix::SendResult> FakeWriter::Record(Call c) {
  const bool refused = fail_kinds.count(c.kind) > 0;
  auto seen = c.txn.empty() ? seen_txns_.end() : seen_txns_.find(c.txn);
  c.stored = !refused && seen == seen_txns_.end();
  calls.push_back(c);
  if (refused) {
    if (on_fail) on_fail();
    return fail_error ? *fail_error : Error("homeserver refused " + c.kind);
  }
  std::string id = seen != seen_txns_.end() ? seen->second : "$" + std::to_string(calls.size());
  if (!c.txn.empty()) seen_txns_.emplace(c.txn, id);
  if (lose_answer_kinds.count(c.kind)) return Error("no answer to " + c.kind + " in time");
  return matrix::SendResult{std::move(id)};
}

asio::awaitable<Result<std::optional<store::sentMatrixEvent>>> FakeStore::Lookup(std::string key) {
  calls.push_back("lookup " + key);
  if (fail_kinds.count("lookup")) co_return Error("table refused lookup");
  auto it = entries.find(key);
  if (it == entries.end()) co_return std::optional<store::sentMatrixEvent>();
  co_return std::optional<store::sentMatrixEvent>(it->second.event);
}

asio::awaitable<Result<void>> FakeStore::Put(std::string key, std::string room,
                                             store::sentMatrixEvent event) {
  calls.push_back("put " + key);
  if (fail_kinds.count("put")) co_return Error("table refused put");
  entries[std::move(key)] = Entry{std::move(room), std::move(event)};
  if (lose_answer_kinds.count("put")) co_return Error("the put's outcome is not known");
  co_return Result<void>();
}

asio::awaitable<Result<std::optional<store::sentMatrixEvent>>> FakeStore::Take(std::string key) {
  calls.push_back("take " + key);
  if (fail_kinds.count("take")) co_return Error("table refused take");
  auto it = entries.find(key);
  if (it == entries.end()) co_return std::optional<store::sentMatrixEvent>();
  std::optional<store::sentMatrixEvent> out(std::move(it->second.event));
  entries.erase(it);
  co_return out;
}

std::optional<std::string> FakeStore::EventID(const std::string& key) const {
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return it->second.event.eventID;
}

}  // namespace pelorin::testing
