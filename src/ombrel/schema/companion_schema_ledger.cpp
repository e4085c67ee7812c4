/*
 * Sets up the companion ledger and wraps a step so that its text-only checksum is accepted as an
 * earlier one.
 */
#include "ombrel/schema/companion_schema_ledger.h"

namespace orvel {

MigrationLedger ombrel_migration_ledger(db::Connection& connection) {
    MigrationLedger ledger(connection, std::string(kOmbrelMigrationLedgerTable), "Ombrel");
    ledger.with_versioned_checksums();
    ledger.set_applied_at_precision(MigrationTimePrecision::whole_seconds);
    return ledger;
}

// The checksum is taken before the step is moved, as earlier_ is declared first. The span points
// into this object, which is why copying is deleted.
RecordedCompanionVersion::RecordedCompanionVersion(MigrationStep step)
    : earlier_(migration_checksum(step.sql)), earlier_view_(earlier_), step_(std::move(step)) {
    step_.earlier_checksums = std::span<const std::string_view>(&earlier_view_, 1);
}

}  // namespace orvel
