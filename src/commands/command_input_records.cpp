/*
 * Each reader here lists a record's fields in a table bound to the members of a local record, then
 * lets read_input fill that record through the table and hand it back. The order of a table is
 * part of the input format, because a record may also arrive as an array of its fields.
 */
#include "commands/command_input_records.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json_secret_fields.h"
#include "core/json_text_reader.h"

namespace orvel {

namespace {

// The fields must be bound to members of out: the read writes through them, and out is moved into
// the result only once it succeeds.
template <class T, std::size_t N>
Result<T> read_input(const nlohmann::json& value, std::string_view name, std::array<ValueField, N>& fields, T& out,
                     bool refuse_unknown = false) {
    TRY(read_value_record(value, name, fields, refuse_unknown, true));
    return std::move(out);
}

}  // namespace

Result<AccountInput> AccountInput_deserialize_value(const nlohmann::json& value) {
    AccountInput in;
    std::array fields{value_text_field("handle", in.handle), value_text_field("password", in.password)};
    // Has to precede the read, since the type errors it affects are made while reading.
    redact_found_strings(fields);
    return read_input(value, "AccountInput", fields, in);
}

Result<UpdateBackgroundCompanionSettingsInput> UpdateBackgroundCompanionSettingsInput_deserialize_value(
    const nlohmann::json& value) {
    UpdateBackgroundCompanionSettingsInput in;
    // With [true,false,true] only launch_at_login ends up false. All three are booleans, so
    // swapping two entries would mix the settings without a type error.
    std::array fields{value_bool_field("closeToTray", in.close_to_tray),
                      value_bool_field("launchAtLogin", in.launch_at_login),
                      value_bool_field("notificationsEnabled", in.notifications_enabled)};
    return read_input(value, "UpdateBackgroundCompanionSettingsInput", fields, in);
}

Result<XaiDeviceAuthorizationCancelInput> XaiDeviceAuthorizationCancelInput_deserialize_value(
    const nlohmann::json& value) {
    XaiDeviceAuthorizationCancelInput in;
    std::array fields{value_text_field("attemptId", in.attempt_id)};
    return read_input(value, "XaiDeviceAuthorizationCancelInput", fields, in);
}

Result<ResetOmbrelContinuityStreamBaselineInput> ResetOmbrelContinuityStreamBaselineInput_deserialize_value(
    const nlohmann::json& value) {
    ResetOmbrelContinuityStreamBaselineInput in;
    // Both are texts, so the kind check cannot tell them apart in an array; confirm is only read
    // here, not compared with anything.
    std::array fields{value_text_field("streamId", in.stream_id), value_text_field("confirm", in.confirm)};
    return read_input(value, "ResetOmbrelContinuityStreamBaselineInput", fields, in);
}

Result<ScheduleStateInput> ScheduleStateInput_deserialize_value(const nlohmann::json& value) {
    ScheduleStateInput in;
    // ["s1",true] and {"scheduleId":"s1","enabled":true} give the same record.
    std::array fields{value_text_field("scheduleId", in.schedule_id), value_bool_field("enabled", in.enabled)};
    return read_input(value, "ScheduleStateInput", fields, in);
}

Result<RemoveUserProfileInput> RemoveUserProfileInput_deserialize_value(const nlohmann::json& value) {
    RemoveUserProfileInput in;
    std::array fields{value_text_field("profileId", in.profile_id), value_text_field("confirm", in.confirm)};
    return read_input(value, "RemoveUserProfileInput", fields, in);
}

Result<RuntimeMemoryImportRequest> RuntimeMemoryImportRequest_deserialize_value(const nlohmann::json& value) {
    RuntimeMemoryImportRequest in;
    // Required: an empty request is the operation's refusal, not a default.
    std::array fields{value_record_field("candidateIds", in.candidate_ids, value_text_list)};
    // The true is refuse_unknown, which the other readers leave false.
    return read_input(value, "RuntimeMemoryImportRequest", fields, in, true);
}

}  // namespace orvel
