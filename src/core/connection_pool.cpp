#include "core/connection_pool.h"

#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace orvel::db {

namespace {

// Enough for the connections that a few operations and runs hold at once.
constexpr std::size_t kKeptConnections = 16;

struct KeptConnection {
    std::string key;
    FileIdentity identity;
    Connection connection;
};

struct Kept {
    std::mutex mutex;
    std::list<KeptConnection> connections;  // most recently returned first
};

// Never destroyed: a connection dropped during the program's exit may still come back.
Kept& kept() {
    static Kept* instance = new Kept;
    return *instance;
}

}  // namespace

PooledConnection::PooledConnection(Connection connection, std::string key, std::filesystem::path path,
                                   FileIdentity identity)
    : Connection(std::move(connection)), key_(std::move(key)), path_(std::move(path)), identity_(identity) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : Connection(std::move(other)),
      key_(std::exchange(other.key_, {})),
      path_(std::move(other.path_)),
      identity_(other.identity_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        give_back();
        Connection::operator=(std::move(other));
        key_ = std::exchange(other.key_, {});
        path_ = std::move(other.path_);
        identity_ = other.identity_;
    }
    return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
    std::string key = std::exchange(key_, {});
    // A connection left inside a transaction is closed, which rolls it back.
    if (key.empty() || !is_open() || !sqlite3_get_autocommit(handle())) return;
    // A file replaced while in use: this connection still reaches the old one.
    if (file_identity_of(path_) != identity_) return;
    std::optional<Connection> oldest;
    {
        auto& pool = kept();
        std::lock_guard lock(pool.mutex);
        pool.connections.push_front({std::move(key), identity_, std::move(static_cast<Connection&>(*this))});
        if (pool.connections.size() > kKeptConnections) {
            oldest.emplace(std::move(pool.connections.back().connection));
            pool.connections.pop_back();
        }
    }
}

Result<PooledConnection> take_pooled_connection(std::string_view kind, const std::filesystem::path& path,
                                                const ConnectionOpener& open) {
    std::string key(kind);
    key += '\n';
    key += path.lexically_normal().native();
    const auto identity = file_identity_of(path);
    std::optional<Connection> stale;
    if (identity) {
        auto& pool = kept();
        std::lock_guard lock(pool.mutex);
        for (auto it = pool.connections.begin(); it != pool.connections.end(); ++it) {
            if (it->key != key) continue;
            // A file replaced since must not be written through the old one's connection.
            if (it->identity != *identity) {
                stale.emplace(std::move(it->connection));
                pool.connections.erase(it);
                break;
            }
            PooledConnection taken(std::move(it->connection), std::move(key), path, it->identity);
            pool.connections.erase(it);
            return taken;
        }
    }
    stale.reset();
    auto opened = TRY(open());
    // Without a file to recognise it by, the connection is not kept.
    const auto opened_identity = file_identity_of(path);
    if (!opened_identity) return PooledConnection(std::move(opened), {}, path, {});
    return PooledConnection(std::move(opened), std::move(key), path, *opened_identity);
}

}  // namespace orvel::db
