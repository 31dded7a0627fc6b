// Query strings and paths of request targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::http {

// Decodes a query string: pairs split at "&" and ";", empty pairs skipped, name and value split
// at the first "=", both percent-decoded with "+" as a blank; a pair with a bad escape is
// skipped. Names keep their values in order of appearance.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// The first value given for `name` (exact match), if any.
std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view name);

// Percent-decodes text; "+" becomes a blank when `plus_is_space`. Nothing on a bad escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// The clean form of a path: "." and ".." segments resolved, doubled slashes removed, a trailing
// slash kept, always beginning with "/".
std::string CleanPath(std::string_view path);

// Whether a path is its own clean form (CleanPath would return it as it is).
bool IsCleanPath(std::string_view path);

}  // namespace pelorin::http
