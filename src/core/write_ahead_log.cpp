/*
 * Switches a database to write-ahead logging, retrying for about five seconds while others hold
 * it, and separately writes the log back into the database file and empties it.
 */
#include "core/write_ahead_log.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "core/busy_waiters.h"

namespace orvel {

Status enable_write_ahead_log(db::Connection& connection) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        const int code = [&] {
            db::BusyRetryScope retry;
            return sqlite3_exec(connection.handle(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        }();
        if (code == SQLITE_OK) return {};
        // Extended result codes carry the primary code in the low byte: 517 (SQLITE_BUSY_SNAPSHOT)
        // becomes 5 (SQLITE_BUSY) and is retried.
        const int primary = code & 0xff;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
            return fail(connection.error_message());
        std::this_thread::sleep_for(5ms);
    }
}

Status checkpoint_write_ahead_log(const std::filesystem::path& database) {
    std::error_code missing;
    if (!std::filesystem::exists(database, missing)) return {};
    auto connection = TRY(db::Connection::open(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    TRY(connection.set_busy_timeout(1000));
    // Columns: busy, frames in the log, frames written back.
    auto busy = TRY(connection.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                                         [](const db::Statement& row) { return row.column_int64(0); }));
    // A blocked checkpoint is reported in this column of an otherwise successful query, so the
    // query's own status would not show it.
    if (busy != 0) return fail("the write-ahead log is still in use");
    return {};
}

}  // namespace orvel
