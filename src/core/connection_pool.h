#pragma once
// Connections kept open between operations. Opening a database file is cheap,
// but the first statement on a new connection reads and parses the whole
// schema, which for the workspace database costs more than a short operation
// itself; a kept connection also keeps its prepared statements.
//
// Connections are kept by kind and file: the kind names one way of opening (its
// flags and pragmas), so a connection comes back only to users that would have
// opened it the same way. A kept connection is handed to one user at a time and
// taken back when that user drops it outside a transaction; a file replaced on
// disk since (another inode) is opened afresh. A few are kept in all, the least
// recently returned closed first.
//
//   db::PooledConnection db = TRY(db::take_pooled_connection("workspace", path, [&] { return open(path); }));
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/file_identity.h"
#include "core/result.h"

namespace orvel::db {

// A Connection that goes back to its pool when dropped.
class PooledConnection : public Connection {
public:
    PooledConnection() = default;
    // An empty key: a connection that is not kept.
    PooledConnection(Connection connection, std::string key, std::filesystem::path path,
                     FileIdentity identity);
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    ~PooledConnection();

private:
    void give_back();

    std::string key_;
    std::filesystem::path path_;
    FileIdentity identity_;  // of the file when the connection was opened
};

using ConnectionOpener = std::function<Result<Connection>()>;

// A kept connection of this kind to this file, or a new one from `open` (which
// opens `path` with the pragmas of the kind).
Result<PooledConnection> take_pooled_connection(std::string_view kind, const std::filesystem::path& path,
                                                const ConnectionOpener& open);

}  // namespace orvel::db
