#pragma once
// Proof over the whole continuity store that no protected column holds
// plaintext and that every sealed value opens to JSON with the keys at hand.
// Reads only; rows are streamed, and the caller's key store should remember
// keys, so a pass reads each key once.
#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/continuity_protection_documents.h"

namespace orvel {

// The legacy layout (version 2 and 1 values), or the account-bound one once
// Ombrel migration 9 is recorded.
Result<ContinuityCryptoVerification> verify_continuity_protected_fields(db::Connection& connection,
                                                                        ContinuityDataKeyStore& keys);

// Every protected value a version 3 text bound to its row's owner.
Result<ContinuityCryptoVerification> verify_account_bound_continuity_fields(db::Connection& connection,
                                                                            ContinuityDataKeyStore& keys);

// The account-bound proof over the rows written since the last one recorded and
// the newest row of each table, which opens only with the store's own key; how
// far it got is recorded. The counts are of the rows it proved. Older rows are
// proven when they are read.
Result<ContinuityCryptoVerification> verify_new_account_bound_continuity_fields(db::Connection& connection,
                                                                                ContinuityDataKeyStore& keys);

// What a start proves: the rows written since in the account-bound layout, the
// whole store in the legacy one (which the next migration re-seals).
Result<ContinuityCryptoVerification> verify_continuity_protected_fields_at_start(db::Connection& connection,
                                                                                ContinuityDataKeyStore& keys);

}  // namespace orvel
