#include "artifacts/artifact_command_inputs.h"

#include <array>

#include "core/json_text_reader.h"

namespace orvel::artifacts {

namespace {

constexpr std::array<std::string_view, 2> kResolutionNames = {"keepCurrent", "applyIncomingAsNewRevision"};

}  // namespace

Result<ArtifactWriteRequest> ArtifactWriteRequest_deserialize_value(const nlohmann::json& value) {
    ArtifactWriteRequest request;
    ValueField fields[] = {
        value_record_field("record", request.record, ArtifactRecord_deserialize_value),
        value_optional_record_field("expectedRevision", request.expected_revision, value_i64),
        value_optional_text_field("expectedContentHash", request.expected_content_hash),
    };
    TRY(read_value_record(value, "ArtifactWriteRequest", fields, false, true));
    return request;
}

Result<ArtifactConflictResolution> ArtifactConflictResolution_deserialize_value(const nlohmann::json& value) {
    return static_cast<ArtifactConflictResolution>(TRY(value_variant(value, kResolutionNames)));
}

Result<ArtifactConflictResolutionInput> ArtifactConflictResolutionInput_deserialize_value(const nlohmann::json& value) {
    ArtifactConflictResolutionInput input;
    ValueField fields[] = {
        value_text_field("conflictId", input.conflict_id),
        value_record_field("resolution", input.resolution, ArtifactConflictResolution_deserialize_value),
    };
    TRY(read_value_record(value, "ArtifactConflictResolutionInput", fields, false, true));
    return input;
}

std::string_view artifact_conflict_resolution_text(ArtifactConflictResolution resolution) {
    return resolution == ArtifactConflictResolution::keep_current ? "keep-current" : "apply-incoming-as-new-revision";
}

}  // namespace orvel::artifacts
