#pragma once
// The last messages snapshot, answered again while nothing it was read from can
// have changed: a phone's months of conversations cost a hundred milliseconds
// to read, and the page and the shell ask on every screen switch and update.
//
// What it was read from is stamped on the connection that read it: the
// commits of every other connection (SQLite's data version), the rows this
// one changed itself, its schema, and the account authority. Another
// connection, or any of these moved, reads again.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "account/account_authority.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct MessagesSnapshotStamp {
    std::uint64_t connection = 0;  // unique for the life of the process, never reused
    std::int64_t data_version = 0;
    std::int64_t own_changes = 0;
    std::int64_t schema_version = 0;
    AccountAuthority authority;

    bool operator==(const MessagesSnapshotStamp&) const = default;
};

// Read before the rows, so a commit landing while they are read moves it.
Result<MessagesSnapshotStamp> stamp_messages_snapshot(WorkspaceDatabase& db, const AccountAuthority& authority);

// The snapshot's JSON text up to its "updatedAt" (without the closing brace)
// and what follows that member: the time of the read goes between them.
struct KeptMessagesSnapshot {
    std::string head;
    std::string tail;
    // Rows that could not be revealed (the keyring briefly out of reach): such a
    // read is answered once and not kept, as the keyring's return moves no stamp.
    bool degraded = false;
};

// The kept text for this stamp, or the one `read` makes, kept for it. A read
// that fails, or that is degraded, keeps nothing.
Result<std::shared_ptr<const KeptMessagesSnapshot>> kept_messages_snapshot(
    const MessagesSnapshotStamp& stamp, const std::function<Result<KeptMessagesSnapshot>()>& read);

// Drops what is kept (tests that compare a read with and without it).
void forget_kept_messages_snapshot_for_testing();

}  // namespace orvel
