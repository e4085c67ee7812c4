#pragma once
// The one schema-migration runner of every area: a ledger table of
// (version, checksum, applied_at), one immediate transaction per version, and
// drift detection by the SHA-256 of each version's SQL text.
//
//   MigrationLedger ledger(db, "quarn_schema_migrations", "Quarn");
//   TRY(ledger.ensure_table());
//   TRY(ledger.apply_step({.version = 1, .sql = kVersion1}));
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

// Lower-case hexadecimal SHA-256 of the text's exact bytes.
std::string migration_checksum(std::string_view sql);

// The same with every CR LF pair, then every lone CR, read as LF, so a text held
// with either line break records one checksum.
std::string line_break_insensitive_migration_checksum(std::string_view sql);

// Work done inside a version's transaction, before or after its SQL text.
using MigrationBody = std::function<Status(db::Connection&)>;

// A column a version adds only where the table lacks it, so a store an older
// build already gave the column records the version without altering anything.
struct MigrationColumnStep {
    std::string_view table;
    std::string_view column;
    std::string_view alter_sql;  // "ALTER TABLE <table> ADD COLUMN ..."
};

// Runs one column step: "PRAGMA table_info" first, the ALTER only when no column
// has exactly that name. "Unable to add <table>.<column>: <cause>"; a failed
// PRAGMA returns the database's text alone.
Status ensure_migration_column(db::Connection& connection, const MigrationColumnStep& step);

struct MigrationStep {
    std::int64_t version = 0;
    // Named versions say their name in the drift text and, with versioned
    // checksums, hash it too.
    std::string_view name;
    std::string_view sql;
    // Run in order after the text, inside the transaction.
    std::span<const MigrationColumnStep> column_steps;
    // Runs inside the transaction before the text; its error is returned as it is.
    MigrationBody before;
    // Runs inside the transaction after the text; its error is returned as it is.
    MigrationBody after;
    // Foreign keys are checked only at COMMIT, for steps that rebuild tables.
    bool defer_foreign_keys = false;
    // Checksums an earlier edition of this version recorded, accepted as applied.
    std::span<const std::string_view> earlier_checksums;
};

enum class MigrationOutcome { applied, already_recorded };

// The versioned checksum: SHA-256 over the version as 8 little-endian bytes, the
// name, the given SQL text and each column step's table, column and ALTER text,
// with no separators, as 64 lower-case hexadecimal digits.
std::string versioned_migration_checksum(const MigrationStep& step, std::string_view sql);
// The SQL text with every CR LF as LF, and the text with every LF as CR LF (a CR
// LF already there stays one): the two forms a versioned checksum is accepted in.
std::string lf_line_breaks(std::string_view sql);
std::string crlf_line_breaks(std::string_view sql);

// An area whose failure texts are fixed word for word sets them here; each is
// followed by the database's error text. Unset ones keep the shared wording.
struct MigrationTexts {
    std::optional<std::string> initialize;  // creating the ledger table
    std::optional<std::string> inspect;     // reading a recorded checksum
    std::optional<std::string> start;       // beginning a version's transaction
    std::optional<std::string> apply;       // running the version's text
    std::optional<std::string> record;      // inserting its ledger row
    std::optional<std::string> commit;

    // Every failure the database's own text alone, for the areas whose readers get no prefix.
    static MigrationTexts database_text_only() { return {"", "", "", "", "", ""}; }
};

// How finely a ledger row's applied_at is written: "…T12:34:56.789Z" by default,
// "…T12:34:56Z" for the areas whose ledgers keep whole seconds.
enum class MigrationTimePrecision { milliseconds, whole_seconds };

class MigrationLedger {
public:
    // The ledger table name must be a plain identifier of the calling area
    // (letters, digits, "_"); area names the area in every error text.
    MigrationLedger(db::Connection& connection, std::string ledger_table, std::string area);

    // Settings of one area; every other caller keeps the defaults.
    MigrationLedger& with_texts(MigrationTexts texts);
    MigrationLedger& with_line_break_insensitive_checksums();
    // Checksums by versioned_migration_checksum; new rows record the LF form and
    // a recorded CR LF form matches too.
    MigrationLedger& with_versioned_checksums();

    // "Unable to initialize <area> migration ledger: <cause>".
    Status ensure_table();

    // The recorded checksum of a version, or nothing when it was never applied.
    // "Unable to read <area> migration ledger: <cause>".
    Result<std::optional<std::string>> recorded_checksum(std::int64_t version);

    // "<area> migration checksum drift for version <v>", then " (<name>)" for a named one.
    std::string drift_message(std::int64_t version, std::string_view name = {}) const;

    // The checksum a new row of this step records, and whether a recorded one
    // stands for this step (its own, another accepted form, or an earlier edition).
    std::string checksum(const MigrationStep& step) const;
    bool matches(const MigrationStep& step, std::string_view recorded) const;

    // Inserts the step's ledger row inside the caller's transaction.
    // "Unable to record <area> migration <v>: <cause>".
    Status record(const MigrationStep& step);

    // Applies the step unless the ledger already holds it with its checksum (or
    // one of the earlier ones); a different checksum is drift and nothing runs.
    // The ledger is read again once the write lock is held, so an opener that
    // lost the race to another connection finds the version done instead of
    // failing on statements that already ran.
    Result<MigrationOutcome> apply_step(const MigrationStep& step);

    void set_applied_at_precision(MigrationTimePrecision precision) { precision_ = precision; }

private:
    static std::string text_or(const std::optional<std::string>& custom, std::string shared);

    db::Connection& connection_;
    std::string table_;
    std::string area_;
    MigrationTexts texts_;
    bool line_break_insensitive_ = false;
    bool versioned_ = false;
    MigrationTimePrecision precision_ = MigrationTimePrecision::milliseconds;
};

}  // namespace orvel
