// What a group notification asks of the decision core: its key, its room, whether it resolves,
// and how to render its message.
//
//   relay::Notification n = alertgroup::GroupForward(room, std::move(group), {rounding}, mode);
//   relay::Poster p{mode, writer, store};
//   Result<void> r = co_await p.Forward(std::move(n));
//
// A firing notification is always posted (a repeat is the reminder the sender was configured to
// send) and filed under the key, replacing an earlier entry; a resolved one answers the entry by
// the resolve mode, or is posted as a new message when there is none.
#pragma once

#include <string>

#include "formats/alertgroup/group.h"
#include "formats/alertgroup/render.h"
#include "service/cfg/cfg.h"
#include "relay/relay.h"

namespace pelorin::alertgroup {

// The notification owns `group`, so it may outlive the caller's copy. An edit carries the bodies
// twice (its fallback and its new content), so in resolve mode "edit" a resolved notification is
// rendered into half of `options.Budget`.
relay::Notification GroupForward(std::string room, GroupNotification group, RenderOptions options,
                                 const cfg::ResolveMode& mode);

}  // namespace pelorin::alertgroup
