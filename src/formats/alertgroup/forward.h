// The group format as the forward route sees it: a group notification decoded into the
// notification the decision core takes (relay/notification.h): its key names the room and the
// group, it resolves when the group does, it counts under CountedState and renders the group
// message within the budget the core hands it.
//
//   std::unique_ptr<relay::Format> group = alertgroup::NewFormat(metricRounding);
//   relay::Notification n = alertgroup::GroupForward(room, std::move(decoded), metricRounding);
//
// A firing notification is always posted (a repeat is the reminder the sender was configured to
// send) and filed under the key, replacing an earlier entry; a resolved one answers the entry by
// the resolve mode, or is posted as a new message when there is none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "formats/alertgroup/group.h"
#include "formats/alertgroup/lifecycle.h"
#include "relay/notification.h"

namespace pelorin::alertgroup {

// The notification owns `group`, so it may outlive the caller's copy. It is a live one
// (relay::Live, formats/alertgroup/lifecycle.h): one root per group, edited, with thread
// replies on change. `now` is the time it was received (Unix seconds).
relay::Notification GroupForward(std::string room, GroupNotification group,
                                 const GroupOptions& options, int64_t now);
// The same with the default options, received now.
relay::Notification GroupForward(std::string room, GroupNotification group,
                                 int64_t metricRounding);

// Recognises a body with a top-level `alerts` array (IsGroupNotification). `clock` gives Unix
// seconds (the system clock when empty).
std::unique_ptr<relay::Format> NewFormat(const GroupOptions& options,
                                         std::function<int64_t()> clock = {});

}  // namespace pelorin::alertgroup
