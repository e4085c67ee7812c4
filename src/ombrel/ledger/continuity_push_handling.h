#pragma once
// The phone's push, from the decoded body to the receipt: every check first,
// then the request bound to its hash and Idempotency-Key, then one immediate
// transaction that appends and saves the receipt together.
#include <functional>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/ledger/continuity_receipts.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::size_t kMaxPushEvents = 1000;

// SHA-256 of the canonical text of the whole push.
Result<std::string> compute_continuity_push_request_hash(const ContinuityPush& push);

// True when a settled receipt is saved for this device and key, under this
// push's hash, for the same device and requestId. The device server asks it
// before the push handler so that a saved state that cannot be read (not
// opened, not parsed) stops the push early with its own text.
Result<bool> lookup_push_idempotency_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                             std::string_view trusted_device_id, std::string_view idempotency_key,
                                             const ContinuityPush& push);

// Runs inside the append's transaction, after the append, with its receipt;
// a failure rolls the whole push back and is the push's error.
using ContinuityPushInsideStep = std::function<Status(const ContinuityAppendReceipt&)>;

// A replayed push (its key and hash answered before) runs no inside step: its
// first answer committed with it.
Result<ContinuityAppendReceipt> handle_continuity_push(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                       const ContinuityPush& push,
                                                       const TrustedDeviceSession& session,
                                                       ContinuityPeerVerifier& verifier,
                                                       std::string_view idempotency_key,
                                                       const CapturedAccountAuthority& captured, const Clock& clock,
                                                       const ContinuityPushInsideStep& inside = {});

}  // namespace orvel
