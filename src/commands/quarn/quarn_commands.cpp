/*
 * Adapts the Quarn operations to the command table. A command decodes its arguments, builds a
 * runtime context from the shared state in parameter 0, calls the operation and turns the result
 * into JSON. Record arguments are decoded first, so a malformed one is rejected before the
 * operation starts. Commands that run or resume a turn also take the shell as parameter 1, which
 * moves their own argument to position 2, and pass a sink that emits run events to that shell.
 */
#include "commands/quarn/quarn_commands.h"

#include <nlohmann/json.hpp>

#include "platform/shell/command_shell.h"
#include "quarn/commands/quarn_approval_commands.h"
#include "quarn/commands/quarn_command_inputs.h"
#include "quarn/commands/quarn_mcp_commands.h"
#include "quarn/commands/quarn_memory_read_command.h"
#include "quarn/commands/quarn_model_commands.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/commands/quarn_store_commands.h"
#include "quarn/commands/quarn_turn_commands.h"
#include "quarn/model_catalog/quarn_model_catalog.h"
#include "quarn/quarn_command_state.h"

namespace orvel {

namespace {

// Built anew for each command from the state in parameter 0, so that parameter has to be the
// QuarnCommandState in every command that calls this.
quarn::QuarnRuntimeContext quarn_context_of(DecodedParameters& parameters) {
    return quarn::quarn_runtime_context(parameters.state<QuarnCommandState>(0));
}

// Expects a value already known to be a string: get throws for any other JSON type, null included.
// Optional arguments are therefore tested for null by their commands and do not come through here.
std::string quarn_text_argument(DecodedParameters& parameters, std::size_t index) {
    return parameters.value(index).get<std::string>();
}

// The record of argument 1, or the invalid-args rejection; nothing runs on failure.
template <class Decoder>
auto decode_quarn_input(const CommandContext& context, DecodedParameters& parameters, Decoder&& decode,
                        std::string_view key = "input", std::size_t index = 1)
    -> decltype(decode(parameters.value(index))) {
    // The helper has the decoder's own result type, so callers unwrap it with TRY and get either
    // the record or the finished rejection.
    auto decoded = decode(parameters.value(index));
    // The key only names the argument in the message; the index alone decides which argument is
    // read. The two have to be kept in step by the caller.
    if (!decoded) return fail(invalid_args_text(context.command, key, decoded.error()));
    return decoded;
}

// Run events reach the web views of the shell the command came through.
QuarnRunEventSink quarn_run_event_sink(CommandShell& shell) {
    // Holds a reference to the shell's events, so the sink must not be used after the shell is
    // gone.
    return [&events = shell.events()](const QuarnRunEvent& event) {
        // All run events go out under this one name, so a listener has to tell them apart by the
        // payload.
        events.emit("quarn://run", write_quarn_run_event_json(event));
    };
}

}  // namespace

Result<CommandValue> read_quarn_runtime_snapshot_command(const CommandContext&, DecodedParameters& parameters) {
    return CommandValue(quarn_runtime_snapshot_json(TRY(quarn::read_quarn_runtime_snapshot(quarn_context_of(parameters)))));
}

Result<CommandValue> list_quarn_models_command(const CommandContext&, DecodedParameters& parameters) {
    return CommandValue(
        quarn::serialize_provider_model_options(TRY(quarn::list_quarn_models(quarn_context_of(parameters)))));
}

Result<CommandValue> export_quarn_skills_command(const CommandContext&, DecodedParameters& parameters) {
    return CommandValue(nlohmann::json(TRY(quarn::export_quarn_skills(quarn_context_of(parameters)))));
}

Result<CommandValue> update_quarn_runtime_settings_command(const CommandContext& context,
                                                           DecodedParameters& parameters) {
    // Decoding comes before the context is built, so a malformed input leaves the settings
    // untouched. The other commands with a record argument keep the same order.
    const auto input = TRY(decode_quarn_input(context, parameters, quarn::decode_quarn_runtime_settings_input));
    return CommandValue(
        quarn_runtime_settings_json(TRY(quarn::update_quarn_runtime_settings(quarn_context_of(parameters), input))));
}

Result<CommandValue> create_quarn_conversation_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(decode_quarn_input(context, parameters, quarn::decode_quarn_create_conversation_input));
    return CommandValue(
        quarn_conversation_json(TRY(quarn::create_quarn_conversation(quarn_context_of(parameters), input))));
}

Result<CommandValue> update_quarn_identity_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(decode_quarn_input(context, parameters, quarn::decode_quarn_identity_update));
    return CommandValue(quarn_identity_json(TRY(quarn::update_quarn_identity(quarn_context_of(parameters), input))));
}

Result<CommandValue> save_quarn_mcp_server_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(decode_quarn_input(context, parameters, quarn::decode_quarn_mcp_server_input));
    return CommandValue(quarn_mcp_server_json(TRY(quarn::save_quarn_mcp_server(quarn_context_of(parameters), input))));
}

Result<CommandValue> save_quarn_skill_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(decode_quarn_input(context, parameters, quarn::decode_quarn_skill_input));
    return CommandValue(quarn_skill_json(TRY(quarn::save_quarn_skill(quarn_context_of(parameters), input))));
}

Result<CommandValue> read_quarn_memory_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(decode_quarn_input(context, parameters, quarn::decode_canonical_memory_read_input));
    return CommandValue(
        quarn_memory_read_result_json(TRY(quarn::read_quarn_memory(quarn_context_of(parameters), input))));
}

Result<CommandValue> read_quarn_conversation_command(const CommandContext&, DecodedParameters& parameters) {
    // Kept in a local because both ways of encoding below need it.
    const auto view =
        TRY(quarn::read_quarn_conversation(quarn_context_of(parameters), quarn_text_argument(parameters, 1)));
    // Written straight to text: the values of a long conversation cost more than reading it.
    if (auto text = quarn_conversation_view_text(view)) return CommandValue::json_text(std::move(*text));
    // Reached only when the direct writer gives no text; the view is then encoded through JSON
    // values.
    return CommandValue(quarn_conversation_view_json(view));
}

Result<CommandValue> list_quarn_conversations_command(const CommandContext&, DecodedParameters& parameters) {
    // Null leaves the cursor unset. An empty string is not null and is passed on as a cursor.
    std::optional<std::string> cursor;
    if (!parameters.value(1).is_null()) cursor = parameters.value(1).get<std::string>();
    // With a null limit no number is chosen here; the listing operation receives an unset limit.
    std::optional<std::uint64_t> limit;
    if (!parameters.value(2).is_null()) limit = parameters.value(2).get<std::uint64_t>();
    return CommandValue(
        quarn_conversation_page_json(TRY(quarn::list_quarn_conversations(quarn_context_of(parameters), cursor, limit))));
}

Result<CommandValue> read_quarn_run_progress_command(const CommandContext&, DecodedParameters& parameters) {
    // The position to continue from is parameter 2 and may be null; the run id in parameter 1 is
    // required.
    std::optional<std::string> after;
    if (!parameters.value(2).is_null()) after = parameters.value(2).get<std::string>();
    return CommandValue(quarn_run_progress_json(
        TRY(quarn::read_quarn_run_progress(quarn_context_of(parameters), quarn_text_argument(parameters, 1), after))));
}

Result<CommandValue> delete_quarn_mcp_server_command(const CommandContext&, DecodedParameters& parameters) {
    // TRY is here only for the failure; a deletion that succeeds answers an empty value.
    TRY(quarn::delete_quarn_mcp_server(quarn_context_of(parameters), quarn_text_argument(parameters, 1)));
    return CommandValue();
}

Result<CommandValue> refresh_quarn_mcp_server_command(const CommandContext&, DecodedParameters& parameters) {
    return CommandValue(quarn_mcp_server_json(
        TRY(quarn::refresh_quarn_mcp_server(quarn_context_of(parameters), quarn_text_argument(parameters, 1)))));
}

Result<CommandValue> delete_quarn_skill_command(const CommandContext&, DecodedParameters& parameters) {
    TRY(quarn::delete_quarn_skill(quarn_context_of(parameters), quarn_text_argument(parameters, 1)));
    return CommandValue();
}

Result<CommandValue> import_quarn_skills_command(const CommandContext&, DecodedParameters& parameters) {
    // The payload text is handed over as it came, so decoding it and reporting its errors is left
    // to the import operation.
    const auto skills =
        TRY(quarn::import_quarn_skills(quarn_context_of(parameters), quarn_text_argument(parameters, 1)));
    // Created as an array explicitly: a default JSON value is null, so an import that yields no
    // skills would otherwise answer null instead of []. The skills keep the order in which the
    // import returned them.
    auto out = nlohmann::ordered_json::array();
    for (const auto& skill : skills) out.push_back(quarn_skill_json(skill));
    return CommandValue(std::move(out));
}

Result<CommandValue> execute_quarn_turn_command(const CommandContext& context, DecodedParameters& parameters) {
    // The shell sits at parameter 1, so the input is read from 2. The key is spelled out only
    // because the index follows it in the argument list.
    const auto input = TRY(decode_quarn_input(context, parameters, quarn::decode_quarn_turn_input, "input", 2));
    // Progress leaves through the sink as events, while the command itself answers just the turn
    // result.
    return CommandValue(quarn_turn_result_json(TRY(quarn::execute_quarn_turn(
        quarn_run_event_sink(parameters.shell(1)), quarn_context_of(parameters), input))));
}

// Takes a bare run id instead of a record, so there is no decoding step, but the sink and the
// result are the same as for executing a turn.
Result<CommandValue> retry_quarn_run_command(const CommandContext&, DecodedParameters& parameters) {
    return CommandValue(quarn_turn_result_json(TRY(quarn::retry_quarn_run(
        quarn_run_event_sink(parameters.shell(1)), quarn_context_of(parameters), quarn_text_argument(parameters, 2)))));
}

Result<CommandValue> resolve_quarn_tool_approval_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input =
        TRY(decode_quarn_input(context, parameters, quarn::decode_quarn_tool_approval_decision_input, "input", 2));
    // Answers a turn result and needs the event sink, just as executing a turn does, so a front
    // end can handle both answers alike.
    return CommandValue(quarn_turn_result_json(TRY(quarn::resolve_quarn_tool_approval(
        quarn_run_event_sink(parameters.shell(1)), quarn_context_of(parameters), input))));
}

// Needs no shell, so the run id is at parameter 1, unlike in the retry command, where it is at 2.
// The answer is the run, not a turn result.
Result<CommandValue> cancel_quarn_run_command(const CommandContext&, DecodedParameters& parameters) {
    return CommandValue(
        quarn_run_json(TRY(quarn::cancel_quarn_run(quarn_context_of(parameters), quarn_text_argument(parameters, 1)))));
}

Result<CommandValue> set_quarn_tool_permission_command(const CommandContext& context, DecodedParameters& parameters) {
    // A rejection still names the argument "input", the default key, although the decoded record
    // is called an update here.
    const auto update = TRY(decode_quarn_input(context, parameters, quarn::decode_quarn_tool_permission_update));
    return CommandValue(
        quarn_tool_permission_json(TRY(quarn::set_quarn_tool_permission(quarn_context_of(parameters), update))));
}

}  // namespace orvel
