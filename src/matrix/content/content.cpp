/*
 * Builds the JSON content of Matrix message and reaction events as text and hands it to the
 * sender. The message builders start from one shared opening that leaves the outer object
 * unclosed, append mentions and then relation members, and must add the last brace themselves.
 * Text from callers goes through json::AppendString, so quotes or control characters in it cannot
 * break the structure. The ContentWriter methods pick a builder and pass its result to SendEvent
 * with the matching event type.
 */
#include "matrix/content/content.h"

#include "base/json/json.h"

namespace pelorin::matrix {
namespace {

// Appends "name":"value" (with a leading comma unless first).
void Member(std::string& out, bool& first, std::string_view name, std::string_view value) {
  if (!first) out += ',';
  first = false;
  json::AppendString(out, name);
  out += ':';
  json::AppendString(out, value);
}

// The "m.relates_to" object: members left out when empty, "m.in_reply_to" only for references.
std::string RelatesTo(std::string_view relType, std::string_view eventID, std::string_view key) {
  std::string out = "{";
  bool first = true;
  if (relType == "m.reference") {
    out += "\"m.in_reply_to\":{";
    // The nested object counts its own commas, apart from the outer flag. For a reference to $a
    // the result is {"m.in_reply_to":{"event_id":"$a"},"rel_type":"m.reference","event_id":"$a"}.
    bool inner_first = true;
    if (!eventID.empty()) Member(out, inner_first, "event_id", eventID);
    out += '}';
    first = false;
  }
  if (!relType.empty()) Member(out, first, "rel_type", relType);
  if (!eventID.empty()) Member(out, first, "event_id", eventID);
  if (!key.empty()) Member(out, first, "key", key);
  out += '}';
  return out;
}

// The members of a message's content, without the closing brace, so that a caller can add
// more. The fixed names and values are written as the JSON they are. Escaping lengthens the
// bodies (an HTML body's "<" and ">" take six bytes each) and json::AppendString asks for room
// for twice its text, so that much is reserved: one allocation.
std::string OpenMessage(std::string_view body, std::string_view formattedBody, size_t more = 0) {
  std::string out;
  // The fixed text below is 79 bytes and the two pairs of quotes add 4, so 96 covers them with a
  // little to spare. Mentions and relations appended later may still make the string grow.
  out.reserve(96 + 2 * (body.size() + formattedBody.size()) + more);
  out += R"({"msgtype":"m.text","body":)";
  json::AppendString(out, body);
  out += R"(,"format":"org.matrix.custom.html")";
  if (!formattedBody.empty()) {
    out += R"(,"formatted_body":)";
    json::AppendString(out, formattedBody);
  }
  return out;
}

// Appends ,"m.mentions":{...} when there are mentions to write.
void AppendMentions(std::string& out, const std::optional<Mentions>& mentions) {
  // No value and an empty value differ: without one the member is left out, while a Mentions with
  // no users and room false still writes "m.mentions":{}, which in Matrix states that nobody is
  // mentioned.
  if (!mentions) return;
  out += R"(,"m.mentions":{)";
  bool first = true;
  if (!mentions->userIDs.empty()) {
    out += R"("user_ids":[)";
    for (size_t i = 0; i < mentions->userIDs.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendString(out, mentions->userIDs[i]);
    }
    out += ']';
    first = false;
  }
  // The comma depends on whether user_ids was written before it.
  if (mentions->room) out += first ? R"("room":true)" : R"(,"room":true)";
  out += '}';
}

}  // namespace

std::string buildFormattedMessagePayload(std::string_view body, std::string_view formattedBody) {
  std::string out = OpenMessage(body, formattedBody);
  out += '}';
  return out;
}

std::string MessageContent(std::string_view body, std::string_view formattedBody,
                           const std::optional<Mentions>& mentions) {
  std::string out = OpenMessage(body, formattedBody);
  AppendMentions(out, mentions);
  out += '}';
  return out;
}

std::string ReplyContent(std::string_view replyTo, std::string_view body,
                         std::string_view formattedBody, const std::optional<Mentions>& mentions) {
  std::string out = OpenMessage(body, formattedBody);
  AppendMentions(out, mentions);
  // RelatesTo returns a closed object, so the last brace here ends the one OpenMessage began.
  out += ",\"m.relates_to\":" + RelatesTo("m.reference", replyTo, "") + "}";
  return out;
}

// A reaction has no msgtype or body, so it skips OpenMessage; the reaction text travels as the
// relation's key.
std::string ReactionContent(std::string_view eventID, std::string_view reaction) {
  return "{\"m.relates_to\":" + RelatesTo("m.annotation", eventID, reaction) + "}";
}

// Writes the text twice: the outer body with a "* " prefix, for clients that don't understand
// edits, and the unprefixed text in m.new_content, which replaces the original. Body "hi" gives "*
// hi" outside and "hi" inside.
std::string EditContent(std::string_view eventID, std::string_view body,
                        std::string_view formattedBody, const std::optional<Mentions>& mentions) {
  std::string fallback = "* ";
  fallback += body;
  std::string fallbackHTML;
  // With no HTML the fallback stays empty too, so OpenMessage leaves out formatted_body instead of
  // writing a bare "* ".
  if (!formattedBody.empty()) {
    fallbackHTML = "* ";
    fallbackHTML += formattedBody;
  }
  std::string out = OpenMessage(fallback, fallbackHTML);
  AppendMentions(out, mentions);
  // MessageContent yields a complete object, closing brace included, so it can be nested as a
  // member value.
  out += ",\"m.new_content\":" + MessageContent(body, formattedBody, mentions);
  out += ",\"m.relates_to\":" + RelatesTo("m.replace", eventID, "") + "}";
  return out;
}

std::string ThreadReplyContent(std::string_view threadRoot, std::string_view latestInThread,
                               std::string_view body, std::string_view formattedBody,
                               const std::optional<Mentions>& mentions) {
  std::string out = OpenMessage(body, formattedBody);
  AppendMentions(out, mentions);
  out += R"(,"m.relates_to":{"rel_type":"m.thread","event_id":)";
  json::AppendString(out, threadRoot);
  out += R"(,"is_falling_back":true,"m.in_reply_to":{"event_id":)";
  json::AppendString(out, latestInThread);
  // Closes m.in_reply_to, m.relates_to and the content, in that order.
  out += "}}}";
  return out;
}

// Not a coroutine itself: the content is built during the call, before the awaitable is returned,
// so the views given to the builder need not outlive this function. The other methods below work
// the same way.
boost::asio::awaitable<Result<SendResult>> ContentWriter::React(std::string roomID,
                                                                std::string eventID,
                                                                std::string reaction,
                                                                std::string transactionID) {
  return sender_->SendEvent(std::move(roomID), kReactionEvent, ReactionContent(eventID, reaction),
                            std::move(transactionID));
}

boost::asio::awaitable<Result<SendResult>> ContentWriter::Reply(std::string roomID,
                                                                std::string replyToEventID,
                                                                std::string body,
                                                                std::string formattedBody) {
  return sender_->SendEvent(std::move(roomID), kMessageEvent,
                            ReplyContent(replyToEventID, body, formattedBody));
}

boost::asio::awaitable<Result<SendResult>> ContentWriter::Send(std::string roomID, std::string body,
                                                               std::string formattedBody) {
  // Carries neither mentions nor a relation; SendMessage is the way to send those.
  return sender_->SendEvent(std::move(roomID), kMessageEvent,
                            buildFormattedMessagePayload(body, formattedBody));
}

boost::asio::awaitable<Result<SendResult>> ContentWriter::Edit(std::string roomID,
                                                               std::string eventID,
                                                               std::string body,
                                                               std::string formattedBody) {
  return sender_->SendEvent(std::move(roomID), kMessageEvent,
                            EditContent(eventID, body, formattedBody));
}

boost::asio::awaitable<Result<SendResult>> ContentWriter::SendMessage(std::string roomID,
                                                                      MessageEvent e) {
  std::string content;
  // The meaning of e.target follows the relation: the event replied to, the event being edited, or
  // the thread root. It is ignored for kNone, and latestInThread is read only for kThread.
  switch (e.relation) {
    case MessageEvent::Relation::kNone:
      content = MessageContent(e.body, e.formattedBody, e.mentions);
      break;
    case MessageEvent::Relation::kReply:
      content = ReplyContent(e.target, e.body, e.formattedBody, e.mentions);
      break;
    case MessageEvent::Relation::kReplace:
      content = EditContent(e.target, e.body, e.formattedBody, e.mentions);
      break;
    case MessageEvent::Relation::kThread:
      content = ThreadReplyContent(e.target, e.latestInThread, e.body, e.formattedBody, e.mentions);
      break;
  }
  // The builders only read from e, so its transaction ID can be moved out once the content is
  // complete.
  return sender_->SendEvent(std::move(roomID), kMessageEvent, std::move(content),
                            std::move(e.transactionID));
}

}  // namespace pelorin::matrix
