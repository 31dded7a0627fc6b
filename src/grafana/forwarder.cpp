#include "grafana/forwarder.h"

#include <map>
#include <mutex>

#include "grafana/render.h"

namespace pelorin::grafana {
namespace {

struct SentTable {
  std::mutex mu;
  std::map<std::string, sentMatrixEvent> events;  // guarded by mu
};

SentTable& Table() {
  static SentTable* table = new SentTable;  // process-wide, never freed
  return *table;
}

}  // namespace

boost::asio::awaitable<Result<void>> AlertForwarder::ForwardAlert(std::string roomID,
                                                                  const AlertPayload& payload) {
  const bool reaction = AppSettings.ResolveMode == "reaction";
  const bool reply = AppSettings.ResolveMode == "reply";
  std::string key = payload.FullRuleID();
  std::optional<sentMatrixEvent> consumed;
  {
    SentTable& t = Table();
    std::lock_guard lock(t.mu);
    if (auto it = t.events.find(key);
        it != t.events.end() && payload.State == "ok" && (reaction || reply)) {
      consumed = std::move(it->second);
      t.events.erase(it);
    }
  }
  if (consumed) {
    if (reaction) co_return co_await sendReaction(std::move(roomID), std::move(consumed->eventID));
    co_return co_await sendReply(std::move(roomID), std::move(*consumed));
  }
  co_return co_await sendRegularMessage(std::move(roomID), payload, std::move(key));
}

boost::asio::awaitable<Result<void>> AlertForwarder::sendReaction(std::string roomID,
                                                                  std::string eventID) {
  Result<matrix::SendResult> r =
      co_await Writer->React(std::move(roomID), std::move(eventID), std::string(kResolvedReaction));
  if (!r) co_return r.error();
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> AlertForwarder::sendReply(std::string roomID,
                                                               sentMatrixEvent event) {
  Result<std::string> formatted = executeTextTemplate(ResolveReplyRendering(), event.sentFormattedBody);
  if (!formatted) co_return formatted.error();
  Result<matrix::SendResult> r = co_await Writer->Reply(
      std::move(roomID), std::move(event.eventID), std::string(kResolvedReplyBody), std::move(*formatted));
  if (!r) co_return r.error();
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> AlertForwarder::sendRegularMessage(std::string roomID,
                                                                        const AlertPayload& payload,
                                                                        std::string key) {
  Result<std::string> html = buildFormattedMessageBodyFromAlert(payload, AppSettings);
  if (!html) co_return html.error();
  std::string text = stripHtmlTagsFromString(*html);
  Result<matrix::SendResult> sent = co_await Writer->Send(std::move(roomID), std::move(text), *html);
  if (!sent) co_return sent.error();
  SentTable& t = Table();
  std::lock_guard lock(t.mu);
  t.events[std::move(key)] = sentMatrixEvent{std::move(sent->EventID), std::move(*html)};
  co_return Result<void>();
}

std::optional<sentMatrixEvent> LookupSentMatrixEvent(const std::string& key) {
  SentTable& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.events.find(key);
  if (it == t.events.end()) return std::nullopt;
  return it->second;
}

void ClearSentMatrixEvents() {
  SentTable& t = Table();
  std::lock_guard lock(t.mu);
  t.events.clear();
}

size_t SentMatrixEventCount() {
  SentTable& t = Table();
  std::lock_guard lock(t.mu);
  return t.events.size();
}

}  // namespace pelorin::grafana
