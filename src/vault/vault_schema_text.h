#pragma once
// The released texts of the vault schema versions. Their bytes are checksummed
// into the ledger: once released, a text never changes.
#include <string>
#include <string_view>

namespace orvel {

// Version 1: the provider vault tables, ending with the legacy staging statement.
const std::string& vault_migration_1_text();
// Version 2: node agent keys and their receipts.
std::string_view vault_migration_2_text();

}  // namespace orvel
