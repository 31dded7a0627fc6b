#include "state/opener/state.h"

#include "base/log/log.h"
#include "state/pgstore/leader.h"
#include "state/pgstore/pg.h"
#include "state/pgstore/uri.h"
#include "state/sqlitestore/sqlite.h"
#include "base/textio/ascii.h"

namespace pelorin::state {
namespace {

bool StartsWith(const std::string& s, std::string_view prefix) {
  return textio::StartsWithIgnoreCase(s, prefix);
}

// "name://", the start of a URL of some scheme, rather than a file path.
bool HasScheme(const std::string& s) {
  size_t sep = s.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return false;
  }
  return true;
}

// A SQLite path, with an optional "?synchronous=normal" or "?synchronous=full" at its end.
// A database this process holds alone: the lead is its own.
Opened Sole(store::Tables t) {
  return Opened{std::move(t.store), std::move(t.records), store::NewSoleLeadership(), true};
}

Result<Opened> OpenSqlite(std::string path, size_t maxEntries) {
  sqlitestore::Sync sync = sqlitestore::Sync::kNormal;
  constexpr std::string_view kParameter = "?synchronous=";
  if (size_t at = path.rfind(kParameter); at != std::string::npos) {
    std::string value = textio::AsciiLowered(std::string_view(path).substr(at + kParameter.size()));
    if (value == "full") {
      sync = sqlitestore::Sync::kFull;
    } else if (value != "normal") {
      return Error("state: VOK_STATE_URL asks for synchronous=" + log::EscapeControl(value) +
                   ": use normal or full");
    }
    path.resize(at);
  }
  if (path.empty()) return Error("state: VOK_STATE_URL names no SQLite file");
  Result<store::Tables> t = sqlitestore::Open(path, maxEntries, sync);
  if (!t) return t.error();
  return Sole(std::move(*t));
}

}  // namespace

Result<Opened> Open(const std::string& url, int64_t limit, size_t pgPipeline) {
  if (limit < 1) {
    return Error("state: VOK_STATE_MAX_ENTRIES must be at least 1 (found " +
                 std::to_string(limit) + ")");
  }
  const auto maxEntries = static_cast<size_t>(limit);
  if (url.empty()) {
    return Opened{store::NewMemoryStore(maxEntries), store::NewMemoryRecords(),
                  store::NewSoleLeadership(), false};
  }
  if (StartsWith(url, "postgres://") || StartsWith(url, "postgresql://")) {
    Result<store::Tables> t =
        pgstore::Open(url, maxEntries, pgstore::kDefaultAnswerTimeout, pgPipeline);
    if (!t) return t.error();
    Result<std::shared_ptr<store::Leadership>> lead = pgstore::OpenLeadership(url, kSyncLead);
    if (!lead) return lead.error();
    return Opened{std::move(t->store), std::move(t->records), std::move(*lead), true};
  }
  // Neither of these is a file name, and both may hold a password: nothing of them is shown.
  if (pgstore::IsKeywordValue(url)) {
    return Error(
        "state: VOK_STATE_URL holds libpq keywords (key=value ...): name a PostgreSQL database "
        "by a URI, postgres://user:password@host:port/database");
  }
  if (StartsWith(url, "postgres:") || StartsWith(url, "postgresql:")) {
    return Error(
        "state: VOK_STATE_URL names a PostgreSQL database without \"//\": write "
        "postgres://user:password@host:port/database");
  }
  if (StartsWith(url, "sqlite:")) return OpenSqlite(url.substr(7), maxEntries);
  if (HasScheme(url)) {
    return Error("state: VOK_STATE_URL names an unknown kind of database (" +
                 log::EscapeControl(url.substr(0, url.find("://") + 3)) +
                 "...): use a file path, sqlite:<path>, or a postgres:// URI");
  }
  return OpenSqlite(url, maxEntries);
}

}  // namespace pelorin::state
