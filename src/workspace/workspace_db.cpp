#include "workspace/workspace_db.h"

#include "core/write_ahead_log.h"

namespace orvel {

Result<WorkspaceDatabase> open_workspace_db(const std::filesystem::path& root) {
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    static_assert(kFlags == 0x8046);
    // On failure the connection is dropped, which closes it.
    auto connection = TRY(db::Connection::open(root / "system" / "orvel.db", kFlags));
    // Foreign keys are a per-connection setting, so every connection sets them.
    TRY(connection.execute("PRAGMA foreign_keys = ON"));
    TRY(connection.set_busy_timeout(5000));
    TRY(enable_write_ahead_log(connection));
    return connection;
}

Result<db::PooledConnection> take_workspace_db(const std::filesystem::path& root) {
    return db::take_pooled_connection("workspace", root / "system" / "orvel.db", [&] { return open_workspace_db(root); });
}

}  // namespace orvel
