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
        const int primary = code & 0xff;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
            return fail(connection.error_message());
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace orvel
