#include "matrix/sync/invites.h"

#include <algorithm>

#include "base/textio/ascii.h"

namespace pelorin::matrix::sync {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.';
}

// A server name as Matrix writes it: a host name or IPv4 address, or an [IPv6] literal, then an
// optional ":port" of 1 to 5 digits.
bool ValidServerName(std::string_view s) {
  size_t hostEnd = 0;
  if (!s.empty() && s.front() == '[') {
    hostEnd = s.find(']');
    if (hostEnd == std::string_view::npos || hostEnd < 2) return false;
    for (char c : s.substr(1, hostEnd - 1)) {
      if (!IsDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') {
        return false;
      }
    }
    ++hostEnd;
  } else {
    hostEnd = s.find(':');
    if (hostEnd == std::string_view::npos) hostEnd = s.size();
    if (hostEnd == 0 || !std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(hostEnd), IsHostChar)) {
      return false;
    }
  }
  std::string_view port = s.substr(hostEnd);
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  port.remove_prefix(1);
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), IsDigit);
}

// A user ID's localpart: printable ASCII without ':' (historical IDs allow more than the
// lower-case set new ones use).
bool ValidLocalpart(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != ':';
  });
}

}  // namespace

std::string_view ServerOf(std::string_view userID) {
  size_t colon = userID.find(':');
  return colon == std::string_view::npos ? std::string_view() : userID.substr(colon + 1);
}

Result<InvitePolicy> ParseInvitePolicy(std::string_view text) {
  InvitePolicy p;
  std::string_view whole = Trimmed(text);
  if (whole.empty()) return p;
  if (textio::EqualsIgnoreCase(whole, "off")) {
    p.kind = InvitePolicy::Kind::kOff;
    return p;
  }
  p.kind = InvitePolicy::Kind::kList;
  for (std::string_view rest = whole;;) {
    size_t comma = rest.find(',');
    std::string_view entry = Trimmed(rest.substr(0, comma));
    const bool user = !entry.empty() && entry.front() == '@';
    const bool server = !entry.empty() && entry.front() == ':';
    bool valid = false;
    if (user) {
      size_t colon = entry.find(':');
      valid = colon != std::string_view::npos && ValidLocalpart(entry.substr(1, colon - 1)) &&
              ValidServerName(entry.substr(colon + 1));
      if (valid) p.users.emplace_back(entry);
    } else if (server) {
      valid = ValidServerName(entry.substr(1));
      if (valid) p.servers.emplace_back(entry.substr(1));
    }
    if (!valid) {
      // Appended piece by piece: g++ 12 takes "x" + std::string for an overlapping copy
      // (-Wrestrict) in the release build.
      std::string refused = "\"";
      refused += entry;
      refused += "\" is neither a user ID (@ops:example.org) nor a server name (:example.org)";
      return Error(std::move(refused));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return p;
}

bool InvitePolicy::Allows(std::string_view inviter, std::string_view botUserID) const {
  std::string_view server = ServerOf(inviter);
  if (inviter.empty() || inviter.front() != '@' || server.empty()) return false;
  switch (kind) {
    case Kind::kOff:
      return false;
    case Kind::kOwnServer:
      return textio::EqualsIgnoreCase(server, ServerOf(botUserID));
    case Kind::kList:
      return std::find(users.begin(), users.end(), inviter) != users.end() ||
             std::any_of(servers.begin(), servers.end(), [server](const std::string& s) {
               return textio::EqualsIgnoreCase(server, s);
             });
  }
  return false;
}

}  // namespace pelorin::matrix::sync
