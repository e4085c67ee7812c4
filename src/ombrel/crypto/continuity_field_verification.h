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

}  // namespace orvel
