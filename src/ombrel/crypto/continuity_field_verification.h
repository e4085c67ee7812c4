#pragma once
// Proof over the whole continuity store that no protected column holds
// plaintext and that every sealed value opens to JSON with the keys at hand.
// Reads only; every value is opened on every run, each key read once.
#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/continuity_protection_documents.h"

namespace orvel {

// The legacy layout (version 2 and 1 values), or the account-bound one once
// Ombrel migration 9 is recorded.
Result<ContinuityCryptoVerification> verify_continuity_protected_fields(db::Connection& connection,
                                                                        ContinuityDataKeyStore& keys);

// Every protected value a version 3 text bound to its row's owner. The rows
// are spread over `threads` (0: the cores at hand) when the caller holds no
// transaction; the result is the same on any number.
Result<ContinuityCryptoVerification> verify_account_bound_continuity_fields(db::Connection& connection,
                                                                            ContinuityDataKeyStore& keys,
                                                                            unsigned threads = 0);

}  // namespace orvel
