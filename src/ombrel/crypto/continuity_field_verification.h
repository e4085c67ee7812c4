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

// What a start proves of the account-bound layout: that the keys at hand are
// the store's own (each table's newest row opens with them) and each table's
// oldest row no pass has proven yet, so a row a pass refused stops the next
// start. The rest is proven by the pass after the start and by every read.
Result<ContinuityCryptoVerification> verify_continuity_keys_at_start(db::Connection& connection,
                                                                    ContinuityDataKeyStore& keys);

// The pass after a start: the account-bound proof of every row written since
// the last one recorded, a step of at most `rows_per_step` rows of a table at
// a time, each step recorded as it is proven. It stops at the first refusal,
// which leaves the refused row the first one not proven. The counts are of
// the rows it proved.
Result<ContinuityCryptoVerification> verify_continuity_rows_written_since(db::Connection& connection,
                                                                         ContinuityDataKeyStore& keys,
                                                                         std::int64_t rows_per_step);

// The account-bound proof of the whole store, then every row it proved
// recorded as proven.
Result<ContinuityCryptoVerification> verify_and_record_account_bound_continuity_fields(db::Connection& connection,
                                                                                     ContinuityDataKeyStore& keys);

// The whole store proven again, as a repair does; in the account-bound layout
// its rows are then recorded as proven.
Result<ContinuityCryptoVerification> verify_continuity_protected_fields_in_full(db::Connection& connection,
                                                                                ContinuityDataKeyStore& keys);

// What a start proves: the keys in the account-bound layout, the whole store in
// the legacy one (which the next migration re-seals).
Result<ContinuityCryptoVerification> verify_continuity_protected_fields_at_start(db::Connection& connection,
                                                                                ContinuityDataKeyStore& keys);

}  // namespace orvel
