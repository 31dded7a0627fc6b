// HTTP status codes and their standard reason phrases.
#pragma once

namespace pelorin::http {

// The standard reason phrase of a status code, or "" for an unknown one.
const char* ReasonPhrase(long status);

}  // namespace pelorin::http
