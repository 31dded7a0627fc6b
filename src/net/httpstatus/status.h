// HTTP status codes and their standard reason phrases, for the server and the client alike.
#pragma once

namespace pelorin::httpstatus {

// The standard reason phrase of a status code, or "" for an unknown one.
const char* ReasonPhrase(long status);

}  // namespace pelorin::httpstatus
