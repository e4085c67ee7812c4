#pragma once
// The records the Quarn commands receive as one named JSON argument, decoded
// by presence and JSON type only: no trimming, lengths or allowed words, which
// belong to the operations. An object's members are read in ascending key
// order (the first failing member wins, then the first missing required field
// in field order); an array holds the fields in field order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/store/quarn_identity.h"
#include "quarn/store/quarn_mcp_servers.h"
#include "quarn/store/quarn_runtime_settings.h"
#include "quarn/store/quarn_skills.h"

namespace orvel::quarn {

enum class QuarnInputType { text, flag, integer, count, text_list, text_map };
// required: absent is a missing field, null a wrong type; optional: absent or
// null is absent; defaulted: absent is the default (empty, or false), null a wrong type.
enum class QuarnInputPresence { required, optional, defaulted };

struct QuarnInputField {
    std::string_view key;
    QuarnInputType type;
    QuarnInputPresence presence;
};

struct QuarnInputRecord {
    std::string_view name;
    std::span<const QuarnInputField> fields;
    bool refuses_unknown_fields = false;
};

extern const QuarnInputRecord kQuarnMcpServerInput;
extern const QuarnInputRecord kQuarnSkillInput;
extern const QuarnInputRecord kQuarnTurnInput;
extern const QuarnInputRecord kQuarnRuntimeSettingsCommandInput;
extern const QuarnInputRecord kQuarnIdentityUpdate;
extern const QuarnInputRecord kQuarnDocumentMutation;
extern const QuarnInputRecord kQuarnToolPermissionUpdate;
extern const QuarnInputRecord kQuarnToolApprovalDecisionInput;
extern const QuarnInputRecord kCanonicalMemoryReadInput;
extern const QuarnInputRecord kQuarnCreateConversationInput;

// An object holding every field under its key: absent optional fields null,
// defaulted ones their default. The error is the reader's reason.
Result<nlohmann::json> decode_quarn_input_record(const QuarnInputRecord& record, const nlohmann::json& value);

struct QuarnRuntimeSettingsCommandInput {
    QuarnRuntimeSettings settings;  // updated_at unused
    bool allow_custom_model = false;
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
Result<QuarnRuntimeSettingsCommandInput> decode_quarn_runtime_settings_input(const nlohmann::json& value);
Result<QuarnIdentityUpdate> decode_quarn_identity_update(const nlohmann::json& value);
Result<CanonicalMemoryReadInput> decode_canonical_memory_read_input(const nlohmann::json& value);
Result<QuarnCreateConversationInput> decode_quarn_create_conversation_input(const nlohmann::json& value);

}  // namespace orvel::quarn
