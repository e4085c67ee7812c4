#pragma once
// The scope of one file import: the account and authority revision it began
// under, its blob and its artifact. The desktop keeps no import session; the
// front end hands this back with every later step, and any change of account
// or revision ends the import.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel::artifacts {

struct ArtifactImportAuthorityContract {
    std::string account_ref;
    std::int64_t authority_revision = 0;
    std::string blob_id;
    std::string artifact_id;

    bool operator==(const ArtifactImportAuthorityContract&) const = default;
};

// An object (unknown keys skipped, all four required) or an array of the four by position.
Result<ArtifactImportAuthorityContract> ArtifactImportAuthorityContract_deserialize_value(const nlohmann::json& value);
std::string ArtifactImportAuthorityContract_write_json(const ArtifactImportAuthorityContract& scope);

}  // namespace orvel::artifacts
