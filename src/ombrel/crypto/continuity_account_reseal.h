#pragma once
// Binds every sealed continuity value to the account that owns its row: version
// 1 and 2 values are opened and sealed again as version 3 under the same
// binding plus the row's owner. Runs inside the caller's transaction.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

// Re-seals every legacy value of the protected columns and proves every
// version 3 value opens for its row's owner; the number re-sealed.
Result<std::int64_t> reseal_table_protected_columns(db::Connection& connection, ContinuityDataKeyStore& keys);

// The plaintext of one legacy-sealed ledger envelope.
Result<std::string> open_continuity_ledger_envelope(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                    std::string event_id, std::string entity_type,
                                                    std::int64_t revision, std::string source_device_id,
                                                    std::string_view sealed);

}  // namespace orvel
