/*
 * Checks the invite policy in two steps: ParseInvitePolicy turns a setting text into a policy or
 * an error, and Allows then judges an inviter against that policy and the bot's own user ID. One
 * test walks settings that parse, the other settings that must be refused with a message quoting
 * the bad entry.
 */
#include "matrix/sync/invites.h"

#include <gtest/gtest.h>

namespace pelorin::matrix::sync {
namespace {

TEST(InvitePolicy, WhoMayInvite) {
  const std::string bot = "@pelorin:example.org";
  struct Case {
    const char* setting;
    const char* inviter;
    // The answer expected from Allows for this inviter; the setting itself must parse in each row,
    // even where this is false.
    bool joined;
  } cases[] = {
      {"", "@ops:example.org", true},  // the default: the bot's own server
      {"", "@ops:EXAMPLE.org", true},  // server names ignore case
      {"", "@ops:example.org.evil", false},
      {"", "@ops:other.org", false},
      {"", "", false},
      {"@ops:other.org", "@ops:other.org", true},
      {"@ops:other.org", "@dev:other.org", false},
      {"@ops:other.org", "@ops:example.org", false},  // a list replaces the default
      {" @ops:other.org , :example.net:8448 ", "@x:example.net:8448", true},
      {":example.net", "@x:example.net:8448", false},  // another port is another server
      {":[::1]:8448,:10.0.0.1", "@x:[::1]:8448", true},
      {":10.0.0.1", "@x:10.0.0.1", true},
      {"off", "@ops:example.org", false},
      {"OFF", "@ops:example.org", false},
      {":example.org", "ops:example.org", false},  // not a user ID
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " / " + c.inviter);
    // Parsed afresh per row, and asserted before p is dereferenced, since a failed Result holds an
    // error instead of a policy.
    Result<InvitePolicy> p = ParseInvitePolicy(c.setting);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Allows(c.inviter, bot), c.joined);
  }
  // Allows returning false can't tell "off" from a list without a match, so the kind is checked
  // directly.
  EXPECT_EQ(ParseInvitePolicy("off")->kind, InvitePolicy::Kind::kOff);
  EXPECT_EQ(ParseInvitePolicy("")->kind, InvitePolicy::Kind::kOwnServer);
}

TEST(InvitePolicy, MalformedEntriesAreNamed) {
  const char* bad[] = {
      "ops:example.org", "@ops", "@:example.org", "@ops:", ":", "example.org", "@ops:exa mple.org",
      ":example.org:", ":example.org:123456", ":[::1", ":[zz]", "@ops:example.org,,:a.org",
      "@ops:example.org,", "off,@ops:example.org",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Result<InvitePolicy> p = ParseInvitePolicy(text);
    ASSERT_FALSE(p);
    // rfind with position 0 can match only at index 0, so this means the message starts with a
    // quote.
    EXPECT_EQ(p.error().text().rfind("\"", 0), 0u) << p.error().text();
    EXPECT_NE(p.error().text().find("is neither a user ID (@ops:example.org) nor a server name"),
              std::string::npos);
  }
  // A valid first entry doesn't save the list, and the message quotes "nope" alone, not the whole
  // setting.
  EXPECT_EQ(ParseInvitePolicy("@ops:example.org,nope").error().text(),
            "\"nope\" is neither a user ID (@ops:example.org) nor a server "
            "name (:example.org)");
}

}  // namespace
}  // namespace pelorin::matrix::sync
