/*
 * Answers a repeated request for the messages snapshot from memory while the state it was read
 * from is unchanged. The caller first takes a stamp of that state on its connection, then passes
 * it with a reader function, which runs when no kept entry has an equal stamp. Two process-wide
 * objects, each under its own mutex, hold the connection serials and the kept snapshots.
 */
#include "ombrel/messages/message_snapshot_keep.h"

#include <map>
#include <mutex>

#include <vector>

#include <sqlite3.h>

#include "ombrel/messages/message_read_model.h"

namespace orvel {

namespace {

// Connections by handle, each with the serial it was given. The entry goes
// when its connection closes (SQLite drops the marker function then), so a
// new connection at the same address gets a serial of its own.
struct Marks {
    std::mutex mutex;
    std::map<sqlite3*, std::uint64_t> serials;
    std::uint64_t next = 1;
};

Marks& marks() {
    static Marks* kept = new Marks();  // outlives connections closed at exit
    return *kept;
}

void forget_mark(void* handle) {
    auto& all = marks();
    std::lock_guard lock(all.mutex);
    all.serials.erase(static_cast<sqlite3*>(handle));
}

void no_op_function(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

Result<std::uint64_t> connection_serial(sqlite3* handle) {
    auto& all = marks();
    {
        std::lock_guard lock(all.mutex);
        if (const auto found = all.serials.find(handle); found != all.serials.end()) return found->second;
    }
    // The mutex must be free during this call: SQLite runs forget_mark itself when the
    // registration fails, and forget_mark takes the same non-recursive mutex.
    const auto rc = sqlite3_create_function_v2(handle, "orvel_messages_snapshot_mark", 0, SQLITE_UTF8, handle,
                                               no_op_function, nullptr, nullptr, forget_mark);
    if (rc != SQLITE_OK) return fail(std::string("Unable to mark the messages connection: ") + sqlite3_errstr(rc));
    std::lock_guard lock(all.mutex);
    const auto serial = all.next++;
    all.serials.insert_or_assign(handle, serial);
    return serial;
}

// One snapshot per connection (the pool hands out a few), the newest last.
struct Kept {
    struct Entry {
        MessagesSnapshotStamp stamp;
        std::shared_ptr<const KeptMessagesSnapshot> snapshot;
    };
    static constexpr std::size_t kConnections = 4;
    std::mutex mutex;
    std::vector<Entry> entries;
    std::optional<AccountAuthority> authority;
};

Kept& kept() {
    static Kept* value = new Kept();
    return *value;
}

}  // namespace

Result<MessagesSnapshotStamp> stamp_messages_snapshot(WorkspaceDatabase& db, const AccountAuthority& authority) {
    MessagesSnapshotStamp stamp;
    stamp.connection = TRY(connection_serial(db.handle()));
    stamp.data_version = TRY(db.query_scalar<std::int64_t>("PRAGMA data_version"));
    // The data version does not move for this connection's own commits, so its row changes are
    // counted apart: inserting 3 rows takes a count of 10 to 13 and the old stamp no longer
    // matches.
    stamp.own_changes = sqlite3_total_changes64(db.handle());
    stamp.schema_version = TRY(db.query_scalar<std::int64_t>("PRAGMA schema_version"));
    stamp.authority = authority;
    return stamp;
}

Result<std::shared_ptr<const KeptMessagesSnapshot>> kept_messages_snapshot(
    const MessagesSnapshotStamp& stamp, const std::function<Result<KeptMessagesSnapshot>()>& read) {
    auto& keep = kept();
    {
        std::lock_guard lock(keep.mutex);
        // The first call also lands here, since no authority is set yet, and clears an empty list.
        if (keep.authority != stamp.authority) {
            // Nothing opened for another authority is answered again.
            keep.entries.clear();
            forget_revealed_summary_documents();
            keep.authority = stamp.authority;
        }
        for (const auto& entry : keep.entries)
            if (entry.stamp == stamp) return entry.snapshot;
    }
    // The read runs without the mutex, so others are not held up by it. Two callers with one stamp
    // may therefore both read, and the later one replaces the entry of the earlier.
    auto snapshot = std::make_shared<const KeptMessagesSnapshot>(TRY(read()));
    if (snapshot->degraded) return snapshot;
    std::lock_guard lock(keep.mutex);
    std::erase_if(keep.entries, [&](const Kept::Entry& entry) { return entry.stamp.connection == stamp.connection; });
    // The connection's own entry is already gone, so four left here belong to other connections,
    // and the front one, stored longest ago, makes room.
    if (keep.entries.size() >= Kept::kConnections) keep.entries.erase(keep.entries.begin());
    keep.entries.push_back({stamp, snapshot});
    return snapshot;
}

void forget_kept_messages_snapshot_for_testing() {
    auto& keep = kept();
    std::lock_guard lock(keep.mutex);
    keep.entries.clear();
    keep.authority.reset();
    forget_revealed_summary_documents();
}

}  // namespace orvel
