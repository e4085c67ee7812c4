/*
 * Marks a companion store that already has account-scoped tables as migrated, instead of letting
 * the versions rebuild it. The entry point tests the ledger and the owner columns without a lock,
 * opens a write transaction, and has adopt_within repeat both tests before it changes anything.
 * Scoped tables get empty legacy copies, the authority rows, the bindings table and the indexes,
 * and only then their ledger rows; avatars need ledger rows alone. An error on the way rolls the
 * whole adoption back.
 */
#include "ombrel/schema/companion_schema_adoption.h"

#include <algorithm>
#include <string>

#include "ombrel/schema/companion_schema_ledger.h"
#include "ombrel/schema/companion_schema_versions.h"

namespace orvel {

namespace {

bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text with every whole identifier naming a scoped table given the legacy
// suffix; index names and other words that merely contain a table name stay.
std::string aimed_at_legacy_copies(std::string_view sql) {
    std::string text;
    text.reserve(sql.size() + 1024);
    for (std::size_t i = 0; i < sql.size();) {
        if (!identifier_char(sql[i])) {
            text.push_back(sql[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < sql.size() && identifier_char(sql[end])) ++end;
        const std::string_view word = sql.substr(i, end - i);
        text.append(word);
        if (std::ranges::find(kAccountScopedCompanionTables, word) != kAccountScopedCompanionTables.end())
            text.append(kLegacyV8Suffix);
        i = end;
    }
    return text;
}

Result<bool> has_owner_column(db::Connection& connection, std::string_view table) {
    const auto count = TRY(connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = 'owner_account_ref'", table));
    return count > 0;
}

Result<bool> recorded(MigrationLedger& ledger, std::int64_t version) {
    const auto row = TRY(ledger.recorded_checksum(version));
    return row.has_value();
}

Status adopt_scoped_tables(db::Connection& connection, MigrationLedger& ledger) {
    for (std::int64_t version = 1; version <= 6; ++version) {
        const MigrationStep& step = ombrel_companion_version(version);
        // Redirecting the text matters for more than the CREATE statements: version 3 also updates
        // ombrel_pairing_sessions, and unredirected it would expire the live pairing sessions.
        TRY(connection.execute(aimed_at_legacy_copies(step.sql)));
        for (const auto& column : step.column_steps) {
            const std::string table = std::string(column.table) + std::string(kLegacyV8Suffix);
            const std::string alter = aimed_at_legacy_copies(column.alter_sql);
            TRY(ensure_migration_column(connection, {table, column.column, alter}));
        }
    }
    // Just the column steps of version 7 are applied, to the legacy copies; its own text is not
    // run here and its row is not written below.
    for (const auto& column : ombrel_companion_version(7).column_steps) {
        const std::string table = std::string(column.table) + std::string(kLegacyV8Suffix);
        const std::string alter = aimed_at_legacy_copies(column.alter_sql);
        TRY(ensure_migration_column(connection, {table, column.column, alter}));
    }
    TRY(connection.execute(account_authority_statements()));
    // Version 8 creates this table without a legacy copy, so the loop above cannot supply it. It
    // must exist before the index statements, two of which name it.
    TRY(connection.execute(
        "CREATE TABLE IF NOT EXISTS ombrel_continuity_conversation_stream_bindings (owner_account_ref TEXT NOT NULL, "
        "conversation_id TEXT NOT NULL, stream_id TEXT NOT NULL, source_event_id TEXT NOT NULL, "
        "source_event_content_hash TEXT NOT NULL, source_entity_id TEXT NOT NULL, verified_at TEXT NOT NULL)"));
    TRY(connection.execute(account_scoped_index_statements_if_missing()));
    // Rows already present are skipped, so a partly recorded ledger is completed and not written
    // twice.
    for (std::int64_t version : {1, 2, 3, 4, 5, 6, 8}) {
        if (TRY(recorded(ledger, version))) continue;
        TRY(ledger.record(ombrel_companion_version(version)));
    }
    return {};
}

Status adopt_scoped_avatars(MigrationLedger& ledger) {
    for (std::int64_t version : {10, 11}) {
        if (TRY(recorded(ledger, version))) continue;
        TRY(ledger.record(ombrel_companion_version(version)));
    }
    return {};
}

Status adopt_within(db::Connection& connection, MigrationLedger& ledger) {
    // The two tests run again because another connection may have adopted or migrated the store
    // between the unlocked test and BEGIN IMMEDIATE.
    if (!TRY(recorded(ledger, 8)) && TRY(has_owner_column(connection, "ombrel_sync_state")))
        TRY(adopt_scoped_tables(connection, ledger));
    if (!TRY(recorded(ledger, 11)) && TRY(has_owner_column(connection, "ombrel_continuity_avatar_assets")))
        TRY(adopt_scoped_avatars(ledger));
    return {};
}

}  // namespace

Status adopt_account_scoped_companion_store(db::Connection& connection) {
    auto ledger = ombrel_migration_ledger(connection);
    // Cheap test first: a store past version 11, or one never scoped, takes no lock.
    const bool scoping_open = !TRY(recorded(ledger, 8)) && TRY(has_owner_column(connection, "ombrel_sync_state"));
    const bool avatars_open =
        !TRY(recorded(ledger, 11)) && TRY(has_owner_column(connection, "ombrel_continuity_avatar_assets"));
    if (!scoping_open && !avatars_open) return {};
    if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun)
        return fail("Unable to begin Ombrel migration 1: " + begun.error());
    // The result of ROLLBACK is dropped so that the caller gets the error that stopped the
    // adoption.
    if (auto adopted = adopt_within(connection, ledger); !adopted) {
        (void)connection.execute("ROLLBACK");
        return fail("Unable to adopt the account-scoped Ombrel store: " + adopted.error());
    }
    if (auto committed = connection.execute("COMMIT"); !committed) {
        (void)connection.execute("ROLLBACK");
        return fail("Unable to commit Ombrel migration 1: " + committed.error());
    }
    return {};
}

}  // namespace orvel
