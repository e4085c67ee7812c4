#pragma once
// What the rest of the system calls to seal a JSON value into a protected
// continuity column and to read a stored column back. A stored value without a
// field-at-rest prefix is accepted as plain text only until the crypto
// migration has begun (its state table exists).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_projection_tables.h"
#include "ombrel/crypto/field_at_rest.h"

namespace orvel {

inline constexpr std::string_view kContinuityCryptoMigrationStateTable = "ombrel_continuity_crypto_migration_state";

// The compact JSON text of the value (members sorted by name), sealed as version 3.
Result<std::string> seal_protected_continuity_json(OsKeyringKeyStore& keys, db::Connection& connection,
                                                   const ProtectedFieldBinding& binding, const nlohmann::json& value);

// The UTF-8 plaintext of a version 3 text; a plain stored text as it is before
// the migration began, verification_failed after.
Result<std::string> open_protected_continuity_field(OsKeyringKeyStore& keys, db::Connection& connection,
                                                    const ProtectedFieldBinding& binding, std::string_view stored,
                                                    ContinuityDataKeyCache* cache = nullptr);

// The field parsed as one JSON value; a text that does not parse is authentication_failed.
Result<nlohmann::json> open_protected_continuity_json(OsKeyringKeyStore& keys, db::Connection& connection,
                                                      const ProtectedFieldBinding& binding, std::string_view stored,
                                                      ContinuityDataKeyCache* cache = nullptr);

// Sets the member when a value is given and the object lacks it or holds null there.
void insert_json_member_if_missing(nlohmann::json& object, std::string_view name,
                                   const std::optional<nlohmann::json>& value);

// Names the origin of one projection row, only while it still carries this
// revision and updated_at (a row changed since is left alone).
Status restore_projection_origin(db::Connection& connection, ContinuityProjectionTable table, std::string_view key,
                                 std::string_view source_entity_id, std::string_view origin_device_id,
                                 std::int64_t revision, std::string_view updated_at);

}  // namespace orvel
