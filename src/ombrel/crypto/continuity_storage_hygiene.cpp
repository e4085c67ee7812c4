/*
 * Removes leftovers of replaced content from the database files by emptying the write-ahead log
 * and rebuilding the database without free pages. Each step is confirmed by reading a result back
 * from SQLite, and a failure or an unexpected value is reported as storage unavailable.
 */
#include "ombrel/crypto/continuity_storage_hygiene.h"

#include <sqlite3.h>

#include "ombrel/crypto/continuity_crypto_errors.h"

namespace orvel {

namespace {


Result<std::int64_t> pragma_value(db::Connection& connection, std::string_view pragma) {
    auto value = connection.query_scalar<std::int64_t>(pragma);
    if (!value) return continuity_storage_unavailable();
    return *value;
}

}  // namespace

Status truncate_continuity_wal(db::Connection& connection) {
    // The first result column is SQLite's busy flag; 1 means another connection kept the
    // checkpoint from finishing.
    auto busy = connection.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                                     [](const db::Statement& row) { return row.column_int64(0); });
    if (!busy || *busy != 0) return continuity_storage_unavailable();
    return {};
}

Result<std::uintmax_t> free_disk_space(const std::filesystem::path& path) {
    std::error_code error;
    const auto space = std::filesystem::space(path, error);
    if (error) return continuity_storage_unavailable();
    return space.available;
}

Status scrub_continuity_free_pages(db::Connection& connection, const FreeDiskSpace& free_space) {
    const char* file = sqlite3_db_filename(connection.handle(), "main");
    // An in-memory or temporary database has no file name, so there is no directory to measure and
    // the space check is skipped.
    if (file && *file) {
        const auto pages = TRY(pragma_value(connection, "PRAGMA page_count"));
        const auto page_size = TRY(pragma_value(connection, "PRAGMA page_size"));
        // For example, 1000 pages of 4096 bytes need 4096000 bytes free.
        const auto needed = static_cast<std::uintmax_t>(pages) * static_cast<std::uintmax_t>(page_size);
        const auto available = TRY(free_space(std::filesystem::path(file).parent_path()));
        if (available < needed)
            return fail(std::string(kContinuityStorageUnavailable) + "; compacting the workspace database needs " +
                        std::to_string(needed - available) + " more bytes of free disk space");
    }
    if (!connection.execute("PRAGMA secure_delete = ON;")) return continuity_storage_unavailable();
    if (TRY(pragma_value(connection, "PRAGMA secure_delete")) != 1) return continuity_storage_unavailable();
    if (!connection.execute("VACUUM")) return continuity_storage_unavailable();
    if (TRY(pragma_value(connection, "PRAGMA freelist_count")) != 0) return continuity_storage_unavailable();
    return {};
}

}  // namespace orvel
