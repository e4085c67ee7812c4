#pragma once
// Versions 15 to 17 of the Ombrel migration ledger: the Pellion bridge tables.
#include <span>

#include "core/migration_ledger.h"

namespace orvel {

// Versions 15, 16 and 17 as the companion-store runner applies them.
std::span<const MigrationStep> pellion_bridge_migration_steps();

}  // namespace orvel
