#pragma once
// The structured arguments of the artifact write and conflict commands, read
// from the value the command layer took out of the arguments: an object
// (members met in key byte order, unknown ones skipped) or an array of the
// fields by position. Shape and types only: values are handed on as given.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_record.h"
#include "core/result.h"

namespace orvel::artifacts {

struct ArtifactWriteRequest {
    ArtifactRecord record;
    std::optional<std::int64_t> expected_revision;
    std::optional<std::string> expected_content_hash;

    bool operator==(const ArtifactWriteRequest&) const = default;
};

enum class ArtifactConflictResolution { keep_current, apply_incoming_as_new_revision };

struct ArtifactConflictResolutionInput {
    std::string conflict_id;
    ArtifactConflictResolution resolution = ArtifactConflictResolution::keep_current;

    bool operator==(const ArtifactConflictResolutionInput&) const = default;
};

Result<ArtifactWriteRequest> ArtifactWriteRequest_deserialize_value(const nlohmann::json& value);
Result<ArtifactConflictResolution> ArtifactConflictResolution_deserialize_value(const nlohmann::json& value);
Result<ArtifactConflictResolutionInput> ArtifactConflictResolutionInput_deserialize_value(const nlohmann::json& value);

// "keep-current" or "apply-incoming-as-new-revision", as the conflict row stores it.
std::string_view artifact_conflict_resolution_text(ArtifactConflictResolution resolution);

}  // namespace orvel::artifacts
