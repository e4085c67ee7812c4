#pragma once
// What every domain projection shares: the plain fields it may copy out of an
// event's data, the seal of that data under the row's binding, and the six
// columns that close every projected row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The member's text only when it is a JSON string, copied exactly.
std::optional<std::string> projection_text_field(const nlohmann::json& data, std::string_view key);
// The member's text when it is a string, else the fallback.
std::string projection_text_field_or(const nlohmann::json& data, std::string_view key, std::string_view fallback);

// The binding of one sealed projection value: (revision, "continuity", record
// id, purpose, field, origin account, origin device).
struct ProjectionSeal {
    std::string record_id;
    std::string purpose;
    std::string field = "data";
};

// The value's compact JSON sealed for the envelope's origin.
Result<std::string> seal_projection_value(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                          const ContinuityEventEnvelope& envelope, const ProjectionSeal& seal,
                                          const nlohmann::json& value);
// One text sealed as it is (attachment title and file name).
Result<std::string> seal_projection_text(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                         const ContinuityEventEnvelope& envelope, const ProjectionSeal& seal,
                                         std::string_view text);
// payload.data sealed with purpose "projection.<label>", field "data".
Result<std::string> seal_projection_data(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                         const ContinuityEventEnvelope& envelope, std::string_view record_id,
                                         std::string_view label);

// source_entity_id, origin_device_id, revision, tombstone, updated_at.
struct ProjectionRowTail {
    std::string source_entity_id;
    std::string origin_device_id;
    std::int64_t revision = 0;
    std::int64_t tombstone = 0;
    std::string updated_at;
};
ProjectionRowTail projection_row_tail(const ContinuityEventEnvelope& envelope);

}  // namespace orvel
