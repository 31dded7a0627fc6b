#include "formats/alertgroup/forward.h"

namespace pelorin::alertgroup {

relay::Notification GroupForward(std::string room, GroupNotification group, RenderOptions options,
                                 const cfg::ResolveMode& mode) {
  if (group.Resolved() && mode == "edit") options.Budget /= 2;
  relay::Notification n;
  n.key = GroupStoreKey(room, group.GroupKey);
  n.room = std::move(room);
  n.resolved = group.Resolved();
  n.roomInKey = true;
  n.render = [group = std::move(group), options]() -> Result<relay::Message> {
    return RenderGroupMessage(group, options);
  };
  return n;
}

}  // namespace pelorin::alertgroup
