#pragma once
// The receipt of a push kept sealed under the phone's Idempotency-Key, so that a
// retried request is answered with the very same receipt instead of being
// applied twice.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PushIdempotencyRecord {
    std::string request_hash;
    std::string receipt_json;  // opened
};

// Inside the caller's transaction; a key already saved fails with SQLite's text.
Status save_push_idempotency_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                     std::string_view owner_account_ref, std::string_view trusted_device_id,
                                     std::string_view idempotency_key, std::string_view request_hash,
                                     std::string_view receipt_json, std::string_view created_at);

// The active account's record for this device and key, its receipt opened.
Result<std::optional<PushIdempotencyRecord>> read_push_idempotency_record(WorkspaceDatabase& db,
                                                                          OsKeyringKeyStore& data_keys,
                                                                          std::string_view trusted_device_id,
                                                                          std::string_view idempotency_key);

// As read_push_idempotency_record, for a receipt the key may be replayed with:
// a saved receipt that does not parse is "Unable to read saved continuity
// receipt: ..." on every try; one that is not settled (a conflict, a gap) is
// deleted, so the key is free and the next push with it is appended afresh.
Result<std::optional<PushIdempotencyRecord>> read_push_idempotency_receipt(WorkspaceDatabase& db,
                                                                           OsKeyringKeyStore& data_keys,
                                                                           std::string_view trusted_device_id,
                                                                           std::string_view idempotency_key);

std::string saved_receipt_read_error(std::string_view parse_error);

}  // namespace orvel
