// What the rest of the service sees of the Matrix writer: posting (Writer), the closing of the
// session it posts with (WriteCloser), and the one primitive every post comes down to
// (EventSender). No HTTP in here, so that the decision core and its tests build without the
// homeserver client.
//
//   std::shared_ptr<Writer> w = writeCloser->GetWriter();
//   Result<SendResult> sent = co_await w->Send(room, body, html);
//
// Every implementation is safe to call from many coroutines and threads at once; a call runs on
// the awaiting coroutine's event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace pelorin::matrix {

struct SendResult {
  std::string EventID;
};

// The users and the room a message mentions (its "m.mentions"). Left out (nullopt), a message
// carries no m.mentions at all, which homeservers read as "notify by the body's text"; an empty
// one says that nobody is mentioned.
struct Mentions {
  std::vector<std::string> userIDs;
  bool room = false;
};

// A message event with its relation to another event and its mentions, for callers that need
// them (the group lifecycle: a root, its edits and its thread).
struct MessageEvent {
  enum class Relation {
    kNone,     // a new message
    kReply,    // answers `target`
    kReplace,  // edits `target` (an m.replace with the full new content)
    kThread,   // in the thread of the root `target`, its fallback answering `latestInThread`
  };
  Relation relation = Relation::kNone;
  std::string target;
  std::string latestInThread;
  std::string body, formattedBody;
  std::optional<Mentions> mentions;
  // The transaction ID to send it under; empty: a new one (see EventSender).
  std::string transactionID = {};
};

// Posts messages, replies, reactions and edits into rooms.
class Writer {
 public:
  virtual ~Writer() = default;
  // `transactionID` as in EventSender (every implementation declares the same default).
  virtual boost::asio::awaitable<Result<SendResult>> React(std::string roomID, std::string eventID,
                                                           std::string reaction,
                                                           std::string transactionID = {}) = 0;
  virtual boost::asio::awaitable<Result<SendResult>> Reply(std::string roomID,
                                                           std::string replyToEventID,
                                                           std::string body,
                                                           std::string formattedBody) = 0;
  virtual boost::asio::awaitable<Result<SendResult>> Send(std::string roomID, std::string body,
                                                          std::string formattedBody) = 0;
  // Replaces the content of the message `eventID` (an m.replace edit): the new bodies go into
  // m.new_content, and the edit's own bodies are the fallback, "* " before each.
  virtual boost::asio::awaitable<Result<SendResult>> Edit(std::string roomID, std::string eventID,
                                                          std::string body,
                                                          std::string formattedBody) = 0;
  // Any message event, with its relation and mentions as `event` says.
  virtual boost::asio::awaitable<Result<SendResult>> SendMessage(std::string roomID,
                                                                 MessageEvent event) = 0;
};

// Finds the room a room alias ("#alerts:example.org") names, through the room directory.
class RoomResolver {
 public:
  virtual ~RoomResolver() = default;
  // The room ID; nothing when the directory knows no such alias; an error when the lookup failed.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> Resolve(std::string alias) = 0;
};

class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  // Ends the resend waits in progress (their posts return their last error) and logs out,
  // unless the session is one that stays valid (the operator's access token). Blocks; call it
  // from the main thread, not from an event loop.
  virtual Result<void> Close() = 0;
  virtual std::shared_ptr<Writer> GetWriter() = 0;
  // The resolver of room aliases over the same session; none where aliases are not resolved
  // (they are then taken as room IDs).
  virtual std::shared_ptr<RoomResolver> GetRoomResolver() { return nullptr; }
};

// Sends one event of type `eventType` ("m.room.message", "m.reaction") with the JSON object
// `content` into `roomID`, and answers the event ID the homeserver gave it. The transport does
// this over HTTP; a sender that encrypts can wrap another one (it sends "m.room.encrypted" with
// the ciphertext of type and content) without the content builders or their callers knowing.
//
// An empty `transactionID` gets a new one of the transport's own. A caller that names one (a
// text of [A-Za-z0-9._-]) sends the event under it: a homeserver that has already stored an
// event under that ID from the same device answers with that event and stores nothing, so a
// post made again after an answer that was lost lands once. A wrapper sends its own event under
// the caller's ID. Every implementation declares the same default.
class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual boost::asio::awaitable<Result<SendResult>> SendEvent(std::string roomID,
                                                               std::string_view eventType,
                                                               std::string content,
                                                               std::string transactionID = {}) = 0;
};

}  // namespace pelorin::matrix
