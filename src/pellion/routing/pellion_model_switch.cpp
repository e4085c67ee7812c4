#include "pellion/routing/pellion_model_switch.h"

#include <future>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/text.h"
#include "pellion/jobs/pellion_job_scan.h"
#include "pellion/native/pellion_persona_memory.h"
#include "pellion/native/pellion_persona_prompt.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/routing/pellion_model_routing.h"
#include "pellion/turns/pellion_session_driver.h"
#include "pellion/turns/pellion_stream_journal.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_start.h"

namespace orvel {

using namespace std::chrono_literals;

namespace {

// The owned session whose switch to this target is still the one pending.
SessionRecord* pending_switch_session(PellionRuntime& runtime, std::string_view account_ref,
                                      std::string_view session_id, std::string_view target_model) {
    auto found = runtime.store.sessions.find(std::string(session_id));
    if (found == runtime.store.sessions.end()) return nullptr;
    auto& record = found->second;
    if (record.owner_account_ref != account_ref || record.session.pending_model_id != target_model) return nullptr;
    return &record;
}

// Puts the copy back and saves it, so no "switching" mark without a run stays in the file.
std::unexpected<std::string> restore_switch_copy(PellionRuntime& runtime, PellionStore copy, std::string error) {
    runtime.store = std::move(copy);
    (void)save_pellion_state(runtime.paths.state_file, runtime.store);
    return fail(std::move(error));
}

}  // namespace

std::string pellion_model_switch_event_text(std::string_view from_label, std::string_view to_label) {
    return "[ORVEL model switch event \u2014 not typed by the user] P.E.L.L.I.O.N. is switching from " +
           std::string(from_label) + " to " + std::string(to_label) +
           ". This is a silent activation turn. You are the same P.E.L.L.I.O.N. with the same relationship, "
           "commitments, memory, and canonical transcript. Reply with exactly one short, witty, in-character line "
           "acknowledging that " +
           std::string(to_label) +
           " is now seated. Use no tools, perform no status checks, do not introduce yourself, and do not explain the "
           "switching machinery.";
}

Result<std::optional<PellionModelSwitchRun>> prepare_pellion_model_switch(
    PellionRuntime& runtime, std::string_view account_ref, const std::optional<std::string>& session_id,
    std::string_view from_model, std::string_view target_model, PellionRuntimeKind kind,
    std::string_view event_text, const std::optional<std::string>& routing_note) {
    auto access = TRY(open_pellion_account_access(runtime));
    if (access.account_ref() != account_ref) return fail(std::string(pellion_authority_changed_text));
    if (!session_id) {
        const auto current = resolve_pellion_session_model(access.store().account_models, account_ref);
        if (current.active_model_id != from_model || current.pending_model_id)
            return fail(std::string(pellion_authority_changed_text));
        TRY(access.change([&](PellionStore& store) -> Status {
            store.account_models[std::string(account_ref)].active_model_id = std::string(target_model);
            return {};
        }));
        return std::optional<PellionModelSwitchRun>{};
    }
    auto* record = TRY(access.session(*session_id));
    if (record->session.model_id != from_model || record->session.pending_model_id)
        return fail(std::string(pellion_authority_changed_text));
    if (record->session.status != "resting" && record->session.status != "idle")
        return fail("Pellion session is no longer idle.");
    PellionModelSwitchRun run;
    run.account_ref = std::string(account_ref);
    run.session_id = *session_id;
    run.workspace = TRY(resolve_pellion_session_workspace(record->session));
    run.from_model = std::string(from_model);
    run.target_model = std::string(target_model);
    run.kind = kind;
    // The new seat hears the same persona, memory and conversation as any turn; the
    // switch event is its instruction and nothing is captured from it.
    PellionPersonaPromptInput persona;
    persona.conversation_key = *session_id;
    persona.runtime_name = pellion_runtime_kind_id(kind);
    persona.instruction = std::string(event_text);
    persona.earlier_transcript = collect_pellion_turn_assistant_text(record->events, {});
    persona.capture_allowed = false;
    persona.extra_note = routing_note;
    run.activation_prompt = build_pellion_persona_prompt(persona, pellion_memory_persona_sources(runtime.memory));

    auto copy = access.store();
    record->session.status = "switching";
    record->session.last_line = "Switching models";
    record->session.pending_model_id = std::string(target_model);
    if (auto saved = save_pellion_state(runtime.paths.state_file, access.store()); !saved) {
        access.store() = std::move(copy);
        return fail(saved.error());
    }
    auto generation = current_pellion_account_generation(runtime, account_ref);
    if (!generation) return restore_switch_copy(runtime, std::move(copy), generation.error());
    run.generation = *generation;
    run.cancel = new_pellion_cancel_token();
    run.launch_state = std::make_shared<PellionLaunchState>();
    if (auto inserted = insert_pellion_active_run(runtime, *session_id,
                                                  PellionActiveRun{run.account_ref, {}, run.cancel, run.launch_state});
        !inserted)
        return restore_switch_copy(runtime, std::move(copy), std::string(pellion_poisoned::active_run));
    return std::optional<PellionModelSwitchRun>{std::move(run)};
}

void roll_back_pellion_model_switch(PellionRuntime& runtime, std::string_view account_ref, std::uint64_t generation,
                                    std::string_view session_id, std::string_view from_model,
                                    std::string_view target_model, std::string_view error_text) {
    auto guard = runtime.state_lock.lock();
    if (!guard) return;
    if (!is_pellion_account_generation_current(runtime, account_ref, generation)) return;
    const auto redacted = redact_pellion_runtime_text(error_text, 400);
    if (auto* record = pending_switch_session(runtime, account_ref, session_id, target_model)) {
        const auto label = pellion_model_display_label(from_model);
        std::string message = "The switch did not take. I remain on " + label + ".";
        if (!redacted.empty()) {
            std::string_view reason = redacted;
            if (reason.starts_with("resource_pressure:")) reason.remove_prefix(18);
            message += " " + std::string(trim_unicode_whitespace(reason));
        }
        auto& session = record->session;
        session.status = "idle";
        session.last_line = message;
        session.pending_model_id.reset();
        (void)append_pellion_session_event(*record, nlohmann::json{{"kind", "assistant_text"},
                                                                   {"text", message},
                                                                   {"messageId", "switch-rollback-" + new_uuid_v4_hyphenated()},
                                                                   {"streaming", false}});
    }
    write_pellion_diagnostic("P.E.L.L.I.O.N. model switch rolled back: ", redacted);
    (void)save_pellion_state(runtime.paths.state_file, runtime.store);
}

void commit_pellion_model_switch(PellionRuntime& runtime, std::string_view account_ref, std::uint64_t generation,
                                 std::string_view session_id, std::string_view from_model,
                                 std::string_view target_model, PellionRuntimeKind kind, std::string_view reply) {
    auto guard = runtime.state_lock.lock();
    if (!guard) return;
    if (!is_pellion_account_generation_current(runtime, account_ref, generation)) return;
    auto* record = pending_switch_session(runtime, account_ref, session_id, target_model);
    if (!record) return;
    const auto text = redact_pellion_runtime_text(reply, 1000);
    const std::string runtime_id(pellion_runtime_kind_id(kind));
    record->native_sessions.erase(runtime_id);
    auto& session = record->session;
    session.runtime = runtime_id;
    session.model_id = std::string(target_model);
    session.pending_model_id.reset();
    session.status = "idle";
    session.last_line = text;
    (void)append_pellion_session_event(*record, nlohmann::json{{"kind", "model_switch"},
                                                                {"fromModelId", std::string(from_model)},
                                                                {"toModelId", std::string(target_model)},
                                                                {"reason", "Pellion re-seated"}});
    (void)append_pellion_session_event(*record, nlohmann::json{{"kind", "assistant_text"},
                                                               {"text", text},
                                                               {"messageId", "switch-" + new_uuid_v4_hyphenated()},
                                                               {"streaming", false}});
    (void)save_pellion_state(runtime.paths.state_file, runtime.store);
}

void run_pellion_model_switch(PellionRuntime& runtime, const PellionModelSwitchRun& run) {
    const auto& session_id = run.session_id;
    auto generation_current = [&] {
        return is_pellion_account_generation_current(runtime, run.account_ref, run.generation);
    };
    auto is_current = [&] { return !run.cancel->load() && generation_current(); };
    auto release = [&] { release_pellion_active_run(runtime, session_id, run.cancel); };
    auto roll_back = [&](std::string_view error) {
        roll_back_pellion_model_switch(runtime, run.account_ref, run.generation, session_id, run.from_model,
                                       run.target_model, error);
    };
    if (!is_current()) return release();
    if (auto consent = require_pellion_local_execution_consent(runtime); !consent) {
        roll_back(consent.error());
        return release();
    }
    auto command = build_pellion_turn_command(runtime, run.kind, run.target_model, run.workspace, session_id,
                                              run.activation_prompt, new_uuid_v4_hyphenated(), false);
    if (!command) {
        roll_back(command.error());
        return release();
    }
    auto& host = pellion_turn_host(runtime);
    PellionLaunchRequest request;
    request.command = std::move(*command);
    request.cancel = run.cancel;
    request.is_current = generation_current;
    request.reserve = [&] { return reserve_pellion_resource_headroom(runtime, host.measure_headroom, 0); };
    auto outcome = launch_pellion_runtime_process(request, *run.launch_state);
    if (std::holds_alternative<PellionLaunchCancelled>(outcome)) return release();
    if (auto* failed = std::get_if<PellionLaunchFailed>(&outcome)) {
        roll_back(failed->text);
        return release();
    }
    if (auto* uncertain = std::get_if<PellionLaunchUncertain>(&outcome))
        return write_pellion_diagnostic("P.E.L.L.I.O.N. retained a failed model-switch launch for retry: ",
                                        uncertain->text);
    auto launched = std::get<PellionLaunched>(std::move(outcome));
    auto owned = launched.owned;

    std::future<Status> writing;
    if (run.kind != PellionRuntimeKind::grok_cli) {
        writing = std::async(std::launch::async, [owned, fd = launched.stdin_fd, &prompt = run.activation_prompt] {
            auto written = write_pellion_instruction(fd, prompt);
            if (auto guard = owned->lock.lock(); guard && owned->child) owned->child->close_stdin();
            return written;
        });
    }
    spawn_pellion_background_job_watcher(runtime, run.account_ref, session_id);
    auto has_exited = [owned] {
        auto polled = poll_pellion_runtime_exit(*owned);
        return !polled || polled->has_value();
    };
    auto reading_errors = std::async(std::launch::async, [fd = launched.stderr_fd, has_exited] {
        return fd >= 0 ? read_pellion_bounded_stream(fd, has_exited) : std::string();
    });
    auto parser =
        new_pellion_runtime_event_parser(run.kind, session_id, pellion_workspace_local_root(run.workspace));
    PellionLineReader reader(launched.stdout_fd, has_exited);
    std::string line;
    bool stopped = false;
    while (reader.next(line)) {
        if (!is_current()) {
            stopped = true;
            break;
        }
        // The activation turn writes nothing to the transcript while it runs.
        (void)parse_pellion_runtime_output_line(parser, line);
    }
    if (stopped || !is_current()) {
        auto terminated = terminate_owned_pellion_runtime_process(*owned, 3s);
        if (writing.valid()) writing.wait();
        reading_errors.wait();
        if (terminated) release_pellion_active_run_unless_cancelled(runtime, session_id, run.cancel);
        return;
    }
    const std::string label(pellion_runtime_kind_label(run.kind));
    if (writing.valid()) {
        if (auto written = writing.get(); !written) {
            auto terminated = terminate_owned_pellion_runtime_process(*owned, 3s);
            reading_errors.wait();
            if (!terminated) return;
            release_pellion_active_run_unless_cancelled(runtime, session_id, run.cancel);
            roll_back("Could not hydrate " +
                      std::string(run.kind == PellionRuntimeKind::claude_code ? "Claude Code" : "Codex") + ": " +
                      written.error());
            return;
        }
    }
    auto exited = wait_pellion_runtime_exit(*owned);
    if (!exited) {
        reading_errors.wait();
        return write_pellion_diagnostic("P.E.L.L.I.O.N. retained a model-switch process with unknown exit state: ",
                                        exited.error());
    }
    const auto errors = reading_errors.get();
    release_pellion_active_run_unless_cancelled(runtime, session_id, run.cancel);
    if (!is_current()) return;
    {
        auto guard = runtime.state_lock.lock();
        if (!guard || !pending_switch_session(runtime, run.account_ref, session_id, run.target_model)) return;
    }
    if (*exited != 0) {
        const auto detail = redact_pellion_runtime_text(errors, 800);
        return roll_back(label + " activation exited with " + std::to_string(*exited) +
                         (trim_unicode_whitespace(detail).empty() ? std::string() : ": " + detail));
    }
    const auto reply = take_pellion_runtime_final_text(parser);
    if (!reply || trim_unicode_whitespace(*reply).empty())
        return roll_back("The target runtime did not acknowledge the handoff.");
    commit_pellion_model_switch(runtime, run.account_ref, run.generation, session_id, run.from_model, run.target_model,
                                run.kind, *reply);
}

Status set_pellion_model(PellionRuntime& runtime, std::string_view model_id,
                         const std::optional<std::string>& session_id) {
    auto& host = pellion_turn_host(runtime);
    const auto resources = check_pellion_resource_headroom(runtime, host.measure_headroom, 0);
    if (resources.kind == PellionAssessmentKind::denial) return fail("resource_pressure:" + resources.text);
    const auto kind = pellion_runtime_kind_for_model(model_id);
    if (kind == PellionRuntimeKind::hermes) return fail("Pellion model is not supported.");

    std::string account, current;
    bool delegate_enabled = true;
    {
        auto access = TRY(open_pellion_account_access(runtime));
        account = access.account_ref();
        if (session_id) {
            auto* record = TRY(access.session(*session_id));
            if (record->session.pending_model_id) return fail("Pellion is already switching models in this thread.");
            current = record->session.model_id;
        } else {
            current = resolve_pellion_session_model(access.store().account_models, account).active_model_id;
        }
        if (current == model_id) return {};
        if (session_id) {
            const auto& status = TRY(access.session(*session_id))->session.status;
            if (status != "resting" && status != "idle")
                return fail("Pellion will switch models after the current turn is complete.");
        }
        delegate_enabled = is_pellion_delegate_enabled(access.store(), account);
    }
    if (session_id) {
        PellionSessionWorkspace workspace;
        {
            auto access = TRY(open_pellion_account_access(runtime));
            workspace = TRY(resolve_pellion_session_workspace(TRY(access.session(*session_id))->session));
        }
        if (!workspace.source_host) TRY(resolve_pellion_local_project_path(workspace.project_path));
        else if (workspace.local_path) TRY(resolve_pellion_local_project_path(workspace.local_path->string()));
    }
    if (!is_known_pellion_runtime_ready(runtime, kind))
        return fail(std::string(pellion_runtime_kind_label(kind)) + " is offline or not ready on this computer.");
    const auto note = build_pellion_routing_context(runtime, delegate_enabled, model_id);
    const auto event = pellion_model_switch_event_text(pellion_model_display_label(current),
                                                       pellion_model_display_label(model_id));
    auto prepared = prepare_pellion_model_switch(runtime, account, session_id, current, model_id, kind, event, note);
    if (!prepared) return fail(normalize_pellion_authority_error(prepared.error()));
    if (!*prepared) return {};
    auto shared = runtime.weak_from_this().lock();
    auto run = std::make_shared<PellionModelSwitchRun>(std::move(**prepared));
    Status started = fail("the Pellion host is not shared");
    if (shared) started = start_pellion_turn_thread(runtime, [shared, run] { run_pellion_model_switch(*shared, *run); });
    if (!started) {
        // No thread would ever end the switch: roll it back now, and say so.
        auto error = "Pellion could not start the model switch: " + started.error();
        roll_back_pellion_model_switch(runtime, run->account_ref, run->generation, run->session_id, run->from_model,
                                       run->target_model, error);
        release_pellion_active_run(runtime, run->session_id, run->cancel);
        return fail(std::move(error));
    }
    return {};
}

}  // namespace orvel
