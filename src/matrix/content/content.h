// The contents of the events the writer posts, as JSON objects ready for the transport: a
// message, a reply, a reaction, an edit and a thread reply. Pure functions, reentrant.
//
//   std::string c = MessageContent("plain", "<b>html</b>");
//   co_await sender.SendEvent(room, kMessageEvent, std::move(c));
//
// Bodies are escaped here; event IDs and keys are written as given (JSON-escaped).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/writer/writer.h"

namespace pelorin::matrix {

inline constexpr std::string_view kMessageEvent = "m.room.message";
inline constexpr std::string_view kReactionEvent = "m.reaction";

// msgtype, body, format and (when not empty) formatted_body.
std::string MessageContent(std::string_view body, std::string_view formattedBody,
                           const std::optional<Mentions>& mentions = std::nullopt);
// The same as MessageContent without mentions, under the name the benchmarks know.
std::string buildFormattedMessagePayload(std::string_view body, std::string_view formattedBody);

// A message answering `replyTo` (m.in_reply_to, and an m.reference relation to it).
std::string ReplyContent(std::string_view replyTo, std::string_view body,
                         std::string_view formattedBody,
                         const std::optional<Mentions>& mentions = std::nullopt);

// An m.annotation of `eventID` with the key `reaction`.
std::string ReactionContent(std::string_view eventID, std::string_view reaction);

// An m.replace edit of `eventID`: the new bodies in m.new_content, "* " before each of the
// edit's own (the fallback for clients without edits). Mentions go into both, as those the
// edit itself notifies and those of the new content.
std::string EditContent(std::string_view eventID, std::string_view body,
                        std::string_view formattedBody,
                        const std::optional<Mentions>& mentions = std::nullopt);

// A message in the thread of `threadRoot` (an m.thread relation), falling back to a reply to
// `latestInThread` for clients without threads.
std::string ThreadReplyContent(std::string_view threadRoot, std::string_view latestInThread,
                               std::string_view body, std::string_view formattedBody,
                               const std::optional<Mentions>& mentions = std::nullopt);

// The Writer made of these builders over any EventSender (the transport, or one that wraps it).
// As safe to share as its sender.
class ContentWriter : public Writer {
 public:
  explicit ContentWriter(std::shared_ptr<EventSender> sender) : sender_(std::move(sender)) {}

  boost::asio::awaitable<Result<SendResult>> React(std::string roomID, std::string eventID,
                                                   std::string reaction,
                                                   std::string transactionID = {}) override;
  boost::asio::awaitable<Result<SendResult>> Reply(std::string roomID, std::string replyToEventID,
                                                   std::string body,
                                                   std::string formattedBody) override;
  boost::asio::awaitable<Result<SendResult>> Send(std::string roomID, std::string body,
                                                  std::string formattedBody) override;
  boost::asio::awaitable<Result<SendResult>> Edit(std::string roomID, std::string eventID,
                                                  std::string body,
                                                  std::string formattedBody) override;
  boost::asio::awaitable<Result<SendResult>> SendMessage(std::string roomID,
                                                         MessageEvent event) override;

 private:
  std::shared_ptr<EventSender> sender_;
};

}  // namespace pelorin::matrix
