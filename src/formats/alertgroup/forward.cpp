#include "formats/alertgroup/forward.h"

#include "base/log/log.h"
#include "formats/alertgroup/render.h"

namespace pelorin::alertgroup {

relay::Notification GroupForward(std::string room, GroupNotification group,
                                 int64_t metricRounding) {
  relay::Notification n;
  n.key = GroupStoreKey(room, group.GroupKey);
  n.resolved = group.Resolved();
  n.roomInKey = true;
  n.countedState = std::string(group.CountedState());
  n.logLine = "alert group received (" + log::EscapeControl(group.GroupKey) +
              ") - forwarding to room: " + log::EscapeControl(room);
  n.room = std::move(room);
  n.render = [group = std::move(group), metricRounding](const relay::Budget& budget) {
    return RenderGroupMessage(group, {metricRounding, budget.bytes});
  };
  return n;
}

std::unique_ptr<relay::Format> NewFormat(int64_t metricRounding) {
  return relay::MakeFormat(
      [](const json::Value& doc) { return IsGroupNotification(doc); },
      [metricRounding](std::string room, json::Value&& doc) -> Result<relay::Notification> {
        Result<GroupNotification> group = DecodeGroupNotification(std::move(doc));
        if (!group) return group.error();
        return GroupForward(std::move(room), std::move(*group), metricRounding);
      });
}

}  // namespace pelorin::alertgroup
