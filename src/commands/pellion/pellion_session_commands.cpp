/*
 * Runs the Pellion session, attachment, project, skill and connect commands directly in the
 * command body, so the reply is ready when the body returns and plain references to the runtime
 * and shell are enough. Each body reads its arguments by position, makes its calls, and turns the
 * result into a JSON value or finished JSON text. The runtime's position varies: it is second in
 * rename, after the shell, and absent where a command needs none. TRY passes an error on at once,
 * so the steps after it run on success alone.
 */
#include "commands/pellion/pellion_session_commands.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "pellion/pellion_connect.h"
#include "platform/shell/command_shell.h"

#include "pellion/attachments/pellion_attachments.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_runtime.h"
#include "pellion/sessions/pellion_native_skills.h"
#include "pellion/sessions/pellion_project_discovery.h"
#include "pellion/sessions/pellion_sessions.h"
#include "pellion/turns/pellion_session_window.h"
#include "pellion/turns/pellion_turn_host.h"

namespace orvel {

namespace {

// Keeps null apart from empty: null gives nullopt, while an empty text comes back as a present,
// empty value. A value of another kind throws.
std::optional<std::string> session_command_optional_text(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

// Create, rename and archive end here, so they answer in the same form; an error text is passed on
// unchanged.
Result<CommandValue> session_command_value(Result<CodingSession> session) {
    if (!session) return fail(std::move(session).error());
    return CommandValue(CodingSession_to_json_value(*session));
}

}  // namespace

Result<CommandValue> pellion_attachment_preview_command(const CommandContext&, DecodedParameters& parameters) {
    auto preview = TRY(read_pellion_attachment_preview(parameters.value(0).get<std::string>()));
    // A failed read has already returned through TRY; a missing preview is a success and answers
    // with an empty value.
    if (!preview) return CommandValue();
    return CommandValue(nlohmann::json(*preview));
}

Result<CommandValue> pellion_connect_runtime_command(const CommandContext&, DecodedParameters& parameters) {
    auto& runtime = parameters.state<PellionRuntime>(0);
    auto& events = parameters.shell(1).events();
    PellionConnectHooks hooks;
    // The hook refers to the runtime and does not own it. That is enough for calls made while
    // pellion_connect_runtime runs below; a hook kept for later would need ownership.
    hooks.forget_status = [&runtime](PellionRuntimeKind kind) { forget_pellion_runtime_status(runtime, kind); };
    hooks.emit_availability = [&events] {
        // Read when the hook is called and not when it is made. The count is in milliseconds since
        // the Unix epoch, so one second after it gives 1000.
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // The doubled braces make an object with one key: a count of 1000 gives {"at":1000}.
        events.emit("pellion://execution-availability", nlohmann::json{{"at", at.count()}}.dump());
    };
    TRY(pellion_connect_runtime(parameters.value(2).get<std::string>(), hooks));
    return CommandValue();
}

Result<CommandValue> pellion_create_session_command(const CommandContext&, DecodedParameters& parameters) {
    PellionSessionRequest request;
    request.project_path = parameters.value(1).get<std::string>();
    // Host, local path and title may each be null. They then stay unset, and no default is filled
    // in before create_pellion_session sees them.
    request.source_host = session_command_optional_text(parameters.value(2));
    request.local_path = session_command_optional_text(parameters.value(3));
    request.title = session_command_optional_text(parameters.value(4));
    return session_command_value(create_pellion_session(parameters.state<PellionRuntime>(0), request));
}

Result<CommandValue> pellion_delete_session_command(const CommandContext&, DecodedParameters& parameters) {
    TRY(delete_pellion_session(parameters.state<PellionRuntime>(0), parameters.value(1).get<std::string>()));
    return CommandValue();
}

Result<CommandValue> pellion_discover_projects_command(const CommandContext&, DecodedParameters& parameters) {
    // The argument sits at position 0, as this command takes no runtime.
    auto discovery = TRY(discover_pellion_projects(parameters.value(0).get<std::string>()));
    return CommandValue::json_text(write_pellion_project_discovery(discovery));
}

Result<CommandValue> pellion_native_skills_command(const CommandContext&, DecodedParameters& parameters) {
    auto skills = TRY(list_pellion_native_skills(parameters.state<PellionRuntime>(0)));
    std::string text = "[";
    // Each skill is JSON text already, so the array is joined by hand. A length above 1 means that
    // something follows the bracket and a comma is due; with no skills the reply is [].
    for (const auto& skill : skills) text += (text.size() > 1 ? "," : "") + write_pellion_native_skill(skill);
    return CommandValue::json_text(text + "]");
}

Result<CommandValue> pellion_prepare_attachments_command(const CommandContext&, DecodedParameters& parameters) {
    auto paths = parameters.value(0).get<std::vector<std::string>>();
    // The paths first become provisional attachments, which are then prepared as a batch. An error
    // fails the command, so the reply never holds a partial list.
    auto prepared = TRY(prepare_pellion_attachments(provisional_pellion_attachments(paths)));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& attachment : prepared) list.push_back(PellionAttachment_to_json_value(attachment));
    return CommandValue(std::move(list));
}

Result<CommandValue> pellion_rename_session_command(const CommandContext&, DecodedParameters& parameters) {
    // The rename comes before the window is touched: if it fails, TRY returns and the window keeps
    // its title.
    auto renamed = TRY(rename_pellion_session(parameters.state<PellionRuntime>(1),
                                              parameters.value(2).get<std::string>(),
                                              parameters.value(3).get<std::string>()));
    // An open window of the session follows the name, also when it did not change;
    // the rename stands whether or not the window takes it.
    (void)parameters.shell(0).retitle_page_window(pellion_session_window_label(renamed.id),
                                                  pellion_session_window_title(renamed.title));
    // Moved as the last step, because the window call above still reads the id and the title.
    return session_command_value(std::move(renamed));
}

Result<CommandValue> pellion_set_delegate_enabled_command(const CommandContext&, DecodedParameters& parameters) {
    auto state = TRY(set_pellion_delegate_enabled(parameters.state<PellionRuntime>(0), parameters.value(1).get<bool>()));
    return CommandValue::json_text(write_pellion_delegate_state(state));
}

Result<CommandValue> pellion_set_session_archived_command(const CommandContext&, DecodedParameters& parameters) {
    // One command serves both directions: the flag gives the state the session is to have.
    return session_command_value(set_pellion_session_archived(parameters.state<PellionRuntime>(0),
                                                              parameters.value(1).get<std::string>(),
                                                              parameters.value(2).get<bool>()));
}

Result<CommandValue> pellion_stage_attachment_chunk_command(const CommandContext&, DecodedParameters& parameters) {
    PellionAttachmentChunk chunk;
    chunk.upload_id = parameters.value(1).get<std::string>();
    chunk.name = parameters.value(2).get<std::string>();
    chunk.media_type = session_command_optional_text(parameters.value(3));
    // Read as 64 bits, so an offset beyond 4 GiB is not cut short.
    chunk.offset = parameters.value(4).get<std::uint64_t>();
    // Needs a binary json value and throws on other kinds, a text or an array of numbers included.
    // The bytes are copied into the chunk, as this reference points into the parameters.
    const auto& bytes = parameters.value(5).get_binary();
    chunk.bytes.assign(bytes.begin(), bytes.end());
    chunk.done = parameters.value(6).get<bool>();
    // Staging gets the path of the state file and not the runtime itself.
    auto staged = TRY(stage_pellion_attachment_chunk(parameters.state<PellionRuntime>(0).paths.state_file, chunk));
    // A call can succeed without yielding an attachment; the reply is then an empty value and not
    // an error.
    if (!staged) return CommandValue();
    return CommandValue(PellionAttachment_to_json_value(*staged));
}

Result<CommandValue> pellion_system_headroom_command(const CommandContext&, DecodedParameters& parameters) {
    auto& runtime = parameters.state<PellionRuntime>(0);
    // The measuring function is the one held by the turn host, passed in so that this call and the
    // host share it.
    return CommandValue(pellion_system_headroom(runtime, pellion_turn_host(runtime).measure_headroom));
}

Result<CommandValue> pellion_update_native_skill_command(const CommandContext&, DecodedParameters& parameters) {
    // The three texts go on in argument order, untrimmed. They have the same type, so swapping two
    // of them would still compile.
    auto skill = TRY(update_pellion_native_skill(parameters.state<PellionRuntime>(0),
                                                 parameters.value(1).get<std::string>(),
                                                 parameters.value(2).get<std::string>(),
                                                 parameters.value(3).get<std::string>()));
    return CommandValue::json_text(write_pellion_native_skill(skill));
}

}  // namespace orvel
