// The decisions shared by every alert format: post a new message and file it under the
// notification's key; on a resolve, take the entry and answer it as the resolve mode says.
// A format decodes its body into a Notification (relay/notification.h) and hands it here; it
// adds nothing else.
//
//   relay::Poster p{relay::ResolveMode::kReply, writer, store};
//   Result<void> r = co_await p.Forward(std::move(notification));
//
// Forward runs from many requests at once. The store makes its take atomic, so one resolve
// consumes one entry once; a live key's notifications run one at a time (a lock per key, held
// across the look-up, the posts and the filing), so that two first notifications of one group
// post one root and the second edits it. Copies of a Poster share its locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "matrix/writer/writer.h"
#include "relay/keylock.h"
#include "relay/mode.h"
#include "relay/notification.h"
#include "state/store/store.h"

namespace pelorin::relay {

// The reaction put on a resolved alert's message: U+2705.
inline constexpr std::string_view kResolvedReaction = "\xE2\x9C\x85";

// The fixed plain-text body of a resolved reply: U+1F49A, blank, U+FE0F, "RESOLVED".
inline constexpr std::string_view kResolvedReplyBody = "\xF0\x9F\x92\x9A \xEF\xB8\x8FRESOLVED";

// The formatted body of a resolved reply, quoting the HTML body of the message it answers.
std::string RenderResolveReply(std::string_view html);

struct Poster {
  ResolveMode mode = ResolveMode::kMessage;
  std::shared_ptr<matrix::Writer> writer;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<KeyLocks> locks = KeyLocks::Make();  // a live key's notifications, in turn

  // Decides and posts. With an entry under the key, a resolve in mode reaction, reply or edit
  // takes it and answers it (an edit replaces the message's content by the resolved rendering,
  // made within half the event budget); every other notification posts a new message, filed on
  // success. A failed answer has still consumed the entry.
  //
  // A live notification (n.live) keeps one root per key instead: without an entry, a firing
  // one posts the root (Live::firstPost) and files it; with one, it edits the root to the new
  // rendering (when it changed; with empty mentions) and posts Live::update's thread replies,
  // each one's fallback answering the thread's latest event (the last reply filed, else the
  // root), then files the new state, with the last reply posted, under the same root. A
  // resolve, by the mode, edits the root to the resolved rendering, reacts on it, replies to it
  // (Live::resolveReply) or posts a new message, and then files the entry as consumed (a marker
  // that keeps its counts, which no later notification answers); an answer that fails leaves
  // the entry as it was. Without a root it posts the resolved message, not filed; the same
  // resolve again after the one that consumed the entry posts nothing. Every message event of a
  // live key carries m.mentions, and every post goes out under a transaction ID derived from
  // what it posts (relay/txn.h), so that the sender's retry of a notification whose posts
  // landed, although its answer was an error, adds nothing to the room and files the entry.
  boost::asio::awaitable<Result<void>> Forward(Notification n);

 private:
  boost::asio::awaitable<Result<void>> ForwardLive(Notification n);
};

}  // namespace pelorin::relay
