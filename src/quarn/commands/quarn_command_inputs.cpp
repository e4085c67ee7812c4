/*
 * Turns the JSON argument of a Quarn command into its typed input record. The decoders share one
 * pattern: default-construct the record, build a table that ties JSON keys to its members, let
 * read_value_record fill the members through that table, then return the record. A failed read
 * leaves through TRY, so a half-filled record is not handed out. The order of a table is part of
 * the input format, because an array is matched to the fields by position: moving or inserting an
 * entry changes what such an array means.
 */
#include "quarn/commands/quarn_command_inputs.h"

#include <array>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.h"

namespace orvel::quarn {

// An absent serverId stays an empty optional, which save_quarn_mcp_server takes as having no
// earlier record to look up. Whether the transport goes with the given command or url is not
// checked here.
Result<QuarnMcpServerInput> decode_quarn_mcp_server_input(const nlohmann::json& value) {
    QuarnMcpServerInput in;
    // The element type of std::array is deduced, so the text, list, map and bool helpers must give
    // one common type; a helper with another type would not compile here.
    std::array fields{
        value_optional_text_field("serverId", in.server_id), value_text_field("name", in.name),
        value_text_field("transport", in.transport),         value_optional_text_field("command", in.command),
        value_text_list_field("args", in.args),              value_text_map_field("env", in.env),
        value_text_list_field("preserveEnvKeys", in.preserve_env_keys),
        value_optional_text_field("url", in.url),            value_bool_field("enabled", in.enabled),
    };
    TRY(read_value_record(value, "QuarnMcpServerInput", fields, false, true));
    return in;
}

Result<QuarnSkillInput> decode_quarn_skill_input(const nlohmann::json& value) {
    QuarnSkillInput in;
    std::array fields{
        value_optional_text_field("skillId", in.skill_id),
        value_text_field("name", in.name),
        value_text_field("triggerDescription", in.trigger_description),
        value_text_field("markdown", in.markdown),
        value_text_list_field("toolAllowlist", in.tool_allowlist),
        value_bool_field("enabled", in.enabled),
    };
    TRY(read_value_record(value, "QuarnSkillInput", fields, false, true));
    return in;
}

// Only content is required: {"content":"hi"} decodes with the other three left unset, so an unset
// allowMemoryRead stays distinct from an explicit false.
Result<QuarnTurnInput> decode_quarn_turn_input(const nlohmann::json& value) {
    QuarnTurnInput in;
    std::array fields{
        value_optional_text_field("conversationId", in.conversation_id),
        value_text_field("content", in.content),
        value_optional_text_field("requestId", in.request_id),
        value_optional_record_field("allowMemoryRead", in.allow_memory_read, value_bool),
    };
    TRY(read_value_record(value, "QuarnTurnInput", fields, false, true));
    return in;
}

Result<QuarnRuntimeSettingsCommandInput> decode_quarn_runtime_settings_input(const nlohmann::json& value) {
    QuarnRuntimeSettingsCommandInput in;
    // Must be a reference: the table writes through it into the record that is returned, and a
    // copy would lose the values.
    auto& s = in.settings;
    // Numbers are taken without a range check, so a toolConcurrency of -1 decodes just as 4 does.
    // allowCustomModel goes into the command record beside the settings, and stays false when the
    // key is absent.
    std::array fields{
        value_text_field("model", s.model),
        value_i64_field("maxContextMessages", s.max_context_messages),
        value_i64_field("iterationLimit", s.iteration_limit),
        value_i64_field("toolBatchLimit", s.tool_batch_limit),
        value_i64_field("toolConcurrency", s.tool_concurrency),
        value_i64_field("toolTimeoutSeconds", s.tool_timeout_seconds),
        value_i64_field("providerTimeoutSeconds", s.provider_timeout_seconds),
        value_i64_field("runTimeoutSeconds", s.run_timeout_seconds),
        value_i64_field("noProgressRepeatLimit", s.no_progress_repeat_limit),
        value_i64_field("invalidToolRetryLimit", s.invalid_tool_retry_limit),
        value_i64_field("malformedArgsRetryLimit", s.malformed_args_retry_limit),
        value_i64_field("contextRecentIterations", s.context_recent_iterations),
        value_i64_field("contextToolOutputChars", s.context_tool_output_chars),
        value_text_field("mutatingApprovalMode", s.mutating_approval_mode),
        value_bool_field("allowCustomModel", in.allow_custom_model, false),
    };
    TRY(read_value_record(value, "QuarnRuntimeSettingsCommandInput", fields, false, true));
    return in;
}

Result<QuarnIdentityUpdate> decode_quarn_identity_update(const nlohmann::json& value) {
    QuarnIdentityUpdate in;
    std::array fields{
        value_text_field("displayName", in.display_name),
        value_optional_text_field("avatarUri", in.avatar_uri),
        value_optional_text_field("voice", in.voice),
        value_text_field("personality", in.personality),
    };
    TRY(read_value_record(value, "QuarnIdentityUpdate", fields, false, true));
    return in;
}

Result<QuarnDocumentMutation> decode_quarn_document_mutation(const nlohmann::json& value) {
    QuarnDocumentMutation in;
    std::array fields{
        value_text_field("markdown", in.markdown),
        value_i64_field("expectedRevision", in.expected_revision),
    };
    // With the first flag true, {"markdown":"x","expectedRevision":3,"note":1} fails because of
    // note, where the other records would ignore it. The array form ["x", 3] gives the same
    // markdown and revision.
    TRY(read_value_record(value, "QuarnDocumentMutation", fields, true, true));
    return in;
}

Result<QuarnToolPermissionUpdate> decode_quarn_tool_permission_update(const nlohmann::json& value) {
    QuarnToolPermissionUpdate in;
    std::array fields{
        value_text_field("toolId", in.tool_id),
        value_bool_field("enabled", in.enabled),
        value_text_field("approvalMode", in.approval_mode),
    };
    TRY(read_value_record(value, "QuarnToolPermissionUpdate", fields, false, true));
    return in;
}

// A missing approve is an error and does not count as a refusal, while a missing spoken simply
// means false.
Result<QuarnToolApprovalDecisionInput> decode_quarn_tool_approval_decision_input(const nlohmann::json& value) {
    QuarnToolApprovalDecisionInput in;
    std::array fields{
        value_text_field("approvalId", in.approval_id),
        value_bool_field("approve", in.approve),
        value_bool_field("spoken", in.spoken, false),
    };
    TRY(read_value_record(value, "QuarnToolApprovalDecisionInput", fields, false, true));
    return in;
}

// Without maxResults the optional stays empty, and read_quarn_memory leaves the choice of a
// default to the argument rules it applies.
Result<CanonicalMemoryReadInput> decode_canonical_memory_read_input(const nlohmann::json& value) {
    CanonicalMemoryReadInput in;
    std::array fields{
        value_text_field("query", in.query),
        value_optional_record_field("maxResults", in.max_results, value_usize),
    };
    TRY(read_value_record(value, "CanonicalMemoryReadInput", fields, false, true));
    return in;
}

Result<QuarnCreateConversationInput> decode_quarn_create_conversation_input(const nlohmann::json& value) {
    QuarnCreateConversationInput in;
    // With its single field optional, an empty object is a valid input and gives a conversation
    // input with no title.
    std::array fields{value_optional_text_field("title", in.title)};
    TRY(read_value_record(value, "QuarnCreateConversationInput", fields, false, true));
    return in;
}

}  // namespace orvel::quarn
