#pragma once
// The message projections' display data moved into one sealed protected_json
// per row (account-free version 2), the plain columns left with placeholders;
// the verification of those rows; and the count of display data still plain.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/field_at_rest.h"

namespace orvel {

// Seals every row whose protected_json is still NULL, inside the caller's transaction.
Status reseal_continuity_projection_tables(db::Connection& connection, ContinuityDataKeyStore& keys);

Status verify_continuity_projection_bindings(db::Connection& connection, ContinuityDataKeyStore& keys,
                                             ProtectedFieldCounts& counts);

// Plain display columns not yet scrubbed, blob manifests still naming a file,
// and projection rows without provenance; a row may count more than once.
Result<std::int64_t> count_plaintext_continuity_fields(db::Connection& connection);

// The same count split by table: for one table, an SQL expression of a row's
// columns giving what that row adds (empty when the count has no condition on
// the table), and the count of every table but the given ones.
std::string plaintext_continuity_row_count(std::string_view table);
Result<std::int64_t> count_plaintext_continuity_fields_outside(db::Connection& connection,
                                                               std::span<const std::string_view> tables);

// The card event's non-empty "cardId", else the fallback.
std::string continuity_card_id_or(const nlohmann::json& data, std::string_view fallback);

}  // namespace orvel
