#include "relay/relay.h"

#include <optional>

namespace pelorin::relay {
namespace {

class FunctionFormat final : public Format {
 public:
  FunctionFormat(Recognise r, Decoder d) : recognises_(std::move(r)), decode_(std::move(d)) {}
  bool Recognises(const json::Value& doc) const override { return recognises_(doc); }
  Result<Notification> Decode(std::string room, json::Value&& doc) const override {
    return decode_(std::move(room), std::move(doc));
  }

 private:
  Recognise recognises_;
  Decoder decode_;
};

}  // namespace

std::unique_ptr<Format> MakeFormat(Recognise recognises, Decoder decode) {
  return std::make_unique<FunctionFormat>(std::move(recognises), std::move(decode));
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
  store::sentMatrixEvent filed{std::move(sent->EventID), std::move(message->html)};
  co_return co_await store->Put(std::move(n.key), std::move(filedRoom), std::move(filed));
}

}  // namespace pelorin::relay
