/*
 * A row whose sealed text is unchanged is answered from the previous listing's payloads, and any
 * other row is opened. A Listing holds the mutex for its whole life, gathers the rows it sees in
 * its own map and, when destroyed, puts that map in place of the kept one.
 */
#include "scheduler/opened_schedule_payloads.h"

#include <fmt/format.h>

namespace orvel {

namespace {

std::string payload_key(const OpenedSchedulePayloads::SealedRow& row) {
    return fmt::format("{}\n{}\n{}", row.owner, row.schedule_id, row.revision);
}

}  // namespace

OpenedSchedulePayloads::Listing::Listing(OpenedSchedulePayloads& memory) : memory_(memory), lock_(memory.mutex_) {}

// Members are destroyed after this body, so the lock is still held during the swap.
OpenedSchedulePayloads::Listing::~Listing() { memory_.kept_ = std::move(seen_); }

Result<SensitiveSchedulePayload> OpenedSchedulePayloads::Listing::open(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                                       ContinuityDataKeyCache& opened_keys,
                                                                       const SealedRow& row) {
    auto key = payload_key(row);
    // The binding is owner, schedule and revision: the same sealed text under it
    // opens to the same payload.
    if (const auto kept = memory_.kept_.find(key); kept != memory_.kept_.end() && kept->second.first == row.sealed) {
        // Copied first, because the next step moves the entry out of kept_.
        auto payload = kept->second.second;
        seen_.insert_or_assign(std::move(key), std::move(kept->second));
        return payload;
    }
    // A failed open returns here and leaves the row out of seen_, so the next listing tries it
    // again.
    auto payload = TRY(open_schedule_payload(db, keys, row.owner, row.schedule_id, row.revision, row.sealed, &opened_keys));
    ++memory_.opened_;
    seen_.insert_or_assign(std::move(key), std::pair(std::string(row.sealed), payload));
    return payload;
}

void OpenedSchedulePayloads::clear() {
    // Waits for a live Listing to end, so a thread must not call this while it holds one.
    std::lock_guard lock(mutex_);
    kept_.clear();
}

std::int64_t OpenedSchedulePayloads::opened_count_for_testing() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace orvel
