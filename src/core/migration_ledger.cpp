#include "core/migration_ledger.h"

#include <algorithm>

#include "core/sha256.h"

namespace orvel {

namespace {

bool is_plain_identifier(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

std::string migration_checksum(std::string_view sql) { return sha256_hex(sql); }

std::string line_break_insensitive_migration_checksum(std::string_view sql) {
    std::string text;
    text.reserve(sql.size());
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] != '\r') {
            text.push_back(sql[i]);
            continue;
        }
        text.push_back('\n');
        if (i + 1 < sql.size() && sql[i + 1] == '\n') ++i;
    }
    return sha256_hex(text);
}

std::string lf_line_breaks(std::string_view sql) {
    std::string text;
    text.reserve(sql.size());
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '\r' && i + 1 < sql.size() && sql[i + 1] == '\n') continue;
        text.push_back(sql[i]);
    }
    return text;
}

std::string crlf_line_breaks(std::string_view sql) {
    std::string text;
    text.reserve(sql.size() + sql.size() / 16);
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '\n' && !(i > 0 && sql[i - 1] == '\r')) text.push_back('\r');
        text.push_back(sql[i]);
    }
    return text;
}

std::string versioned_migration_checksum(const MigrationStep& step, std::string_view sql) {
    Sha256Hasher hasher;
    std::uint8_t version[8];
    auto bits = static_cast<std::uint64_t>(step.version);
    for (auto& byte : version) {
        byte = static_cast<std::uint8_t>(bits & 0xff);
        bits >>= 8;
    }
    hasher.update(std::span<const std::uint8_t>(version));
    hasher.update(step.name);
    hasher.update(sql);
    for (const auto& column : step.column_steps) {
        hasher.update(column.table);
        hasher.update(column.column);
        hasher.update(column.alter_sql);
    }
    return hasher.finish_hex();
}

Status ensure_migration_column(db::Connection& connection, const MigrationColumnStep& step) {
    if (!is_plain_identifier(step.table)) return fail("Unable to add " + std::string(step.table) + "." +
                                                      std::string(step.column) + ": invalid table name");
    auto present = connection.query_optional("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2",
                                             [](const db::Statement&) { return true; }, step.table, step.column);
    if (!present) return fail(present.error());
    if (*present) return {};
    if (auto added = connection.execute(step.alter_sql); !added)
        return fail("Unable to add " + std::string(step.table) + "." + std::string(step.column) + ": " + added.error());
    return {};
}

MigrationLedger::MigrationLedger(db::Connection& connection, std::string ledger_table, std::string area)
    : connection_(connection), table_(std::move(ledger_table)), area_(std::move(area)) {}

MigrationLedger& MigrationLedger::with_texts(MigrationTexts texts) {
    texts_ = std::move(texts);
    return *this;
}

MigrationLedger& MigrationLedger::with_line_break_insensitive_checksums() {
    line_break_insensitive_ = true;
    return *this;
}

MigrationLedger& MigrationLedger::with_versioned_checksums() {
    versioned_ = true;
    return *this;
}

std::string MigrationLedger::text_or(const std::optional<std::string>& custom, std::string shared) {
    return custom ? *custom : std::move(shared);
}

Status MigrationLedger::ensure_table() {
    const auto prefix = text_or(texts_.initialize, "Unable to initialize " + area_ + " migration ledger: ");
    if (!is_plain_identifier(table_)) return fail(prefix + "invalid name");
    const std::string sql = "CREATE TABLE IF NOT EXISTS " + table_ +
                            " (version INTEGER PRIMARY KEY, checksum TEXT NOT NULL, applied_at TEXT NOT NULL)";
    if (auto created = connection_.execute(sql); !created)
        return fail(prefix + created.error());
    return {};
}

Result<std::optional<std::string>> MigrationLedger::recorded_checksum(std::int64_t version) {
    auto row = connection_.query_optional("SELECT checksum FROM " + table_ + " WHERE version = ?1",
                                          [](const db::Statement& r) { return r.column_text(0); }, version);
    if (!row) return fail(text_or(texts_.inspect, "Unable to read " + area_ + " migration ledger: ") + row.error());
    return *row;
}

std::string MigrationLedger::drift_message(std::int64_t version, std::string_view name) const {
    std::string text = area_ + " migration checksum drift for version " + std::to_string(version);
    if (!name.empty()) text += " (" + std::string(name) + ")";
    return text;
}

std::string MigrationLedger::checksum(const MigrationStep& step) const {
    if (versioned_) return versioned_migration_checksum(step, lf_line_breaks(step.sql));
    return line_break_insensitive_ ? line_break_insensitive_migration_checksum(step.sql) : migration_checksum(step.sql);
}

bool MigrationLedger::matches(const MigrationStep& step, std::string_view recorded) const {
    if (recorded == checksum(step)) return true;
    if (versioned_ && recorded == versioned_migration_checksum(step, crlf_line_breaks(step.sql))) return true;
    return std::ranges::find(step.earlier_checksums, recorded) != step.earlier_checksums.end();
}

Status MigrationLedger::record(const MigrationStep& step) {
    const std::string_view applied_at = precision_ == MigrationTimePrecision::whole_seconds
                                            ? "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"
                                            : "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
    if (auto inserted = connection_.run("INSERT INTO " + table_ + " (version, checksum, applied_at) VALUES (?1, ?2, " +
                                            std::string(applied_at) + ")",
                                        step.version, checksum(step));
        !inserted)
        return fail(text_or(texts_.record, "Unable to record " + area_ + " migration " + std::to_string(step.version) +
                                               ": ") +
                    inserted.error());
    return {};
}

Result<MigrationOutcome> MigrationLedger::apply_step(const MigrationStep& step) {
    const std::string v = std::to_string(step.version);
    if (auto recorded = TRY(recorded_checksum(step.version))) {
        if (matches(step, *recorded)) return MigrationOutcome::already_recorded;
        return fail(drift_message(step.version, step.name));
    }

    const std::string begin = step.defer_foreign_keys ? "BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;"
                                                      : "BEGIN IMMEDIATE;";
    if (auto begun = connection_.execute(begin); !begun)
        return fail(text_or(texts_.start, "Unable to begin " + area_ + " migration " + v + ": ") + begun.error());
    auto rollback = [&](std::string error) -> Result<MigrationOutcome> {
        (void)connection_.execute("ROLLBACK");
        return fail(std::move(error));
    };

    auto recorded = recorded_checksum(step.version);
    if (!recorded) return rollback(recorded.error());
    if (*recorded) {
        (void)connection_.execute("ROLLBACK");
        if (matches(step, **recorded)) return MigrationOutcome::already_recorded;
        return fail(drift_message(step.version, step.name));
    }

    if (step.before)
        if (auto done = step.before(connection_); !done) return rollback(done.error());
    // An empty text (a version made only of column steps) is no statement at all.
    if (!step.sql.empty())
        if (auto applied = connection_.execute(step.sql); !applied) {
            const std::string named = step.name.empty() ? v : v + " (" + std::string(step.name) + ")";
            return rollback(text_or(texts_.apply, "Unable to apply " + area_ + " migration " + named + ": ") +
                            applied.error());
        }
    for (const auto& column : step.column_steps)
        if (auto added = ensure_migration_column(connection_, column); !added) return rollback(added.error());
    if (step.after)
        if (auto done = step.after(connection_); !done) return rollback(done.error());
    if (auto recorded_now = record(step); !recorded_now) return rollback(recorded_now.error());
    // A failed COMMIT leaves the transaction open; it is rolled back here so the
    // caller's later statements never run inside it.
    if (auto committed = connection_.execute("COMMIT"); !committed)
        return rollback(text_or(texts_.commit, "Unable to commit " + area_ + " migration " + v + ": ") +
                        committed.error());
    return MigrationOutcome::applied;
}

}  // namespace orvel
