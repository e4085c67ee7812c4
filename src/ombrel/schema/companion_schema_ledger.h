#pragma once
// The ledger of the companion store (ombrel_schema_migrations): versioned
// checksums over version, name, text and column steps, accepted in LF or CR LF
// form, and whole-second applied_at times.
#include <memory>
#include <string>

#include "core/database.h"
#include "core/migration_ledger.h"

namespace orvel {

inline constexpr std::string_view kOmbrelMigrationLedgerTable = "ombrel_schema_migrations";

MigrationLedger ombrel_migration_ledger(db::Connection& connection);

// A registered version that the build before versioned checksums may already
// have recorded under the SHA-256 of its text alone: that row stands for it.
class RecordedCompanionVersion {
public:
    explicit RecordedCompanionVersion(MigrationStep step);
    RecordedCompanionVersion(const RecordedCompanionVersion&) = delete;
    RecordedCompanionVersion& operator=(const RecordedCompanionVersion&) = delete;
    const MigrationStep& step() const { return step_; }

private:
    std::string earlier_;
    std::string_view earlier_view_;
    MigrationStep step_;
};

}  // namespace orvel
