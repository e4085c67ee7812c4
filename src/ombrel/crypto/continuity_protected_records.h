#pragma once
// Receipts, idempotency receipts, conflict details and blob manifests: sealed
// in place as account-free version 2 values by the crypto migration, and
// verified by its verification pass. Writes happen inside the caller's
// transaction; each row is written back by its rowid, so a row of another
// account that shares its id is never touched.
#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/field_at_rest.h"

namespace orvel {

Status reseal_continuity_receipts_and_idempotency(db::Connection& connection, ContinuityDataKeyStore& keys);
// Folds an unsealed manifest's file_name into it, seals both documents and clears file_name.
Status reseal_continuity_conflicts_and_blob_manifests(db::Connection& connection, ContinuityDataKeyStore& keys);

Status verify_continuity_receipts(db::Connection& connection, ContinuityDataKeyStore& keys,
                                  ProtectedFieldCounts& counts);
Status verify_continuity_idempotency_receipts(db::Connection& connection, ContinuityDataKeyStore& keys,
                                              ProtectedFieldCounts& counts);
Status verify_continuity_conflicts(db::Connection& connection, ContinuityDataKeyStore& keys,
                                   ProtectedFieldCounts& counts);
Status verify_continuity_blob_manifests(db::Connection& connection, ContinuityDataKeyStore& keys,
                                        ProtectedFieldCounts& counts);

}  // namespace orvel
