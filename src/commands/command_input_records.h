#pragma once
// The one-argument input records of commands whose owners keep no reader of
// their own, read by field tables on the core reader (core/json_text_reader.h):
// an object keyed by field name or an array of the fields in order, elements
// read before a surplus is judged. Only presence and JSON kinds are checked;
// the operations check the values.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "background/background_companion.h"
#include "core/result.h"
#include "ombrel/ledger/continuity_baseline_reset.h"
#include "session/sign_in/sign_in_account.h"

namespace orvel {

struct XaiDeviceAuthorizationCancelInput {
    std::string attempt_id;
};

struct ScheduleStateInput {
    std::string schedule_id;
    bool enabled = false;
};

struct RemoveUserProfileInput {
    std::string profile_id;
    std::string confirm;
};

struct RuntimeMemoryImportRequest {
    std::vector<std::string> candidate_ids;
};

// A found string in a field's type error reads "[redacted]": a misaligned
// array would otherwise echo the password.
Result<AccountInput> AccountInput_deserialize_value(const nlohmann::json& value);
Result<UpdateBackgroundCompanionSettingsInput> UpdateBackgroundCompanionSettingsInput_deserialize_value(
    const nlohmann::json& value);
Result<XaiDeviceAuthorizationCancelInput> XaiDeviceAuthorizationCancelInput_deserialize_value(
    const nlohmann::json& value);
Result<ResetOmbrelContinuityStreamBaselineInput> ResetOmbrelContinuityStreamBaselineInput_deserialize_value(
    const nlohmann::json& value);
Result<ScheduleStateInput> ScheduleStateInput_deserialize_value(const nlohmann::json& value);
Result<RemoveUserProfileInput> RemoveUserProfileInput_deserialize_value(const nlohmann::json& value);
// Refuses a key other than candidateIds.
Result<RuntimeMemoryImportRequest> RuntimeMemoryImportRequest_deserialize_value(const nlohmann::json& value);

}  // namespace orvel
