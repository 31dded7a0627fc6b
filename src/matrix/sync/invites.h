// Who may invite the bot into a room (VOK_MATRIX_INVITE_FROM): a comma list of user IDs
// ("@ops:example.org") and server names (":example.org", any user of that server); by default
// the users of the bot's own server (the server name of its user ID); "off": no invite is
// joined or declined.
//
//   Result<InvitePolicy> p = ParseInvitePolicy("@ops:example.org, :example.net");
//   bool join = p->Allows("@alice:example.net", "@pelorin:example.org");
//
// A plain value: safe to read from any thread once made.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace pelorin::matrix::sync {

struct InvitePolicy {
  enum class Kind {
    kOwnServer,  // the users of the bot's own server (the default)
    kList,       // the users and servers listed
    kOff,        // none: invites stay pending
  };
  Kind kind = Kind::kOwnServer;
  std::vector<std::string> users;    // exact user IDs
  std::vector<std::string> servers;  // server names, without the ':'; compared ignoring case

  // Whether an invite sent by `inviter` is joined (kOff: never; then nothing is declined either).
  bool Allows(std::string_view inviter, std::string_view botUserID) const;
};

// The policy a setting's text names: "" for the default, "off", or the list. An entry that is
// neither "@localpart:server" nor ":server" (a server name of letters, digits, '-', '.', an
// optional ":port", or an [IPv6] literal) is an error naming it: "\"x\" is neither a user ID
// (@ops:example.org) nor a server name (:example.org)".
Result<InvitePolicy> ParseInvitePolicy(std::string_view text);

// The server name of a user ID (what follows its first ':'), or "".
std::string_view ServerOf(std::string_view userID);

}  // namespace pelorin::matrix::sync
