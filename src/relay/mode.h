// How the core answers a resolve whose earlier message it still knows. A closed set, decided in
// one switch in Poster::Forward, so that the compiler finds every place a new mode must be
// handled. The words that name the modes are the settings' (cfg::setResolveMode).
#pragma once

namespace pelorin::relay {

enum class ResolveMode {
  kMessage,   // post a new message, as for any other notification
  kReply,     // reply to the earlier message, quoting it
  kReaction,  // put a reaction on the earlier message
  kEdit,      // replace the earlier message's content by the resolved rendering
};

}  // namespace pelorin::relay
