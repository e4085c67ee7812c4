#pragma once
// The schedule rows of the scheduler store. Every operation runs on its
// caller's connection, inside the caller's transaction, for one owner account.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "scheduler/opened_schedule_payloads.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kQuarnPromptCapability = "quarn.prompt";
inline constexpr std::string_view kScheduleNotFoundText = "Schedule was not found for the active account.";

struct StoredSchedule {
    std::string schedule_id;
    std::int64_t owner_account_id = 0;
    std::string title;
    std::string capability;
    std::optional<std::string> conversation_id;
    std::optional<std::string> prompt;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
    std::string state;
    std::string source;
    std::string origin_device_id;
    std::optional<std::string> next_run_at;
    std::optional<std::string> last_run_at;
    std::int64_t revision = 0;
    std::optional<std::string> blocked_reason;
    std::string created_at;
    std::string updated_at;
};

struct DesktopScheduleInput {
    std::int64_t owner_account_id = 0;
    std::string origin_device_id;
    std::string title;
    std::string capability;
    std::optional<std::string> conversation_id;
    std::optional<std::string> prompt;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
};

// Succeeds when no row has the id or this owner holds it.
Status check_schedule_ownership(WorkspaceDatabase& db, std::string_view schedule_id, std::int64_t owner);

Result<std::optional<StoredSchedule>> load_schedule(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                    std::string_view schedule_id, std::int64_t owner);
Result<StoredSchedule> load_existing_schedule(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                              std::string_view schedule_id, std::int64_t owner);

// The owner's schedules that are not tombstoned: enabled first, then by next run, latest update first.
// With a memory of opened payloads, only rows sealed anew since its last listing are opened.
Result<std::vector<StoredSchedule>> list_schedules(WorkspaceDatabase& db, OsKeyringKeyStore& keys, std::int64_t owner,
                                                   OpenedSchedulePayloads* opened = nullptr);

// Creates (no id) or replaces a desktop schedule, deriving its state and next run from now.
Result<StoredSchedule> save_desktop_schedule(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                             const std::optional<std::string>& schedule_id,
                                             const DesktopScheduleInput& input);

Result<StoredSchedule> set_desktop_schedule_enabled(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                    std::string_view schedule_id, std::int64_t owner, bool enabled);

// Marks the schedule deleted, cancels its queued runs and flags its running ones.
Result<StoredSchedule> tombstone_desktop_schedule(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                  std::string_view schedule_id, std::int64_t owner);

}  // namespace orvel
