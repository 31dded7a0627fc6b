// A blocking libpq connection to a parsed URI's target: its parameters go as keywords, never as
// a string for libpq to read, so that its messages cannot quote a piece of it.
//
//   PGconn* c = pgstore::ConnectTo(target, {{"connect_timeout", "5"}, {"application_name", "pelorin"}});
#pragma once

#include <libpq-fe.h>

#include <utility>
#include <vector>

#include "state/pgstore/uri.h"

namespace pelorin::pgstore {

// Connects with `defaults` first, which the URI's own parameters, read after them, override.
// Null only when libpq is out of memory; otherwise check PQstatus.
PGconn* ConnectTo(const Target& target,
                  const std::vector<std::pair<const char*, const char*>>& defaults);

}  // namespace pelorin::pgstore
