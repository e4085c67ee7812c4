#pragma once
// The 19 versions of the companion-store schema (ombrel_ tables and the Pellion
// remote-turn tables), in the order the runner applies them. Every text is
// fixed once released: its checksum covers comments and white space too.
#include <array>
#include <span>
#include <string_view>

#include "core/migration_ledger.h"

namespace orvel {

// Versions 1-19; 7 and 9 run through their crypto procedures, 8 is followed by
// the legacy claim staging.
std::span<const MigrationStep> ombrel_companion_versions();
const MigrationStep& ombrel_companion_version(std::int64_t version);

// The 33 tables version 8 scopes to an account, in its order; each keeps its
// earlier rows under the name with kLegacyV8Suffix.
extern const std::array<std::string_view, 33> kAccountScopedCompanionTables;
// The 20 user-data tables among them that the legacy claim copies, in order.
extern const std::array<std::string_view, 20> kClaimableCompanionTables;
inline constexpr std::string_view kLegacyV8Suffix = "_legacy_v8";

// The SQL expression version 8 quarantined a row of the table under: its single
// key column, or "v1:" and the hex of both columns of a two-column key.
std::string_view companion_quarantine_key(std::string_view table);

// Pieces of the version 8 text that a store already scoped by an older build
// still needs: the authority rows, and the indexes written to be skipped when present.
std::string_view account_authority_statements();
std::string account_scoped_index_statements_if_missing();

}  // namespace orvel
