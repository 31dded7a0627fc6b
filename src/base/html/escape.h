// Escaping of outside text for the HTML bodies of Matrix messages, shared by every format.
//
//   html::AppendEscapedText(out, payload.RuleName);
//   html::AppendLinkTarget(out, payload.RuleURL);   // inside href="..."
//
// Reentrant; no locks.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::html {

// HTML escaping of a text value: NUL becomes U+FFFD; ", &, ', +, <, > become references.
void AppendEscapedText(std::string& out, std::string_view text);

// A URL as a link target: a scheme other than http, https or mailto (any case) is replaced by
// kUnsafeLinkMarker; bytes outside the URL set are percent-encoded; then escaped as text.
void AppendLinkTarget(std::string& out, std::string_view url);
inline constexpr std::string_view kUnsafeLinkMarker = "#blockedlink";

// Whether AppendLinkTarget keeps the URL's scheme (it is not replaced by the marker).
bool SafeLinkScheme(std::string_view url);

}  // namespace pelorin::html
