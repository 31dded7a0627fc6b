// The decisions shared by every alert format: post a new message and file it under the
// notification's key; on a resolve, take the entry and answer it as the resolve mode says.
// A format decodes its body into a Notification (key, room, resolved or not, and how to render
// its message) and hands it here; it adds nothing else.
//
//   relay::Poster p{mode, writer, store};
//   Result<void> r = co_await p.Forward(std::move(notification));
//
// Forward runs from many requests at once; it holds no lock of its own, and the store makes its
// take atomic, so one resolve consumes one entry once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/cfg/cfg.h"
#include "base/error/result.h"
#include "matrix/writer/writer.h"
#include "state/store/store.h"

namespace pelorin::relay {

// The two bodies of a message.
struct Message {
  std::string html;
  std::string text;
};

struct Notification {
  std::string key;   // the store key of the alert or group
  std::string room;  // the room to post into
  bool resolved = false;
  // Whether the key names the room (then the room is filed with the entry).
  bool roomInKey = false;
  // Renders the message posted for this notification; called only when one is posted.
  std::function<Result<Message>()> render;
};

// The reaction put on a resolved alert's message: U+2705.
inline constexpr std::string_view kResolvedReaction = "\xE2\x9C\x85";

// The fixed plain-text body of a resolved reply: U+1F49A, blank, U+FE0F, "RESOLVED".
inline constexpr std::string_view kResolvedReplyBody = "\xF0\x9F\x92\x9A \xEF\xB8\x8FRESOLVED";

// The formatted body of a resolved reply, quoting the HTML body of the message it answers.
std::string RenderResolveReply(std::string_view html);

struct Poster {
  cfg::ResolveMode mode;
  std::shared_ptr<matrix::Writer> writer;
  std::shared_ptr<store::Store> store;

  // Decides and posts. With an entry under the key, a resolve in mode "reaction", "reply" or
  // "edit" takes it and answers it (an edit replaces the message's content by the resolved
  // rendering); every other notification posts a new message, filed on success.
  boost::asio::awaitable<Result<void>> Forward(Notification n);

  boost::asio::awaitable<Result<void>> React(std::string room, std::string eventID);
  boost::asio::awaitable<Result<void>> Reply(std::string room, store::sentMatrixEvent event);
  boost::asio::awaitable<Result<void>> Edit(std::string room, std::string eventID, Message message);
  // Posts a new message and files it under `key`; a failed post leaves the store as it was.
  // `filedRoom` is kept with the entry (empty when the key does not name the room).
  boost::asio::awaitable<Result<void>> Post(std::string room, std::string key, Message message,
                                            std::string filedRoom = {});
};

}  // namespace pelorin::relay
