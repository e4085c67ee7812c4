#include "quarn/commands/quarn_command_inputs.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace orvel::quarn {

namespace {

constexpr auto kInputRequired = QuarnInputPresence::required;
constexpr auto kInputOptional = QuarnInputPresence::optional;
constexpr auto kInputDefaulted = QuarnInputPresence::defaulted;

constexpr std::array<QuarnInputField, 9> kQuarnInputMcpServerFields = {{
    {"serverId", QuarnInputType::text, kInputOptional},
    {"name", QuarnInputType::text, kInputRequired},
    {"transport", QuarnInputType::text, kInputRequired},
    {"command", QuarnInputType::text, kInputOptional},
    {"args", QuarnInputType::text_list, kInputDefaulted},
    {"env", QuarnInputType::text_map, kInputDefaulted},
    {"preserveEnvKeys", QuarnInputType::text_list, kInputDefaulted},
    {"url", QuarnInputType::text, kInputOptional},
    {"enabled", QuarnInputType::flag, kInputRequired},
}};

constexpr std::array<QuarnInputField, 6> kQuarnInputSkillFields = {{
    {"skillId", QuarnInputType::text, kInputOptional},
    {"name", QuarnInputType::text, kInputRequired},
    {"triggerDescription", QuarnInputType::text, kInputRequired},
    {"markdown", QuarnInputType::text, kInputRequired},
    {"toolAllowlist", QuarnInputType::text_list, kInputDefaulted},
    {"enabled", QuarnInputType::flag, kInputRequired},
}};

constexpr std::array<QuarnInputField, 4> kQuarnInputTurnFields = {{
    {"conversationId", QuarnInputType::text, kInputOptional},
    {"content", QuarnInputType::text, kInputRequired},
    {"requestId", QuarnInputType::text, kInputOptional},
    {"allowMemoryRead", QuarnInputType::flag, kInputOptional},
}};

constexpr std::array<QuarnInputField, 15> kQuarnInputSettingsFields = {{
    {"model", QuarnInputType::text, kInputRequired},
    {"maxContextMessages", QuarnInputType::integer, kInputRequired},
    {"iterationLimit", QuarnInputType::integer, kInputRequired},
    {"toolBatchLimit", QuarnInputType::integer, kInputRequired},
    {"toolConcurrency", QuarnInputType::integer, kInputRequired},
    {"toolTimeoutSeconds", QuarnInputType::integer, kInputRequired},
    {"providerTimeoutSeconds", QuarnInputType::integer, kInputRequired},
    {"runTimeoutSeconds", QuarnInputType::integer, kInputRequired},
    {"noProgressRepeatLimit", QuarnInputType::integer, kInputRequired},
    {"invalidToolRetryLimit", QuarnInputType::integer, kInputRequired},
    {"malformedArgsRetryLimit", QuarnInputType::integer, kInputRequired},
    {"contextRecentIterations", QuarnInputType::integer, kInputRequired},
    {"contextToolOutputChars", QuarnInputType::integer, kInputRequired},
    {"mutatingApprovalMode", QuarnInputType::text, kInputRequired},
    {"allowCustomModel", QuarnInputType::flag, kInputDefaulted},
}};

constexpr std::array<QuarnInputField, 4> kQuarnInputIdentityFields = {{
    {"displayName", QuarnInputType::text, kInputRequired},
    {"avatarUri", QuarnInputType::text, kInputOptional},
    {"voice", QuarnInputType::text, kInputOptional},
    {"personality", QuarnInputType::text, kInputRequired},
}};

constexpr std::array<QuarnInputField, 2> kQuarnInputDocumentFields = {{
    {"markdown", QuarnInputType::text, kInputRequired},
    {"expectedRevision", QuarnInputType::integer, kInputRequired},
}};

constexpr std::array<QuarnInputField, 3> kQuarnInputPermissionFields = {{
    {"toolId", QuarnInputType::text, kInputRequired},
    {"enabled", QuarnInputType::flag, kInputRequired},
    {"approvalMode", QuarnInputType::text, kInputRequired},
}};

constexpr std::array<QuarnInputField, 2> kQuarnInputApprovalFields = {{
    {"approvalId", QuarnInputType::text, kInputRequired},
    {"approve", QuarnInputType::flag, kInputRequired},
}};

constexpr std::array<QuarnInputField, 2> kQuarnInputMemoryReadFields = {{
    {"query", QuarnInputType::text, kInputRequired},
    {"maxResults", QuarnInputType::count, kInputOptional},
}};

constexpr std::array<QuarnInputField, 1> kQuarnInputCreateConversationFields = {{
    {"title", QuarnInputType::text, kInputOptional},
}};

std::string describe_quarn_input_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: {
            std::string shown = fmt::format("{}", value.get<double>());
            if (shown.find_first_of(".eEni") == std::string::npos) shown += ".0";
            return fmt::format("floating point `{}`", shown);
        }
        case nlohmann::json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            const auto shown = utf8_prefix_scalars(text, 80);
            return fmt::format("string \"{}{}\"", shown, shown.size() < text.size() ? "…" : "");
        }
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

std::string_view expected_quarn_input_type(QuarnInputType type) {
    switch (type) {
        case QuarnInputType::text: return "a string";
        case QuarnInputType::flag: return "a boolean";
        case QuarnInputType::integer: return "i64";
        case QuarnInputType::count: return "u64";
        case QuarnInputType::text_list: return "a sequence";
        case QuarnInputType::text_map: return "a map";
    }
    return "a value";
}

std::unexpected<std::string> invalid_quarn_input_type(const nlohmann::json& found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe_quarn_input_value(found), expected));
}

Result<nlohmann::json> convert_quarn_input_field(const QuarnInputField& field, const nlohmann::json& value) {
    const auto expected = expected_quarn_input_type(field.type);
    if (value.is_null() && field.presence == kInputOptional) return nullptr;
    switch (field.type) {
        case QuarnInputType::text:
            if (!value.is_string()) return invalid_quarn_input_type(value, expected);
            return value;
        case QuarnInputType::flag:
            if (!value.is_boolean()) return invalid_quarn_input_type(value, expected);
            return value;
        case QuarnInputType::integer:
            if (value.is_number_unsigned()) {
                if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return fail(fmt::format("invalid value: {}, expected i64", describe_quarn_input_value(value)));
                return nlohmann::json(value.get<std::int64_t>());
            }
            if (value.is_number_integer()) return value;
            return invalid_quarn_input_type(value, expected);
        case QuarnInputType::count:
            if (value.is_number_unsigned()) return value;
            if (value.is_number_integer())
                return fail(fmt::format("invalid value: {}, expected u64", describe_quarn_input_value(value)));
            return invalid_quarn_input_type(value, expected);
        case QuarnInputType::text_list:
            if (!value.is_array()) return invalid_quarn_input_type(value, expected);
            for (const auto& element : value)
                if (!element.is_string()) return invalid_quarn_input_type(element, "a string");
            return value;
        case QuarnInputType::text_map:
            if (!value.is_object()) return invalid_quarn_input_type(value, expected);
            for (const auto& element : value)
                if (!element.is_string()) return invalid_quarn_input_type(element, "a string");
            return value;
    }
    return invalid_quarn_input_type(value, expected);
}

nlohmann::json quarn_input_default(const QuarnInputField& field) {
    switch (field.type) {
        case QuarnInputType::text_list: return nlohmann::json::array();
        case QuarnInputType::text_map: return nlohmann::json::object();
        case QuarnInputType::flag: return false;
        default: return nullptr;
    }
}

std::string quarn_input_expected_keys(const QuarnInputRecord& record) {
    std::string out;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (i > 0) out += i + 1 == record.fields.size() ? (record.fields.size() == 2 ? " or " : ", or ") : ", ";
        out += fmt::format("`{}`", record.fields[i].key);
    }
    return out;
}

Result<nlohmann::json> decode_quarn_input_object(const QuarnInputRecord& record, const nlohmann::json& value) {
    nlohmann::json out = nlohmann::json::object();
    // nlohmann's object keeps its members in ascending byte order of their keys.
    for (const auto& [key, member] : value.items()) {
        const QuarnInputField* known = nullptr;
        for (const auto& field : record.fields)
            if (field.key == key) known = &field;
        if (!known) {
            if (record.refuses_unknown_fields)
                return fail(fmt::format("unknown field `{}`, expected {}", key, quarn_input_expected_keys(record)));
            continue;
        }
        out[key] = TRY(convert_quarn_input_field(*known, member));
    }
    nlohmann::json ordered = nlohmann::json::object();
    for (const auto& field : record.fields) {
        const std::string key(field.key);
        if (out.contains(key)) {
            ordered[key] = out[key];
        } else if (field.presence == kInputRequired) {
            return fail(fmt::format("missing field `{}`", field.key));
        } else {
            ordered[key] = quarn_input_default(field);
        }
    }
    return ordered;
}

Result<nlohmann::json> decode_quarn_input_array(const QuarnInputRecord& record, const nlohmann::json& value) {
    nlohmann::json out = nlohmann::json::object();
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const auto& field = record.fields[i];
        const std::string key(field.key);
        if (i < value.size()) {
            out[key] = TRY(convert_quarn_input_field(field, value[i]));
        } else if (field.presence == kInputDefaulted) {
            out[key] = quarn_input_default(field);
        } else {
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record.name,
                                    record.fields.size()));
        }
    }
    if (value.size() > record.fields.size())
        return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return out;
}

std::optional<std::string> optional_quarn_text(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

}  // namespace

const QuarnInputRecord kQuarnMcpServerInput{"QuarnMcpServerInput", kQuarnInputMcpServerFields};
const QuarnInputRecord kQuarnSkillInput{"QuarnSkillInput", kQuarnInputSkillFields};
const QuarnInputRecord kQuarnTurnInput{"QuarnTurnInput", kQuarnInputTurnFields};
const QuarnInputRecord kQuarnRuntimeSettingsCommandInput{"QuarnRuntimeSettingsCommandInput", kQuarnInputSettingsFields};
const QuarnInputRecord kQuarnIdentityUpdate{"QuarnIdentityUpdate", kQuarnInputIdentityFields};
const QuarnInputRecord kQuarnDocumentMutation{"QuarnDocumentMutation", kQuarnInputDocumentFields, true};
const QuarnInputRecord kQuarnToolPermissionUpdate{"QuarnToolPermissionUpdate", kQuarnInputPermissionFields};
const QuarnInputRecord kQuarnToolApprovalDecisionInput{"QuarnToolApprovalDecisionInput", kQuarnInputApprovalFields};
const QuarnInputRecord kCanonicalMemoryReadInput{"CanonicalMemoryReadInput", kQuarnInputMemoryReadFields};
const QuarnInputRecord kQuarnCreateConversationInput{"QuarnCreateConversationInput", kQuarnInputCreateConversationFields};

Result<nlohmann::json> decode_quarn_input_record(const QuarnInputRecord& record, const nlohmann::json& value) {
    if (value.is_object()) return decode_quarn_input_object(record, value);
    if (value.is_array()) return decode_quarn_input_array(record, value);
    return invalid_quarn_input_type(value, "struct " + std::string(record.name));
}

Result<QuarnMcpServerInput> decode_quarn_mcp_server_input(const nlohmann::json& value) {
    const auto fields = TRY(decode_quarn_input_record(kQuarnMcpServerInput, value));
    QuarnMcpServerInput input;
    input.server_id = optional_quarn_text(fields["serverId"]);
    input.name = fields["name"].get<std::string>();
    input.transport = fields["transport"].get<std::string>();
    input.command = optional_quarn_text(fields["command"]);
    input.args = fields["args"].get<std::vector<std::string>>();
    input.env = fields["env"].get<std::map<std::string, std::string>>();
    input.preserve_env_keys = fields["preserveEnvKeys"].get<std::vector<std::string>>();
    input.url = optional_quarn_text(fields["url"]);
    input.enabled = fields["enabled"].get<bool>();
    return input;
}

Result<QuarnSkillInput> decode_quarn_skill_input(const nlohmann::json& value) {
    const auto fields = TRY(decode_quarn_input_record(kQuarnSkillInput, value));
    QuarnSkillInput input;
    input.skill_id = optional_quarn_text(fields["skillId"]);
    input.name = fields["name"].get<std::string>();
    input.trigger_description = fields["triggerDescription"].get<std::string>();
    input.markdown = fields["markdown"].get<std::string>();
    input.tool_allowlist = fields["toolAllowlist"].get<std::vector<std::string>>();
    input.enabled = fields["enabled"].get<bool>();
    return input;
}

Result<QuarnRuntimeSettingsCommandInput> decode_quarn_runtime_settings_input(const nlohmann::json& value) {
    const auto fields = TRY(decode_quarn_input_record(kQuarnRuntimeSettingsCommandInput, value));
    QuarnRuntimeSettingsCommandInput input;
    auto& s = input.settings;
    s.model = fields["model"].get<std::string>();
    s.max_context_messages = fields["maxContextMessages"].get<std::int64_t>();
    s.iteration_limit = fields["iterationLimit"].get<std::int64_t>();
    s.tool_batch_limit = fields["toolBatchLimit"].get<std::int64_t>();
    s.tool_concurrency = fields["toolConcurrency"].get<std::int64_t>();
    s.tool_timeout_seconds = fields["toolTimeoutSeconds"].get<std::int64_t>();
    s.provider_timeout_seconds = fields["providerTimeoutSeconds"].get<std::int64_t>();
    s.run_timeout_seconds = fields["runTimeoutSeconds"].get<std::int64_t>();
    s.no_progress_repeat_limit = fields["noProgressRepeatLimit"].get<std::int64_t>();
    s.invalid_tool_retry_limit = fields["invalidToolRetryLimit"].get<std::int64_t>();
    s.malformed_args_retry_limit = fields["malformedArgsRetryLimit"].get<std::int64_t>();
    s.context_recent_iterations = fields["contextRecentIterations"].get<std::int64_t>();
    s.context_tool_output_chars = fields["contextToolOutputChars"].get<std::int64_t>();
    s.mutating_approval_mode = fields["mutatingApprovalMode"].get<std::string>();
    input.allow_custom_model = fields["allowCustomModel"].get<bool>();
    return input;
}

Result<QuarnIdentityUpdate> decode_quarn_identity_update(const nlohmann::json& value) {
    const auto fields = TRY(decode_quarn_input_record(kQuarnIdentityUpdate, value));
    return QuarnIdentityUpdate{fields["displayName"].get<std::string>(), optional_quarn_text(fields["avatarUri"]),
                               optional_quarn_text(fields["voice"]), fields["personality"].get<std::string>()};
}

Result<CanonicalMemoryReadInput> decode_canonical_memory_read_input(const nlohmann::json& value) {
    const auto fields = TRY(decode_quarn_input_record(kCanonicalMemoryReadInput, value));
    CanonicalMemoryReadInput input;
    input.query = fields["query"].get<std::string>();
    if (!fields["maxResults"].is_null()) input.max_results = fields["maxResults"].get<std::uint64_t>();
    return input;
}

Result<QuarnCreateConversationInput> decode_quarn_create_conversation_input(const nlohmann::json& value) {
    const auto fields = TRY(decode_quarn_input_record(kQuarnCreateConversationInput, value));
    return QuarnCreateConversationInput{optional_quarn_text(fields["title"])};
}

}  // namespace orvel::quarn
