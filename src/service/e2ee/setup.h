// The senders between the writer and the transport, as the settings allow: encryption (the
// bot's device opened and cross-signed, every event into an encrypted room encrypted), or, where
// it is not available or switched off, the sender that refuses encrypted rooms or posts into
// them plain with a warning. In front of either, the sender that learns a room's encryption
// (and an encrypted room's members) before the first event goes in.
//
//   Result<Encryption> e = SetUpEncryption(options, records, *writeCloser, stopped);
//   if (!e) ...;                              // an interrupt, or a store that cannot answer
//   writeCloser->SendThrough(e->sender);
//
// Blocks the calling thread (main, before serving) while the device's keys are loaded,
// uploaded and cross-signed; each exchange has the homeserver deadline, and `stopped` is
// looked at every 50 ms. A device that cannot be set up (the homeserver refused its keys, say)
// is one log line, and encrypted rooms are then refused: the plain rooms keep working.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "crypto/e2ee/engine.h"
#include "matrix/e2ee/device.h"
#include "matrix/e2ee/rooms.h"
#include "matrix/session/session.h"
#include "matrix/sync/listener.h"
#include "matrix/writer/writer.h"
#include "state/store/records.h"

namespace pelorin::service {

struct EncryptionOptions {
  bool enabled = true;         // VOK_E2EE
  bool verified_only = false;  // VOK_E2EE_VERIFIED_ONLY
  bool durable = false;        // the records outlive the process (SQLite, PostgreSQL)
  std::string state_secret;    // VOK_STATE_SECRET; never logged
  std::string password;        // for the cross-signing upload; "" leaves the device unsigned
  std::string homeserver;      // VOK_MATRIX_HOMESERVER, for the keys API
};

// The encrypted side as it runs; the owner keeps it for as long as the sender is used.
struct Encryption {
  std::shared_ptr<matrix::EventSender> sender;  // the front of the chain
  std::shared_ptr<matrix::e2ee::MemoryRoomDirectory> rooms;  // what the sync feeds
  std::shared_ptr<matrix::sync::Listener> listener;  // for the sync loop, before it starts
  std::shared_ptr<matrix::e2ee::Device> device;  // null when nothing is encrypted
  std::shared_ptr<crypto::Engine> engine;
};

Result<Encryption> SetUpEncryption(const EncryptionOptions& options,
                                   std::shared_ptr<store::Records> records,
                                   matrix::MatrixWriteCloser& session,
                                   const std::function<bool()>& stopped);

}  // namespace pelorin::service
