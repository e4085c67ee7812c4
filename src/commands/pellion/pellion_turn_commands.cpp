/*
 * Carries the turn commands from decoded parameters to the Pellion runtime and encodes what comes
 * back. The two commands that start a turn first connect the runtime's events to the issuing
 * shell, then read the attachments, then hand over the text. Opening a window resolves the session
 * through account access before it touches the shell. A failure at any of these steps ends the
 * command with that error, and later steps do not run. Parameters are read by position, so the
 * indexes here must match the lists in the header.
 */
#include "commands/pellion/pellion_turn_commands.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "pellion/pellion_runtime.h"
#include "pellion/turns/pellion_session_window.h"
#include "pellion/turns/pellion_submission_gate.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_stops.h"
#include "platform/shell/command_shell.h"

namespace orvel {

namespace {

// A null argument means no attachments and gives an empty list; anything else goes to the list
// reader, whose error is passed on.
Result<std::vector<PellionAttachment>> pellion_command_attachments(const nlohmann::json& value) {
    if (value.is_null()) return std::vector<PellionAttachment>{};
    return read_pellion_attachment_list_value(value);
}

// Turn events reach the web views of the shell the command came through.
void connect_pellion_events(PellionRuntime& runtime, CommandShell& app) {
    // The emitter holds a reference to the shell's events, so these must outlive its use by the
    // runtime. The payload arrives as a view and is copied into a string for the emit. Success is
    // reported whatever happens to the event.
    set_pellion_event_emitter(runtime, [&events = app.events()](std::string_view name, std::string_view payload) -> Status {
        events.emit(name, std::string(payload));
        return {};
    });
}

Result<CommandValue> pellion_submit_result_value(Result<PellionSubmitResult> result) {
    if (!result) return fail(std::move(result).error());
    return CommandValue::json_text(PellionSubmitResult_to_json_text(*result));
}

}  // namespace

Result<CommandValue> pellion_submit_turn_command(const CommandContext&, DecodedParameters& parameters) {
    auto& runtime = parameters.state<PellionRuntime>(1);
    // Connected before the submit, so events raised while the turn starts already have a way out.
    connect_pellion_events(runtime, parameters.shell(0));
    PellionSubmission submission;
    submission.session_id = parameters.value(2).get<std::string>();
    submission.text = parameters.value(3).get<std::string>();
    // An unreadable list ends the command here, before anything is submitted.
    submission.attachments = TRY(pellion_command_attachments(parameters.value(4)));
    submission.disposition = parameters.value(5).get<std::string>();
    submission.request_id = parameters.value(6).get<std::string>();
    return pellion_submit_result_value(submit_pellion_turn(runtime, std::move(submission)));
}

Result<CommandValue> pellion_send_turn_command(const CommandContext&, DecodedParameters& parameters) {
    auto& runtime = parameters.state<PellionRuntime>(1);
    connect_pellion_events(runtime, parameters.shell(0));
    auto attachments = TRY(pellion_command_attachments(parameters.value(4)));
    // The front end follows the turn through the queries; the receipt is not passed on.
    TRY(send_pellion_turn(runtime, parameters.value(2).get<std::string>(), parameters.value(3).get<std::string>(),
                          std::move(attachments)));
    return CommandValue();
}

Result<CommandValue> pellion_interrupt_command(const CommandContext&, DecodedParameters& parameters) {
    TRY(interrupt_pellion_session(parameters.state<PellionRuntime>(0), parameters.value(1).get<std::string>(),
                                  pellion_stop_summary_user));
    return CommandValue();
}

Result<CommandValue> pellion_open_session_window_command(const CommandContext&, DecodedParameters& parameters) {
    // Trimmed first, so an id made only of spaces counts as empty and is refused.
    std::string session_id(trim_unicode_whitespace(parameters.value(2).get<std::string>()));
    if (session_id.empty()) return fail("Choose a P.E.L.L.I.O.N. thread before opening a new window.");
    std::string title;
    {
        // The inner scope ends the account access before any window work; the id and title are
        // copied out because they are needed after it.
        auto access = TRY(open_pellion_account_access(parameters.state<PellionRuntime>(1)));
        const auto& found = TRY(access.session(session_id))->session;
        // From here on the id stored with the session replaces the one passed in, so label, page
        // and answer all agree.
        session_id = found.id;
        title = found.title;
    }
    auto label = pellion_session_window_label(session_id);
    // Applies only to a newly opened window; one that exists already is presented without it.
    constexpr platform::WindowGeometry kThreadWindow{.width = 1280, .height = 850, .min_width = 760, .min_height = 620};
    auto& shell = parameters.shell(0);
    std::string action = "focused";
    if (shell.has_page_window(label)) {
        using Step = CommandShell::PageWindowStep;
        // The order matters: a hidden or minimised window has to be visible before focus is of
        // use. The first step that fails ends the command with its own message.
        constexpr std::pair<Step, std::string_view> kSteps[] = {
            {Step::show, "Unable to show the P.E.L.L.I.O.N. thread window: "},
            {Step::restore, "Unable to restore the P.E.L.L.I.O.N. thread window: "},
            {Step::focus, "Unable to focus the P.E.L.L.I.O.N. thread window: "},
        };
        for (auto [step, failure] : kSteps)
            if (auto done = shell.present_page_window(label, step); !done) return fail(std::string(failure) + done.error());
    } else {
        auto opened = shell.open_page_window(label, pellion_session_window_page(session_id),
                                             pellion_session_window_title(title), kThreadWindow);
        if (!opened) return fail("Unable to open the P.E.L.L.I.O.N. thread window: " + opened.error());
        action = "opened";
    }
    return CommandValue(
        nlohmann::ordered_json{{"action", action}, {"label", label}, {"ok", true}, {"sessionId", session_id}});
}

}  // namespace orvel
