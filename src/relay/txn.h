// The transaction IDs of a live key's posts, and the core's record filed with its entry.
//
// Each post of a live key (its root, an edit, a thread reply, the answer to a resolve) goes out
// under a transaction ID derived from the room, the key, the record's counts, the step and the
// notification's identity (Live::identity). A sender that retries a notification after an
// answer that was an error although the post landed (the store failed, a deadline passed)
// makes the same IDs again, so the homeserver answers with the events it already has and the
// entry is filed then; any other notification, or the same one against a newer entry, makes
// other IDs.
//
//   LiveEntry e = ReadLive(entry.lifecycle);                  // the record and the format's state
//   std::string id = TransactionID(room, key, e.record, Step::kThread, 0, digest, rootEventID);
//   entry.lifecycle = WriteLive({e.record.roots, e.record.updates + 1}, newState);
//
// Reentrant; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin::relay {

// What the core files in front of the format's state: how many entries of the key a resolve
// consumed before this root was posted, how many updates were filed since, and, once a resolve
// consumed the entry, that resolve's identity digest (the entry then stays as a marker, so that
// the counts outlive it and a re-fire posts a new root under new IDs).
struct LiveRecord {
  uint64_t roots = 0;
  uint64_t updates = 0;
  std::string resolvedBy = {};  // empty while the root is live

  bool consumed() const { return !resolvedBy.empty(); }
};

struct LiveEntry {
  LiveRecord record;
  std::string_view state;  // the format's state, a view into the text read
};

// "roots=R updates=U[ resolved=D]\n" then the state. A text without that line (an entry filed
// before the record was kept, or one that cannot be read) is a live root with zero counts, all
// of it the state.
std::string WriteLive(const LiveRecord& record, std::string_view state);
// The same, made in `state`'s own buffer when it has room for the line in front of it
// (kLiveLineRoom bytes spare do for a live root's), so that a large state is not held twice.
inline constexpr size_t kLiveLineRoom = 64;
std::string WriteLiveOver(const LiveRecord& record, std::string&& state);
LiveEntry ReadLive(std::string_view lifecycle);

// The steps a notification of a live key posts.
enum class Step {
  kRoot,             // the first post of a root
  kEdit,             // the root edited to the new rendering
  kThread,           // a reply in the root's thread (index: its place in the update)
  kAnswer,           // the resolve's answer to the root (edit, reaction, reply or message)
  kResolvedMessage,  // a RESOLVED message posted for want of an entry
};

// 32 hex digits of SHA-256 of an identity text (a notification's; a long alert identity's).
std::string IdentityDigest(std::string_view identity);

// "pelorin_l" and 40 hex digits of SHA-256 over every part, each with its length; apart from
// the transport's own IDs ("pelorin_<ns>_<n>"), and only [0-9a-z_]. `root` is the event ID of
// the root a step acts on (empty for a root's first post and a RESOLVED message), so that
// steps on another root never share an ID, even where the counts were lost with the entry.
std::string TransactionID(std::string_view room, std::string_view key, const LiveRecord& record,
                          Step step, size_t index, std::string_view identityDigest,
                          std::string_view root = {});

}  // namespace pelorin::relay
