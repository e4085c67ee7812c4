#pragma once
// The data key the crypto migration seals the continuity store with, prepared
// before its staging transaction: the active key when there is one, a new one
// (written to the credential store and read back) when the store holds no
// legacy sealed values, and key_missing when it holds some but no active key.
// Its row is written later, inside the transaction (register_prepared_data_key).
#include <cstdint>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

// Values of the protected columns that begin, byte for byte, with
// "orvel-field:v2:" or "orvel-continuity:v1:".
Result<std::int64_t> count_legacy_sealed_values(db::Connection& connection);

Result<PreparedContinuityDataKey> prepare_continuity_data_key(db::Connection& connection, ContinuityDataKeyStore& keys);

}  // namespace orvel
