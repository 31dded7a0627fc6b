// A postgres:// or postgresql:// URI taken apart here rather than by libpq, so that a password
// holding any character works as written and no part of it reaches a message: libpq is handed
// keyword/value pairs, never the URI, and its messages are masked with the secrets found here.
//
//   Result<pgstore::Target> t = pgstore::ParseURI("postgres://u:p%40ss@db:5432/pelorin?sslmode=require");
//   t->shown     // "postgres://u:***@db:5432/pelorin": scheme, user, host, port, database only
//   t->params    // {"user","u"}, {"password","p@ss"}, {"host","db"}, {"port","5432"}, ...
//   pgstore::Mask(libpqMessage, t->secrets)
//
// The form: scheme://[user[:password]@][host[:port][,host[:port]...]][/database][?key=value&...].
// The user information runs to the last "@" of the URI, so a password may hold "@", "/", "?",
// "#" and ":" as they are; a "@" in a parameter's value must then be written "%40". Every part
// is percent-decoded; a "%" not followed by two hex digits is kept as it is.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"

namespace pelorin::pgstore {

struct Target {
  std::vector<std::pair<std::string, std::string>> params;  // libpq keywords and their values
  std::string shown;                 // for the log: at most scheme, user, host, port, database
  std::vector<std::string> secrets;  // texts that no message may show (passwords, as given)
};

// Fails, naming no part of `uri`, on a URI whose query holds a part without "=".
Result<Target> ParseURI(std::string_view uri);

// `text` with every occurrence of each secret replaced by "***".
std::string Mask(std::string text, const std::vector<std::string>& secrets);

// libpq's `message` (it ends in a line feed and may hold several lines, or be null) as one log
// line, control characters escaped and the secrets masked.
std::string MaskedLine(const char* message, const std::vector<std::string>& secrets);

// Whether `setting` reads as a libpq keyword/value string ("host=db password=..."): it starts
// with a keyword and "=".
bool IsKeywordValue(std::string_view setting);

}  // namespace pelorin::pgstore
