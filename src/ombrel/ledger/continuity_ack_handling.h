#pragma once
// Accepting the phone's acknowledgement of the page last served to it on a
// stream: the device's cursor moves, the acknowledgement is kept under its id,
// the served page is consumed and the acknowledged events are marked delivered.
// The same id with the same content is answered again without a write.
#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/wire/continuity_sync_messages.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ContinuityAckContext {
    WorkspaceDatabase& db;
    OsKeyringKeyStore& data_keys;
    const TrustedDeviceSession& session;
    ContinuityPeerVerifier& verifier;
    const CapturedAccountAuthority& captured;
    const Clock& clock;
};

Status handle_continuity_ack(const ContinuityAckContext& context, const ContinuityAck& ack);

}  // namespace orvel
