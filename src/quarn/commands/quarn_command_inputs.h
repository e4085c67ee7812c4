#pragma once
// The records the Quarn commands receive as one named JSON argument, decoded
// by presence and JSON type only: no trimming, lengths or allowed words, which
// belong to the operations. An object's members are read in ascending key
// order (the first failing member wins, then the first missing required field
// in field order); an array holds the fields in field order. The errors are
// the record reader's (core/json_text_reader.h).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "quarn/store/quarn_identity.h"
#include "quarn/store/quarn_mcp_servers.h"
#include "quarn/store/quarn_runtime_settings.h"
#include "quarn/store/quarn_skills.h"
#include "quarn/store/quarn_tool_registry.h"
#include "quarn/store/quarn_turns.h"

namespace orvel::quarn {

struct QuarnRuntimeSettingsCommandInput {
    QuarnRuntimeSettings settings;  // updated_at unused
    bool allow_custom_model = false;
};

struct QuarnDocumentMutation {
    std::string markdown;
    std::int64_t expected_revision = 0;
};

struct QuarnToolApprovalDecisionInput {
    std::string approval_id;
    bool approve = false;
    bool spoken = false;  // answered aloud to the voice prompt
};

struct CanonicalMemoryReadInput {
    std::string query;
    std::optional<std::uint64_t> max_results;
};

struct QuarnCreateConversationInput {
    std::optional<std::string> title;
};

Result<QuarnMcpServerInput> decode_quarn_mcp_server_input(const nlohmann::json& value);
Result<QuarnSkillInput> decode_quarn_skill_input(const nlohmann::json& value);
Result<QuarnTurnInput> decode_quarn_turn_input(const nlohmann::json& value);
Result<QuarnRuntimeSettingsCommandInput> decode_quarn_runtime_settings_input(const nlohmann::json& value);
Result<QuarnIdentityUpdate> decode_quarn_identity_update(const nlohmann::json& value);
// The one record that refuses an unknown key.
Result<QuarnDocumentMutation> decode_quarn_document_mutation(const nlohmann::json& value);
Result<QuarnToolPermissionUpdate> decode_quarn_tool_permission_update(const nlohmann::json& value);
Result<QuarnToolApprovalDecisionInput> decode_quarn_tool_approval_decision_input(const nlohmann::json& value);
Result<CanonicalMemoryReadInput> decode_canonical_memory_read_input(const nlohmann::json& value);
Result<QuarnCreateConversationInput> decode_quarn_create_conversation_input(const nlohmann::json& value);

}  // namespace orvel::quarn
