#pragma once
// The titles and prompts the snapshot opened last time, each kept with the sealed
// text it came from: a listing opens only the rows whose seal changed since, not
// every schedule each time the Automations page asks.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "scheduler/schedule_payload.h"
#include "workspace/workspace_db.h"

namespace orvel {

class OpenedSchedulePayloads {
public:
    struct SealedRow {
        std::int64_t owner = 0;
        std::string_view schedule_id;
        std::int64_t revision = 0;
        std::string_view sealed;
    };

    // One listing at a time: it keeps what it opened and forgets the rows it did
    // not see, so a deleted schedule or another account's rows are not kept.
    class Listing {
    public:
        explicit Listing(OpenedSchedulePayloads& memory);
        ~Listing();
        Listing(const Listing&) = delete;
        Listing& operator=(const Listing&) = delete;

        Result<SensitiveSchedulePayload> open(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                              ContinuityDataKeyCache& opened_keys, const SealedRow& row);

    private:
        OpenedSchedulePayloads& memory_;
        std::lock_guard<std::mutex> lock_;
        std::map<std::string, std::pair<std::string, SensitiveSchedulePayload>, std::less<>> seen_;
    };

    // Forgets every payload, as after a sign-out.
    void clear();
    // How many payloads were opened through this memory since it was made.
    std::int64_t opened_count_for_testing() const;

private:
    mutable std::mutex mutex_;
    // Keyed by owner, schedule and revision; the sealed text beside the payload.
    std::map<std::string, std::pair<std::string, SensitiveSchedulePayload>, std::less<>> kept_;
    std::int64_t opened_ = 0;
};

}  // namespace orvel
