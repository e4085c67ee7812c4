#pragma once
// A schedule's title and prompt, sealed together and bound to the owner, the
// schedule and the revision the same write stores.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/field_at_rest.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct SensitiveSchedulePayload {
    std::string title;
    std::optional<std::string> prompt;
};

// The binding that seals: owner, schedule, revision and the authoring device.
ProtectedFieldBinding schedule_payload_binding(std::int64_t owner, std::string_view schedule_id, std::int64_t revision,
                                               std::optional<std::string> origin_device_id);

Result<std::string> seal_schedule_payload(WorkspaceDatabase& db, OsKeyringKeyStore& keys, std::int64_t owner,
                                          std::string_view schedule_id, std::int64_t revision,
                                          std::string_view origin_device_id, std::string_view title,
                                          const std::optional<std::string>& prompt);

// Opens under the row's owner, schedule and stored revision, whatever device sealed it.
Result<SensitiveSchedulePayload> open_schedule_payload(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                       std::int64_t owner, std::string_view schedule_id,
                                                       std::int64_t revision, std::string_view sealed,
                                                       ContinuityDataKeyCache* opened_keys = nullptr);

}  // namespace orvel
