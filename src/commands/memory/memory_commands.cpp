#include "commands/memory/memory_commands.h"

#include <nlohmann/json.hpp>

#include "core/json_record_writer.h"
#include "core/text.h"
#include "memory/memory_continuity_commands.h"
#include "memory/session/identity_documents.h"
#include "memory/session/memory_command_bodies.h"
#include "memory/session/operator_memory_write.h"
#include "memory/store/memory_command_inputs.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "platform/credential_store.h"
#include "quarn/commands/quarn_command_inputs.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

// The argument record decoded by its owner's reader; a refusal names the key.
template <class Decode>
auto decode_memory_argument(const CommandContext& context, DecodedParameters& parameters, std::size_t index,
                            std::string_view key, Decode decode) -> decltype(decode(parameters.value(index))) {
    auto decoded = decode(parameters.value(index));
    if (!decoded) return fail(invalid_args_text(context.command, key, decoded.error()));
    return decoded;
}

template <class Item, class Write>
CommandValue memory_list_reply(const std::vector<Item>& items, Write write) {
    // Written into the one answer as each record is: a whole store's answer is megabytes.
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ',';
        out += write(item);
    }
    out += ']';
    return CommandValue::json_text(std::move(out));
}

template <class Item, class Write>
CommandValue memory_optional_reply(const std::optional<Item>& item, Write write) {
    return CommandValue::json_text(item ? write(*item) : std::string("null"));
}

MemoryCommandState& memory_state_of(DecodedParameters& parameters) { return parameters.state<MemoryCommandState>(0); }

std::optional<std::string> memory_optional_text(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

Result<CommandValue> profile_fact_suppression_reply(DecodedParameters& parameters, bool suppressed) {
    const auto& input = parameters.value(1);
    NodeFactGovernanceRequest request{input.at("key").get<std::string>(), input.at("reason").get<std::string>(),
                                      memory_optional_text(input.at("agentId")),
                                      memory_optional_text(input.at("conversationId"))};
    const auto view =
        TRY(set_memory_profile_fact_suppression(memory_state_of(parameters), std::move(request), suppressed));
    return CommandValue::json_text(MemoryNodeGraphView_write_json(view));
}

}  // namespace

Result<CommandValue> read_memory_records_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& flag = parameters.value(1);
    const bool include_tombstones = flag.is_boolean() && flag.get<bool>();
    const auto records = TRY(read_memory_records(memory_state_of(parameters), include_tombstones));
    return memory_list_reply(records, MemoryRecord_write_json);
}

Result<CommandValue> write_memory_record_command(const CommandContext& context, DecodedParameters& parameters) {
    auto mutation =
        TRY(decode_memory_argument(context, parameters, 1, "mutation", MemoryRecordMutation_deserialize_value));
    const auto outcome = TRY(write_memory_record(memory_state_of(parameters), std::move(mutation)));
    return CommandValue::json_text(MemoryWriteOutcome_write_json(outcome));
}

Result<CommandValue> run_memory_cognition_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto& value = parameters.value(1);
    auto limit = decode_memory_cognition_limit(value.is_null() ? nullptr : &value);
    if (!limit) return fail(invalid_args_text(context.command, "limit", limit.error()));
    const auto outcome = TRY(run_memory_cognition(memory_state_of(parameters), *limit));
    return CommandValue::json_text(CognitionRunOutcome_write_json(outcome));
}

Result<CommandValue> read_memory_conflicts_command(const CommandContext&, DecodedParameters& parameters) {
    const auto conflicts = TRY(read_memory_conflicts(memory_state_of(parameters)));
    return memory_list_reply(conflicts, MemoryConflict_write_json);
}

Result<CommandValue> set_memory_agent_share_command(const CommandContext& context, DecodedParameters& parameters) {
    auto request =
        TRY(decode_memory_argument(context, parameters, 1, "request", MemoryPolicyMutationRequest_deserialize_value));
    const auto share = TRY(set_memory_agent_share(memory_state_of(parameters), std::move(request)));
    return CommandValue::json_text(MemoryAgentSharePolicy_write_json(share));
}

Result<CommandValue> read_memory_agent_share_command(const CommandContext&, DecodedParameters& parameters) {
    const auto share = TRY(read_memory_agent_share(memory_state_of(parameters)));
    return memory_optional_reply(share, MemoryAgentSharePolicy_write_json);
}

Result<CommandValue> enqueue_memory_cognition_command(const CommandContext& context, DecodedParameters& parameters) {
    auto request =
        TRY(decode_memory_argument(context, parameters, 1, "request", CognitionJobRequest_deserialize_value));
    const auto job = TRY(enqueue_memory_cognition(memory_state_of(parameters), std::move(request)));
    return CommandValue::json_text(CognitionJob_write_json(job));
}

Result<CommandValue> read_sensitive_memory_fields_command(const CommandContext&, DecodedParameters& parameters) {
    const auto memory_id = parameters.value(1).get<std::string>();
    const auto fields =
        TRY(read_sensitive_memory_fields(memory_state_of(parameters), trim_unicode_whitespace(memory_id)));
    return CommandValue::json_text(MemorySensitiveFields_write_json(fields));
}

Result<CommandValue> read_memory_injection_trace_command(const CommandContext&, DecodedParameters& parameters) {
    const auto trace = TRY(read_memory_injection_trace(memory_state_of(parameters)));
    return memory_optional_reply(trace, MemoryInjectionTrace_write_json);
}

Result<CommandValue> read_memory_continuity_events_command(const CommandContext&, DecodedParameters& parameters) {
    const auto events = TRY(read_memory_continuity_events(memory_state_of(parameters)));
    return memory_list_reply(events, MemoryContinuityEvent_write_json);
}

Result<CommandValue> read_memory_node_graph_command(const CommandContext&, DecodedParameters& parameters) {
    const auto view = TRY(read_memory_node_graph(memory_state_of(parameters)));
    return CommandValue::json_text(MemoryNodeGraphView_write_json(view));
}

Result<CommandValue> query_memory_records_command(const CommandContext&, DecodedParameters& parameters) {
    const auto query = TRY(read_memory_query(parameters.value(1)));
    const auto page = TRY(query_memory_records(memory_state_of(parameters), query));
    return CommandValue::json_text(MemoryQueryPage_write_json(page));
}

Result<CommandValue> suppress_memory_profile_fact_command(const CommandContext&, DecodedParameters& parameters) {
    return profile_fact_suppression_reply(parameters, true);
}

Result<CommandValue> restore_memory_profile_fact_command(const CommandContext&, DecodedParameters& parameters) {
    return profile_fact_suppression_reply(parameters, false);
}

Result<CommandValue> retrieve_memory_bundle_command(const CommandContext& context, DecodedParameters& parameters) {
    auto request =
        TRY(decode_memory_argument(context, parameters, 1, "request", MemoryRetrievalRequest_deserialize_value));
    const auto bundle = TRY(retrieve_memory_bundle(memory_state_of(parameters), std::move(request)));
    return CommandValue::json_text(MemoryRetrievalBundle_write_json(bundle));
}

Result<CommandValue> read_identity_documents_command(const CommandContext&, DecodedParameters& parameters) {
    const auto documents = TRY(read_identity_documents(memory_state_of(parameters)));
    return CommandValue::json_text(write_identity_documents_json(documents));
}

Result<CommandValue> write_quarn_document_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& mutation = parameters.record<quarn::QuarnDocumentMutation>(1);
    const auto document =
        TRY(write_quarn_document(memory_state_of(parameters), mutation.markdown, mutation.expected_revision));
    return CommandValue::json_text(write_quarn_document_json(document));
}

Result<CommandValue> write_user_profile_fact_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& mutation = parameters.value(1);
    const auto document =
        TRY(write_user_profile_fact(memory_state_of(parameters), mutation.at("key").get<std::string>(),
                                    mutation.at("value").get<std::string>(),
                                    mutation.at("expectedRevision").get<std::int64_t>()));
    return CommandValue::json_text(write_user_profile_document_json(document));
}

Result<CommandValue> sign_memory_continuity_event_command(const CommandContext& context, DecodedParameters& parameters) {
    auto& state = parameters.state<MemoryCommandState>(0);
    const auto event_id = parameters.value(1).get<std::string>();
    auto signing_context = MemoryContinuitySigningContext_deserialize_value(parameters.value(2));
    if (!signing_context) return fail(invalid_args_text(context.command, "context", signing_context.error()));

    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    auto store = platform::credential_store();
    const auto identity = TRY(ensure_installation_identity(db, true, *store));
    if (signing_context->runtime_id != identity.runtime_id)
        return fail("memory continuity runtimeId does not match the active desktop identity");

    const std::string trimmed(trim_unicode_whitespace(event_id));
    InstallationSigningKeyStore key_store(*store);
    const auto key = TRY(with_installation_signing_key(identity, key_store));
    const auto envelope = TRY(sign_memory_continuity_event_in_session(state, trimmed, *signing_context,
                                                                      identity.public_key.key_id, key.seed()));
    return CommandValue::json_text(MemoryContinuityEnvelope_write_json(envelope));
}

}  // namespace orvel
