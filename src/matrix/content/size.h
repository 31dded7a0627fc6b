// The event-size rule, for every rendering: homeservers refuse an event over kEventLimit bytes
// (the whole event as it stores it: content, room ID, sender, IDs, signatures), so a message's
// bodies are fitted into kEventBudget as EventBytes measures them. An edit carries its content
// twice (the fallback and m.new_content), so its bodies get half the budget.
//
//   if (matrix::EventBytes(text, html) > matrix::kEventBudget) ...cut...
//
// Reentrant; no locks.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelorin::matrix {

inline constexpr size_t kEventLimit = 65536;
// Leaves room for encryption, as the core does not know which rooms are encrypted: an event of
// this size, encrypted, takes 4/3 of it and its Megolm framing (base64 of the padded ciphertext,
// its index, MAC and signature, about 150 bytes more) plus the m.room.encrypted content's own
// members and relation, about 64,600 bytes of the 65,536 allowed.
inline constexpr size_t kEventBudget = 48000;
// Room kept for the envelope (room ID, sender, event and transaction IDs) and the signatures.
inline constexpr size_t kEnvelopeBytes = 1024;

// The size of the event that carries the two bodies as a new message: both JSON-encoded, the
// content's fixed members and kEnvelopeBytes for the envelope.
size_t EventBytes(std::string_view body, std::string_view formattedBody);

// A bound of EventBytes that costs no encoding: every byte of a body takes at most six once
// JSON-encoded ("\u003c" for "<", "\ufffd" for a byte of broken UTF-8).
size_t EventBytesBound(std::string_view body, std::string_view formattedBody);

// The bytes that `piece` adds to a body of that event (its JSON-encoded form without quotes).
// The JSON form of two texts one after the other is the two forms one after the other, as long
// as neither cuts a UTF-8 sequence, so pieces can be added up.
size_t BodyBytes(std::string_view piece);

}  // namespace pelorin::matrix
