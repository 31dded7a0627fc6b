// The homeserver setting as a base URL, and the request URLs built on it.
//
//   "matrix.org"                 -> https://matrix.org
//   "localhost:8008"             -> https://localhost:8008   (host:port without a scheme)
//   "http://127.0.0.1:8008/"     -> http://127.0.0.1:8008    (a trailing "/" adds no slash)
//   "https://host/base"          -> https://host/base/_matrix/client/r0/...
// Only http and https are accepted; a query string or fragment in the setting is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace pelorin::matrix {

struct BaseURL {
  std::string origin;  // "https://host:port"
  std::string path;    // "" or "/base", as written in the setting, without a trailing "/"
};

Result<BaseURL> ParseHomeserverURL(std::string_view setting);

// Percent-encodes one path segment: letters, digits and - . _ ~ $ & + : = @ stay as they are,
// every other byte becomes %XX in upper-case hex.
std::string EncodeSegment(std::string_view segment);
// The same, appended to `out` (a request URL being built).
void AppendEncodedSegment(std::string& out, std::string_view segment);

}  // namespace pelorin::matrix
