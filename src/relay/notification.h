// What a payload format hands the decision core: a Notification (key, room, resolved or not,
// what the route counts and logs, and how to render its message), and the Format interface the
// forward route walks to find the format of a body.
//
//   Result<json::Outline> doc = json::Check(body, formats[0]->RecognitionKey());  // no tree
//   for (const auto& f : formats) if (f->Recognises(*doc)) n = f->Decode(room, body);
//   (json::QuickOutline spares the check of a body that cannot hold the key.)
//   metrics.countAlertState(n->countedState);  log::Print(n->logLine);
//   co_await poster.Forward(std::move(*n));
//
// A format renders bodies only: the event, its size rule and its posting are the core's and the
// writer's. Values here are plain; a Notification owns what its rendering needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/json/json.h"
#include "base/json/reader.h"
#include "matrix/content/size.h"
#include "matrix/writer/writer.h"

namespace pelorin::relay {

using Mentions = matrix::Mentions;

// The two bodies of a message, and whom it mentions (nothing: the message carries no
// m.mentions, as the legacy messages; an empty Mentions: nobody).
struct Message {
  std::string html;
  std::string text;
  std::optional<Mentions> mentions = {};
};

// The bytes a new message's event may take (the writer's rule, matrix/content/size.h).
inline constexpr size_t kEventBudget = matrix::kEventBudget;

// What a rendering may take: the event that carries it stays within `bytes`, as EventBytes
// measures it. The core hands each rendering its budget (half for an edit, which carries the
// content twice); the rule itself is the writer's (matrix/content/size.h).
struct Budget {
  size_t bytes = kEventBudget;

  // The size of the event that carries `m` as a new message.
  static size_t EventBytes(const Message& m) { return matrix::EventBytes(m.text, m.html); }
  // Whether `m` fits for certain, without measuring (true for nearly every message).
  bool SurelyFits(const Message& m) const {
    return matrix::EventBytesBound(m.text, m.html) <= bytes;
  }
  // The bytes that `piece` adds to either body of that event; pieces add up.
  static size_t PieceBytes(std::string_view piece) { return matrix::BodyBytes(piece); }
};

// A decoder may keep a text that only shows (never names, keys or links) cut to this many
// bytes (textio::Cut): cut or not, it makes a whole rendering pass every budget, and the
// renderings that cut texts cut far shorter.
inline constexpr size_t kKeptTextBytes = kEventBudget + 1;

// No single payload text of a rendering takes more than this many bytes of a body when the
// rendering has to be cut to its budget (cut at a character boundary, with U+2026), so that no
// text crowds out the rest.
inline constexpr size_t kMaxTextBytes = 1000;

// What a notification of a live key changes (see Live).
struct Update {
  std::string state;            // filed with the root afterwards
  std::vector<Message> thread;  // replies in the root's thread, in order
  // The last reply in the root's thread, as filed; empty for none (the root is the latest).
  std::string latestInThread = {};
};

// The hooks of a notification whose key keeps one message, the root, true by edits (the group
// format): the first notification posts the root, later ones edit it to the new rendering and
// reply in its thread when something changed; a resolve answers the root. The state is the
// format's, filed with the root and handed back; times are the format's too (it takes the time
// when it decodes).
struct Live {
  // The root's first post, with its mentions, and the state filed with it.
  std::function<Message(const Budget&)> firstPost;
  std::function<std::string()> firstState;
  // What this notification changes against the filed state ("" when the entry was filed
  // without one, by a version before the lifecycle).
  std::function<Update(std::string_view filed)> update;
  // The reply that answers the root on a resolve in mode reply.
  std::function<Message(std::string_view filed)> resolveReply;
  // The state `state` recording `eventID` as the thread's latest reply (what a later
  // update's latestInThread returns).
  std::function<std::string(std::string_view state, std::string_view eventID)> withLatestInThread;
  // What tells this notification apart from every other of its key: the same text for a
  // sender's retry of it, another for any notification that differs in what it says (the time
  // it was received left out). The core derives its posts' transaction IDs from it
  // (relay/txn.h) and files it with a resolve that consumed the entry.
  std::function<std::string()> identity;
};

struct Notification {
  std::string key;   // the store key of the alert or group
  std::string room;  // the room to post into
  bool resolved = false;
  // Whether the key names the room (then the room is filed with the entry).
  bool roomInKey = false;
  // The state the route counts (vok_alerts): "alerting", "ok", "no_data", anything else.
  std::string countedState;
  // The line the route logs before forwarding.
  std::string logLine;
  // Renders the message posted for this notification within the budget; called only when one
  // is posted, at most once per budget.
  std::function<Message(const Budget&)> render;
  // Set for a live key (above); the mode's decisions then act on its root.
  std::optional<Live> live;
};

// One payload format. Formats are made once at start from plain values and shared, read-only,
// by every request.
class Format {
 public:
  virtual ~Format() = default;
  // The top-level member by which it recognises a body ("" for none): the route checks the body
  // once (json::Check) with this key, so that the outline tells that member's type.
  virtual std::string_view RecognitionKey() const { return {}; }
  // Whether the body is this format's, from its outline (made with RecognitionKey).
  virtual bool Recognises(const json::Outline& doc) const = 0;
  // Decodes the body for `room` in one walk, without a tree, keeping only what the
  // notification's renderings use; the notification does not refer to `body` afterwards. A body
  // that is not one JSON value fails (with the reader's error, unless an error of the format's
  // comes first: the route checks the text again when a body it did not check fails).
  virtual Result<Notification> Decode(std::string room, std::string_view body) const = 0;
  // Whether its requests are answered so that the sender can tell what happened: 400 with the
  // reason for a body it cannot decode or a request without a room, 502 for a homeserver's
  // refusal, 503 with Retry-After for a 429 that outlasted the resend budget. Otherwise every
  // failure is a 500 without a body.
  virtual bool AnswersPlainly() const { return false; }
};

// A format made of its two functions, for formats that need no more.
using Recognise = std::function<bool(const json::Outline& doc)>;
using Decoder = std::function<Result<Notification>(std::string room, std::string_view body)>;
std::unique_ptr<Format> MakeFormat(Recognise recognises, Decoder decode,
                                   bool answersPlainly = false,
                                   std::string_view recognitionKey = {});

}  // namespace pelorin::relay
