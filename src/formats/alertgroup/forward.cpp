/*
 * Turns a decoded group notification into the relay::Notification that the forward route takes.
 * NewFormat decodes a body and passes the result to GroupForward, which fills in the plain fields
 * at once and leaves the rendering to callbacks. Those callbacks share one immutable copy of the
 * group and the receive time, so a later call works from the same data as an earlier one.
 */
#include "formats/alertgroup/forward.h"

#include <chrono>

#include "base/log/log.h"
#include "formats/alertgroup/render.h"

namespace pelorin::alertgroup {
namespace {

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whom the firing alerts of `g` mention.
relay::Mentions FiringMentions(const GroupNotification& g) {
  MarkList made;
  std::vector<const Mark*> firing;
  // The vector holds pointers, not copies, so the marks must stay in place until AlertMentions has
  // read them.
  for (const Mark& a : g.Marks(made)) {
    if (a.firing()) firing.push_back(&a);
  }
  return AlertMentions(firing);
}

}  // namespace

relay::Notification GroupForward(std::string room, GroupNotification group,
                                 const GroupOptions& options, int64_t now) {
  relay::Notification n;
  // The key starts with the room's length, so room "ab" with group "c" gives "2:abc" and room "a"
  // with group "bc" gives "1:abc". It is built before `room` and `group` are moved from below.
  n.key = GroupStoreKey(room, group.GroupKey);
  n.resolved = group.Resolved();
  n.roomInKey = true;
  n.countedState = std::string(group.CountedState());
  n.logLine = "alert group received (" + log::EscapeControl(group.GroupKey) +
              ") - forwarding to room: " + log::EscapeControl(room);
  n.room = std::move(room);
  auto shared = std::make_shared<const GroupNotification>(std::move(group));
  const RenderOptions render{options.MetricRounding, relay::kEventBudget, now, options.GrafanaText};
  n.render = [shared, render](const relay::Budget& budget) {
    RenderOptions o = render;
    o.Budget = budget.bytes;
    relay::Message m = RenderGroupMessage(*shared, o);
    // Clears the mentions, so that only the message from firstPost carries them.
    m.mentions = relay::Mentions{};
    return m;
  };
  relay::Live live;
  live.firstPost = [shared, render](const relay::Budget& budget) {
    relay::Mentions mentions = FiringMentions(*shared);
    relay::Message pills;
    AppendPills(pills, mentions);
    RenderOptions o = render;
    const size_t pillBytes =
        relay::Budget::PieceBytes(pills.html) + relay::Budget::PieceBytes(pills.text);
    // The pills are appended after rendering, so their bytes are taken off first: 1000 with 120 of
    // pills leaves 880. Pills larger than the budget give 0, as the unsigned subtraction would
    // wrap.
    o.Budget = budget.bytes > pillBytes ? budget.bytes - pillBytes : 0;
    relay::Message m = RenderGroupMessage(*shared, o);
    m.html += pills.html;
    m.text += pills.text;
    m.mentions = std::move(mentions);
    return m;
  };
  live.firstState = [shared, now] { return FirstState(*shared, now); };
  live.update = [shared, now, options](std::string_view filed) {
    return GroupUpdate(*shared, filed, now, options);
  };
  live.resolveReply = [shared, now](std::string_view filed) {
    return ResolveReply(*shared, filed, now);
  };
  live.withLatestInThread = WithLatestInThread;
  live.identity = [shared] { return Identity(*shared); };
  n.live = std::move(live);
  return n;
}

relay::Notification GroupForward(std::string room, GroupNotification group,
                                 int64_t metricRounding) {
  GroupOptions o;
  o.MetricRounding = metricRounding;
  return GroupForward(std::move(room), std::move(group), o, SystemNow());
}

std::unique_ptr<relay::Format> NewFormat(const GroupOptions& options,
                                         std::function<int64_t()> clock) {
  if (!clock) clock = SystemNow;
  return relay::MakeFormat(
      [](const json::Outline& doc) { return IsGroupNotification(doc); },
      [options, clock](std::string room, std::string_view body) -> Result<relay::Notification> {
        // A decoding error returns before the clock is read or a notification is built.
        Result<GroupNotification> group = DecodeGroupNotificationOnce(body);
        if (!group) return group.error();
        return GroupForward(std::move(room), std::move(*group), options, clock());
      },
      /*answersPlainly=*/true, kRecognitionKey);
}

}  // namespace pelorin::alertgroup
