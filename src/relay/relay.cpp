#include "relay/relay.h"

#include <optional>

#include "relay/txn.h"

namespace pelorin::relay {
namespace {

class FunctionFormat final : public Format {
 public:
  FunctionFormat(Recognise r, Decoder d, bool plainly, std::string_view key)
      : recognises_(std::move(r)), decode_(std::move(d)), plainly_(plainly), key_(key) {}
  std::string_view RecognitionKey() const override { return key_; }
  bool Recognises(const json::Outline& doc) const override { return recognises_(doc); }
  Result<Notification> Decode(std::string room, std::string_view body) const override {
    return decode_(std::move(room), body);
  }
  bool AnswersPlainly() const override { return plainly_; }

 private:
  Recognise recognises_;
  Decoder decode_;
  bool plainly_;
  std::string key_;
};

}  // namespace

std::unique_ptr<Format> MakeFormat(Recognise recognises, Decoder decode, bool answersPlainly,
                                   std::string_view recognitionKey) {
  return std::make_unique<FunctionFormat>(std::move(recognises), std::move(decode),
                                          answersPlainly, recognitionKey);
}
std::string RenderResolveReply(std::string_view html) {
  std::string out;
  out.reserve(html.size() + 80);
  out += "<mx-reply><blockquote>";
  out += html;
  out += "</blockquote></mx-reply>\xF0\x9F\x92\x9A \xEF\xB8\x8F<b>RESOLVED</b>";
  return out;
}

boost::asio::awaitable<Result<void>> Poster::Forward(Notification n) {
  if (n.live) {
    Poster self = *this;
    co_return co_await self.ForwardLive(std::move(n));
  }
  const bool edit = n.resolved && mode == ResolveMode::kEdit;
  const Budget budget{edit ? matrix::kEventBudget / 2 : matrix::kEventBudget};
  // An edit is rendered before the take, so that the rendering is made once, whether it
  // replaces the earlier message or is posted anew; the other modes render only when they post.
  std::optional<Message> message;
  if (edit) message = n.render(budget);
  if (n.resolved && mode != ResolveMode::kMessage) {
    Result<std::optional<store::sentMatrixEvent>> taken = co_await store->Take(n.key);
    if (!taken) co_return taken.error();
    if (std::optional<store::sentMatrixEvent>& entry = *taken) {
      // Awaited calls take named locals only (see ARCHITECTURE.md, pitfalls).
      std::optional<Result<matrix::SendResult>> answered;
      switch (mode) {
        case ResolveMode::kReaction: {
          std::string reaction(kResolvedReaction);
          answered = co_await writer->React(std::move(n.room), std::move(entry->eventID),
                                            std::move(reaction));
          break;
        }
        case ResolveMode::kReply: {
          std::string body(kResolvedReplyBody);
          std::string formatted = RenderResolveReply(entry->sentFormattedBody);
          answered = co_await writer->Reply(std::move(n.room), std::move(entry->eventID),
                                            std::move(body), std::move(formatted));
          break;
        }
        case ResolveMode::kEdit:
          answered = co_await writer->Edit(std::move(n.room), std::move(entry->eventID),
                                           std::move(message->text), std::move(message->html));
          break;
        case ResolveMode::kMessage:
          break;
      }
      if (answered && !*answered) co_return answered->error();
      if (answered) co_return Result<void>();
    }
  }
  if (!message) message = n.render(budget);
  std::string room = n.roomInKey ? n.room : std::move(n.room);
  Result<matrix::SendResult> sent =
      co_await writer->Send(std::move(room), std::move(message->text), message->html);
  if (!sent) co_return sent.error();
  std::string filedRoom = n.roomInKey ? std::move(n.room) : std::string();
  store::sentMatrixEvent filed{std::move(sent->EventID), std::move(message->html), {}};
  co_return co_await store->Put(std::move(n.key), std::move(filedRoom), std::move(filed));
}

namespace {

matrix::MessageEvent Event(matrix::MessageEvent::Relation relation, std::string target,
                           Message m) {
  matrix::MessageEvent e;
  e.relation = relation;
  e.target = std::move(target);
  e.body = std::move(m.text);
  e.formattedBody = std::move(m.html);
  e.mentions = m.mentions ? std::move(m.mentions) : Mentions{};
  return e;
}

}  // namespace

boost::asio::awaitable<Result<void>> Poster::ForwardLive(Notification n) {
  using Relation = matrix::MessageEvent::Relation;
  const Live& live = *n.live;
  const Budget full{matrix::kEventBudget};
  const Budget edit{matrix::kEventBudget / 2};  // an edit carries its content twice
  std::string filedRoom = n.roomInKey ? n.room : std::string();
  // Held to the end: the entry read below is the one this notification files over.
  std::string lockKey = n.key;
  KeyLocks::Guard held = co_await locks->Lock(std::move(lockKey));

  Result<std::optional<store::sentMatrixEvent>> found = co_await store->Lookup(n.key);
  if (!found) co_return found.error();
  // Every post goes out under an ID made of what it posts (relay/txn.h): the sender's retry of
  // a notification whose posts landed but whose answer was an error posts nothing twice.
  const std::string identity = IdentityDigest(live.identity());
  auto txn = [&n, &identity](const LiveRecord& r, Step step, size_t index = 0,
                             std::string_view root = {}) {
    return TransactionID(n.room, n.key, r, step, index, identity, root);
  };
  const LiveEntry read = *found ? ReadLive((*found)->lifecycle) : LiveEntry{};
  // An entry a resolve consumed stays as a marker with its counts: the key's next root, or a
  // RESOLVED message posted for want of a root, is counted after it.
  const bool rooted = *found && !read.record.consumed();
  const LiveRecord unrooted{read.record.consumed() ? read.record.roots + 1 : 0, 0};

  if (!n.resolved && !rooted) {
    Message root = live.firstPost(full);
    std::string html = root.html;
    matrix::MessageEvent e = Event(Relation::kNone, {}, std::move(root));
    e.transactionID = txn(unrooted, Step::kRoot);
    Result<matrix::SendResult> sent = co_await writer->SendMessage(n.room, std::move(e));
    if (!sent) co_return sent.error();
    store::sentMatrixEvent filed{std::move(sent->EventID), std::move(html),
                                 WriteLiveOver(unrooted, live.firstState())};
    co_return co_await store->Put(std::move(n.key), std::move(filedRoom), std::move(filed));
  }
  if (!n.resolved) {
    store::sentMatrixEvent& entry = **found;
    LiveRecord record = read.record;
    Update update = live.update(read.state);
    // The filed state is read: let it go before the new one is written beside the update's
    // (a group of many alerts files a large one).
    std::string().swap(entry.lifecycle);
    Message now_shown = n.render(edit);
    if (now_shown.html != entry.sentFormattedBody) {
      now_shown.mentions = Mentions{};  // edits notify nobody
      std::string html = now_shown.html;
      matrix::MessageEvent e = Event(Relation::kReplace, entry.eventID, std::move(now_shown));
      e.transactionID = txn(record, Step::kEdit, 0, entry.eventID);
      Result<matrix::SendResult> edited = co_await writer->SendMessage(n.room, std::move(e));
      if (!edited) co_return edited.error();
      entry.sentFormattedBody = std::move(html);
    }
    // Each reply's fallback answers the thread's latest event: the last reply posted in it,
    // else the root.
    std::string latest =
        update.latestInThread.empty() ? entry.eventID : std::move(update.latestInThread);
    for (size_t i = 0; i < update.thread.size(); ++i) {
      matrix::MessageEvent e = Event(Relation::kThread, entry.eventID, std::move(update.thread[i]));
      e.latestInThread = std::move(latest);
      e.transactionID = txn(record, Step::kThread, i, entry.eventID);
      Result<matrix::SendResult> sent = co_await writer->SendMessage(n.room, std::move(e));
      if (!sent) co_return sent.error();
      latest = std::move(sent->EventID);
    }
    std::string state = update.thread.empty() || !live.withLatestInThread
                            ? std::move(update.state)
                            : live.withLatestInThread(update.state, latest);
    ++record.updates;
    entry.lifecycle = WriteLiveOver(record, std::move(state));
    co_return co_await store->Put(std::move(n.key), std::move(filedRoom), std::move(entry));
  }

  if (!rooted) {
    // Answered already: the resolve that consumed the entry was this one (the sender did not
    // get its answer and sends it again).
    if (read.record.resolvedBy == identity) co_return Result<void>();
    // A RESOLVED message posted for want of a root is not filed: a later resolve of the group
    // must not answer it.
    matrix::MessageEvent e = Event(Relation::kNone, {}, n.render(full));
    e.transactionID = txn(unrooted, Step::kResolvedMessage);
    Result<matrix::SendResult> sent = co_await writer->SendMessage(n.room, std::move(e));
    if (!sent) co_return sent.error();
    co_return Result<void>();
  }
  store::sentMatrixEvent& entry = **found;
  LiveRecord record = read.record;
  std::string answerID = txn(record, Step::kAnswer, 0, entry.eventID);
  std::optional<Result<matrix::SendResult>> answered;
  switch (mode) {
    case ResolveMode::kEdit: {
      Message resolved = n.render(edit);
      resolved.mentions = Mentions{};
      matrix::MessageEvent e = Event(Relation::kReplace, entry.eventID, std::move(resolved));
      e.transactionID = std::move(answerID);
      answered = co_await writer->SendMessage(n.room, std::move(e));
      break;
    }
    case ResolveMode::kReaction: {
      std::string reaction(kResolvedReaction);
      answered = co_await writer->React(n.room, entry.eventID, std::move(reaction),
                                        std::move(answerID));
      break;
    }
    case ResolveMode::kReply: {
      Message reply = live.resolveReply(read.state);
      reply.mentions = Mentions{};
      matrix::MessageEvent e = Event(Relation::kReply, entry.eventID, std::move(reply));
      e.transactionID = std::move(answerID);
      answered = co_await writer->SendMessage(n.room, std::move(e));
      break;
    }
    case ResolveMode::kMessage: {
      Message resolved = n.render(full);
      resolved.mentions = Mentions{};
      matrix::MessageEvent e = Event(Relation::kNone, {}, std::move(resolved));
      e.transactionID = std::move(answerID);
      answered = co_await writer->SendMessage(n.room, std::move(e));
      break;
    }
  }
  // A failed answer leaves the entry as it was, so that the sender's retry answers the same
  // root; once answered, the entry is consumed: a marker with the root's event ID and the
  // counts only (see above), as nothing reads its body or its state again.
  if (!*answered) co_return answered->error();
  record.resolvedBy = identity;
  entry.sentFormattedBody.clear();
  entry.lifecycle = WriteLive(record, {});
  co_return co_await store->Put(std::move(n.key), std::move(filedRoom), std::move(entry));
}

}  // namespace pelorin::relay
