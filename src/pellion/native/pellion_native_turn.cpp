/*
 * Runs one turn of a conversation through either the connected provider or a local runtime CLI,
 * and reports its progress as events. run_pellion_native_turn fills in the ids, emits "started"
 * and picks the route; both routes build their prompt from the latest user message and the
 * transcript before it. The provider route emits its own outcome events, while the CLI route
 * returns a status that the entry point turns into "finished", "cut_off" or "error". A stop from
 * another call is a key in the turn host's stop_requests, guarded by stops_mutex, which the
 * running turn polls and removes when it ends.
 */
#include "pellion/native/pellion_native_turn.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <future>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/text.h"
#include "pellion/pellion_file_bytes.h"
#include "pellion/pellion_owned_process.h"
#include "pellion/pellion_remote_hosts.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_event_parser.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_status_cache.h"
#include "pellion/routing/pellion_model_routing.h"
#include "pellion/turns/pellion_session_driver.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_start.h"
#include "quarn/provider/provider_chat_client.h"

namespace orvel {

namespace {

// Marks an error whose text is meant for the user: describe_pellion_native_turn_failure strips the
// prefix and shows the rest, while an unmarked error, resource pressure aside, becomes a fixed
// sentence.
constexpr std::string_view native_user_error = "native_runtime_user_error:";
constexpr std::string_view native_resource_prefix = "resource_pressure:";
// Linux refuses a single argument above 128 KiB.
constexpr std::size_t native_max_argument_bytes = 131072;
constexpr std::size_t native_max_response_bytes = 64u << 20;

// Searched for in a lower-cased error, so an entry with a capital would never match. The size must
// equal the number of entries: a slot left over would be an empty string, which is found in every
// text and would turn any OAuth failure into the reconnect advice.
constexpr std::array<std::string_view, 12> native_oauth_markers = {
    "http 401",         "http 403",
    "unauthorized",     "forbidden",
    "expired",          "cannot be refreshed",
    "no access token",  "token payload",
    "credential is empty", "load quarn provider credential",
    "saved oauth token payload is not available", "unlock encrypted oauth storage"};

struct NativeAccountView {
    std::string account_ref;
    bool delegate_enabled = true;
    std::string model_id;
};

Result<NativeAccountView> native_account_view(PellionRuntime& runtime) {
    auto access = TRY(open_pellion_account_access(runtime));
    NativeAccountView view;
    view.account_ref = access.account_ref();
    const auto& skills = access.store().account_skills;
    const auto found = skills.find(view.account_ref);
    // An account with no skills entry counts as having delegation on.
    view.delegate_enabled = found == skills.end() || found->second.delegate_enabled;
    view.model_id = resolve_pellion_session_model(access.store().account_models, view.account_ref).active_model_id;
    return view;
}

std::optional<PellionRuntimeKind> native_runtime_kind(std::string_view id) {
    if (id == "codex") return PellionRuntimeKind::codex;
    if (id == "hermes") return PellionRuntimeKind::hermes;
    if (id == "grok-cli") return PellionRuntimeKind::grok_cli;
    if (id == "claude-code") return PellionRuntimeKind::claude_code;
    return std::nullopt;
}

// An empty string means the runtime is ready; run_pellion_native_cli_turn tests for exactly that.
std::string native_readiness_error(PellionRuntimeKind kind, const PellionRuntimeReadiness& readiness) {
    return describe_pellion_runtime_readiness_error(kind, readiness.installed, readiness.signed_in, readiness.answered);
}

// The provider clients' status errors: "{label} returned {status}: …" or "{label} returned HTTP {status}: …".
bool names_provider_status(std::string_view error) {
    // Tries each occurrence, since a label or an earlier clause may contain the word too. For "X
    // returned HTTP 503: busy", skipping the 10 characters of the separator and then "HTTP "
    // leaves "503: busy", which passes; "returned 4 items" fails because no second digit follows.
    for (auto at = error.find(" returned "); at != std::string_view::npos; at = error.find(" returned ", at + 1)) {
        auto rest = error.substr(at + 10);
        if (rest.starts_with("HTTP ")) rest.remove_prefix(5);
        // Four characters are needed before rest[3] is read. The space or colon after the third
        // digit keeps a longer number such as 2024 from reading as a status.
        if (rest.size() >= 4 && rest[0] >= '1' && rest[0] <= '5' && std::isdigit(static_cast<unsigned char>(rest[1])) &&
            std::isdigit(static_cast<unsigned char>(rest[2])) && (rest[3] == ' ' || rest[3] == ':'))
            return true;
    }
    return false;
}

void native_emit(PellionRuntime& runtime, const PellionNativeTurnRequest& request, std::string_view type,
                 std::optional<std::string> delta = std::nullopt, std::optional<std::string> message = std::nullopt) {
    emit_pellion_turn_conversation_event(runtime, request.account_ref, request.conversation_id, request.turn_id, type,
                                         delta, message);
}

// A stop is addressed by all three ids, so it does not reach another conversation or a turn with
// another id. stop_pellion_native_turn must build its key in this same order.
std::tuple<std::string, std::string, std::string> native_stop_key(const PellionNativeTurnRequest& request) {
    return {request.account_ref, request.conversation_id, request.turn_id};
}

bool native_stop_requested(PellionRuntime& runtime, const PellionNativeTurnRequest& request) {
    auto& host = pellion_turn_host(runtime);
    std::lock_guard lock(host.stops_mutex);
    return host.stop_requests.contains(native_stop_key(request));
}

// Runs the turn on the connected provider. A failure is sent as an error event and returned with
// the same text; an answer cut short counts as success, because the user keeps the part that
// arrived.
Status native_provider_route(PellionRuntime& runtime, const PellionNativeTurnRequest& request,
                             const PellionNativeProviderResolver& resolver, const PellionPersonaSources& sources) {
    // Empty until the provider is resolved, so a failure before that is described without the
    // OAuth wording.
    std::optional<std::string> auth_kind;
    auto fail_turn = [&](std::string_view error) -> Status {
        auto message = describe_pellion_provider_failure(error, auth_kind);
        native_emit(runtime, request, "error", std::nullopt, message);
        return fail(std::move(message));
    };
    if (!resolver) return fail_turn(pellion_no_provider_text);
    auto provider = resolver(request.model_id);
    if (!provider) return fail_turn(provider.error());
    if (provider->declined) {
        native_emit(runtime, request, "error", std::nullopt, *provider->declined);
        return fail(*provider->declined);
    }
    auth_kind = provider->auth_kind;
    if (provider->refusal) return fail_turn(*provider->refusal);
    if (!provider->complete) return fail_turn(pellion_no_provider_text);
    auto prompt = build_pellion_native_turn_prompt(runtime, request.conversation_id, "provider", request.messages,
                                                   sources);
    if (!prompt) return fail_turn(prompt.error());
    bool streamed_any = false;
    // Handed to the provider call as its cancel check. It holds references to the runtime and the
    // request, so it must not be kept beyond the turn.
    const auto stopping = [&] { return runtime.stopping.load() || native_stop_requested(runtime, request); };
    auto reply = provider->complete(pellion_native_system_prompt, *prompt, [&](std::string_view piece) {
        if (piece.empty()) return;
        streamed_any = true;
        native_emit(runtime, request, "delta", std::string(piece));
    }, stopping);
    // The app closing ends the call, not the turn: no error (event or refusal) replaces what the
    // page has shown, which keeps it as a reply interrupted when the app closed.
    if (!reply && runtime.stopping.load()) return {};
    // The user's stop keeps what came, marked as cut off.
    if (!reply && native_stop_requested(runtime, request)) {
        native_emit(runtime, request, "cut_off", std::nullopt, std::string(pellion_stopped_text));
        return {};
    }
    if (!reply) return fail_turn(reply.error());
    // A replacement sends the full text over what was shown, a reply that never streamed goes out
    // as one delta, and a streamed one needs nothing more because its pieces are already out.
    if (reply->replaces_shown) native_emit(runtime, request, "replaced", reply->text);
    else if (!streamed_any && !reply->text.empty()) native_emit(runtime, request, "delta", reply->text);
    // Checked after the text is sent, so a reply of blanks alone still ends in an error event
    // rather than "finished".
    if (trim_unicode_whitespace(reply->text).empty()) return fail_turn("The configured provider returned an empty reply.");
    if (reply->ended_for_length || reply->cut_off) {
        native_emit(runtime, request, "cut_off", std::nullopt,
                    reply->ended_for_length ? std::optional<std::string>(pellion_length_cut_off_text) : std::nullopt);
        return {};
    }
    native_emit(runtime, request, "finished");
    return {};
}

}  // namespace

// Turns a provider error into the sentence the user sees. The OAuth test must precede the status
// test: for "X returned 401: token expired", an OAuth connection gets the reconnect advice, while
// an API key falls through to the text that says the provider answered with an error and quotes it
// redacted.
std::string describe_pellion_provider_failure(std::string_view error, const std::optional<std::string>& auth_kind) {
    if (error.size() >= native_resource_prefix.size() && error.starts_with(native_resource_prefix))
        return "Queued for resources \u2014 " + std::string(trim_unicode_whitespace(error.substr(native_resource_prefix.size())));
    if (error == pellion_no_provider_text) return std::string(pellion_no_provider_text);
    if (auth_kind && *auth_kind == "oauth") {
        const auto lowered = lower_ascii(error);
        for (auto marker : native_oauth_markers)
            if (lowered.find(marker) != std::string::npos)
                return "Pellion's connected provider OAuth session is no longer usable. Reconnect it in Settings and "
                       "try again. No API-key fallback was attempted.";
        if (error.find("audience returned") != std::string_view::npos)
            return "Pellion reached the connected provider OAuth session, but the provider rejected this turn: " +
                   redact_pellion_runtime_text(error, 20000);
    }
    // A provider that answered with an error status was reached: saying otherwise sends the user
    // to check a connection that works.
    if (names_provider_status(error))
        return "Pellion reached the configured AI provider, but it answered this turn with an error: " +
               redact_pellion_runtime_text(error, 20000);
    // An answer that began and ended early, or a second asking left unanswered: the provider was
    // reached, and the text says what became of the answer.
    switch (quarn::classify_provider_call_failure(error)) {
        case quarn::ProviderCallFailure::ended_early:
            return "Pellion reached the configured AI provider, but its answer ended before it was whole: " +
                   redact_pellion_runtime_text(error, 20000);
        case quarn::ProviderCallFailure::went_silent:
            return "Pellion reached the configured AI provider, but it sent no answer: " +
                   redact_pellion_runtime_text(error, 20000);
        // A failure of another class gets the general text below, which leaves the raw error out.
        default: break;
    }
    return "Pellion could not reach the configured AI provider. Check Settings and try again.";
}

// Builds the user's text for a failed CLI turn. For codex and "Selected runtime returned an empty
// response." it says the runtime returned no result, names "codex login status" and advises one
// retry; the raw error is not quoted in that sentence.
std::string describe_pellion_native_turn_failure(std::string_view runtime_id, std::string_view error) {
    if (error.size() > 25 && error.starts_with(native_user_error))
        return std::string(trim_unicode_whitespace(error.substr(native_user_error.size())));
    if (error.size() >= native_resource_prefix.size() && error.starts_with(native_resource_prefix))
        return describe_pellion_provider_failure(error, std::nullopt);
    // Defaults for an unknown id; Claude Code also keeps this verify command, as the chain below
    // has no branch for it.
    std::string label = "selected";
    std::string verify = "claude auth status";
    if (auto kind = native_runtime_kind(runtime_id)) {
        label = pellion_runtime_kind_label(*kind);
        if (*kind == PellionRuntimeKind::codex) verify = "codex login status";
        else if (*kind == PellionRuntimeKind::hermes) verify = "hermes auth list";
        else if (*kind == PellionRuntimeKind::grok_cli) verify = "grok models";
    }
    std::string happened = "could not start or finish the task";
    std::string advice = "verify the runtime CLI and retry";
    // These phrases are matched against the texts run_pellion_native_cli_turn returns, so
    // rewording an error there changes the advice given here.
    if (error.find("empty response") != std::string_view::npos) {
        happened = "returned no result";
        advice = "retry once, then verify the runtime connection";
    } else if (error.find("exited before") != std::string_view::npos) {
        happened = "exited before returning a result";
        advice = "verify the runtime sign-in and retry";
    }
    return "Pellion's " + label + " runtime " + happened + ". Run `" + verify + "`, " + advice + ".";
}

// A user message "hi" and an answer "yo" become "user: hi", a blank line, then "assistant: yo".
// Other roles are dropped, and a list with neither of the two gives an empty string.
std::string format_user_assistant_messages(const std::vector<PellionNativeMessage>& messages) {
    std::string text;
    for (const auto& message : messages) {
        if (message.role != "user" && message.role != "assistant") continue;
        if (!text.empty()) text += "\n\n";
        text += message.role + ": " + std::string(trim_unicode_whitespace(message.content));
    }
    return text;
}

// Walks back from the end to the latest user message that is not blank. Of user a, assistant b,
// user c, assistant d it picks c, with a and b as the earlier transcript; d comes after the
// instruction and is dropped.
Result<PellionNativeInstruction> pick_pellion_native_instruction(const std::vector<PellionNativeMessage>& messages) {
    for (std::size_t i = messages.size(); i-- > 0;) {
        const auto& message = messages[i];
        const auto content = trim_unicode_whitespace(message.content);
        if (message.role != "user" || content.empty()) continue;
        std::vector<PellionNativeMessage> before(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(i));
        return PellionNativeInstruction{std::string(content), format_user_assistant_messages(before)};
    }
    return fail("Pellion needs a message to answer.");
}

namespace {

struct NativePrompt {
    std::string account_ref;
    std::string text;
};

// The routing note is built between two openings of the account access, and comparing the refs
// catches a switch in that gap. Without it, one account's model and delegate setting could end up
// in a prompt made for another.
Result<NativePrompt> build_native_prompt_for_account(PellionRuntime& runtime, std::string_view conversation_key,
                                                     std::string_view runtime_name,
                                                     const std::vector<PellionNativeMessage>& messages,
                                                     const PellionPersonaSources& sources) {
    auto picked = TRY(pick_pellion_native_instruction(messages));
    auto first = TRY(native_account_view(runtime));
    auto note = build_pellion_routing_context(runtime, first.delegate_enabled, first.model_id);
    // The account must still be the same one when the prompt is built.
    auto second = TRY(open_pellion_account_access(runtime));
    if (second.account_ref() != first.account_ref) return fail(std::string(pellion_authority_changed_text));
    PellionPersonaPromptInput input;
    input.conversation_key = conversation_key;
    input.runtime_name = runtime_name;
    input.instruction = std::move(picked.instruction);
    input.earlier_transcript = std::move(picked.earlier);
    input.capture_allowed = true;
    input.extra_note = std::move(note);
    return NativePrompt{first.account_ref, build_pellion_persona_prompt(input, sources)};
}

}  // namespace

Result<std::string> build_pellion_native_turn_prompt(PellionRuntime& runtime, std::string_view conversation_key,
                                                     std::string_view runtime_name,
                                                     const std::vector<PellionNativeMessage>& messages,
                                                     const PellionPersonaSources& sources) {
    return TRY(build_native_prompt_for_account(runtime, conversation_key, runtime_name, messages, sources)).text;
}

// Turns successive full texts into pieces. After "Hel", the text "Hello" gives "lo", the same text
// again gives nothing, and "Bye", which does not continue it, is given whole. The latest full text
// is kept, so accumulated also serves the CLI turn's check for an empty answer.
std::optional<std::string> PellionNativeDeltas::next(std::string_view full_text) {
    std::string delta = full_text.starts_with(accumulated) ? std::string(full_text.substr(accumulated.size()))
                                                           : std::string(full_text);
    accumulated = full_text;
    if (delta.empty()) return std::nullopt;
    return delta;
}

// Runs the turn in a local CLI. It emits deltas but no closing event; the caller derives that from
// the status. Claude Code and Codex get the prompt on stdin and their output is parsed line by
// line, while Grok CLI and Hermes get it as a file task and their output is read whole.
Status run_pellion_native_cli_turn(PellionRuntime& runtime, const PellionNativeTurnRequest& request,
                                   const PellionPersonaSources& sources) {
    auto kind = native_runtime_kind(request.runtime_choice);
    if (!kind)
        return fail(std::string(native_user_error) +
                    "Pellion does not recognize the selected runtime. Choose Provider, Codex, Claude Code, Grok CLI, "
                    "or Hermes.");
    // Claude Code and Codex use the cached status; the other two are probed anew for this turn.
    const auto readiness = *kind == PellionRuntimeKind::claude_code || *kind == PellionRuntimeKind::codex
                               ? get_pellion_runtime_status_cached(runtime, *kind)
                               : probe_pellion_runtime_readiness(*kind);
    if (auto error = native_readiness_error(*kind, readiness); !error.empty()) return fail(error);
    // The conversation id names the turn's job folder: one safe component only.
    TRY(check_pellion_path_component(request.conversation_id));
    // The account the prompt was built for is the one the process runs for.
    auto prompt = TRY(build_native_prompt_for_account(runtime, request.conversation_id, request.runtime_choice,
                                                      request.messages, sources));
    const auto account = prompt.account_ref;
    // is_current compares against this value for the rest of the turn, so a later change of
    // generation ends the run.
    const auto generation = TRY(current_pellion_account_generation(runtime, account));

    PellionCliCommand command;
    const bool streams = *kind == PellionRuntimeKind::claude_code || *kind == PellionRuntimeKind::codex;
    // The chosen model, when one is given, must be one of the table's for this runtime;
    // none given: the runtime's default.
    std::string model(*kind == PellionRuntimeKind::codex ? "gpt-5.6-sol" : "claude-fable-5");
    // A blank id counts as none. A model of another runtime, for example a Claude one sent with
    // codex, is refused here before the job folder or a process is made.
    if (streams && request.model_id && !trim_unicode_whitespace(*request.model_id).empty()) {
        model = std::string(trim_unicode_whitespace(*request.model_id));
        if (pellion_runtime_kind_for_model(model) != *kind)
            return fail(std::string(native_user_error) + "Pellion model is not supported.");
    }
    if (streams) {
        auto job_dir = TRY(create_pellion_background_job_dirs(runtime.paths.runtime_folder.string(),
                                                              request.conversation_id));
        command = TRY(build_pellion_runtime_command(*kind, model, runtime.workspace_root, request.conversation_id,
                                                    job_dir));
    } else {
        auto binary = locate_pellion_grok_hermes_binary(*kind);
        if (!binary) return fail(native_readiness_error(*kind, readiness));
        if (prompt.text.size() > native_max_argument_bytes)
            return fail(std::string(native_user_error) +
                        "This conversation is too long for the selected runtime. Start a new conversation or choose "
                        "another runtime.");
        // The task waits in its file for as long as the command is held, to the run's end.
        command = TRY(build_pellion_file_task_command(*binary, *kind, request.model_id.value_or("grok-4.6"),
                                                      prompt.text));
        command.working_directory = runtime.workspace_root;
    }

    // Registered as a run of the account, so a sign-out or an account switch ends it as
    // it ends the account's coding turns, and the app's exit ends it too.
    const auto cancel = new_pellion_cancel_token();
    const auto launch_state = std::make_shared<PellionLaunchState>();
    const std::string run_key = "native-turn:" + new_uuid_v4_hyphenated();
    TRY(insert_pellion_active_run(runtime, run_key, PellionActiveRun{account, {}, cancel, launch_state}));
    // Declared after the insert succeeded, so a refused registration releases nothing, while any
    // return from here on releases the run. The key and token it refers to are declared earlier
    // and so outlive it.
    struct ReleaseRun {
        PellionRuntime& runtime;
        const std::string& key;
        const PellionCancelToken& cancel;
        ~ReleaseRun() { release_pellion_active_run(runtime, key, cancel); }
    } release_run{runtime, run_key, cancel};
    // One test for the ways a turn can lose its right to go on: its token, the app closing, the
    // user's stop and a changed account generation. It refers to locals, so it must not be called
    // after this function returns.
    auto is_current = [&] {
        return !cancel->load() && !runtime.stopping.load() && !native_stop_requested(runtime, request) &&
               is_pellion_account_generation_current(runtime, account, generation);
    };
    constexpr std::string_view cancelled_text = "Pellion runtime launch was cancelled.";

    PellionLaunchRequest launch;
    launch.command = std::move(command);
    launch.cancel = cancel;
    launch.is_current = is_current;
    // Like every runtime launch, it starts only while the computer has room for it.
    launch.reserve = [&runtime] {
        return reserve_pellion_resource_headroom(runtime, pellion_turn_host(runtime).measure_headroom, 0);
    };
    auto outcome = launch_pellion_runtime_process(launch, *launch_state);
    if (std::holds_alternative<PellionLaunchCancelled>(outcome)) return fail(std::string(cancelled_text));
    if (auto* failed = std::get_if<PellionLaunchFailed>(&outcome))
        return fail(failed->text.empty() ? std::string(cancelled_text) : failed->text);
    if (auto* uncertain = std::get_if<PellionLaunchUncertain>(&outcome))
        return fail(uncertain->text.empty() ? std::string(cancelled_text) : uncertain->text);
    // The cancelled, failed and uncertain outcomes have returned above; std::get would throw on
    // them.
    auto launched = std::get<PellionLaunched>(std::move(outcome));
    const auto owned = launched.owned;
    // A poll that fails counts as an exit, so a reader asking this question is not kept waiting
    // for a process whose state cannot be learned.
    auto has_exited = [owned] {
        auto polled = poll_pellion_runtime_exit(*owned);
        return !polled || polled->has_value();
    };
    // Closing tells the CLI that its input is complete. It is done under the process lock and only
    // while the child is still held.
    auto close_stdin = [owned] {
        if (auto guard = owned->lock.lock(); guard && owned->child) owned->child->close_stdin();
    };
    // Whatever ends the turn early, the process does not outlive it.
    auto end_process = [&] {
        (void)terminate_owned_pellion_runtime_process(*owned, std::chrono::seconds(3));
        finish_pellion_launch(*launch_state);
    };

    // The instruction goes in on its own thread while the outputs are drained, so a
    // runtime that prints before it reads cannot deadlock against us.
    std::future<Status> writing;
    if (streams) {
        if (launched.stdin_fd < 0) {
            end_process();
            return fail("Selected runtime did not expose stdin.");
        }
        // The prompt is taken by reference: it is declared before the future, whose destructor
        // waits for the thread, so the text lives long enough on an early return too. stdin is
        // closed after a failed write as well, so the CLI sees an end of input.
        writing = std::async(std::launch::async, [fd = launched.stdin_fd, &prompt, close_stdin] {
            auto written = write_pellion_instruction(fd, prompt.text);
            close_stdin();
            return written;
        });
    } else {
        close_stdin();
    }
    // Drained on its own thread, because a CLI that fills the stderr pipe would block and stop
    // writing to stdout.
    auto reading_errors = std::async(std::launch::async, [fd = launched.stderr_fd, has_exited] {
        return fd >= 0 ? read_pellion_bounded_stream(fd, has_exited) : std::string();
    });

    PellionNativeDeltas deltas;
    bool stopped = false;
    if (streams && launched.stdout_fd >= 0) {
        auto parser = new_pellion_runtime_event_parser(*kind, request.conversation_id, std::nullopt);
        PellionLineReader reader(launched.stdout_fd, has_exited);
        std::string line;
        while (reader.next(line)) {
            // The check comes before the line is parsed, so a line that arrives after a stop is
            // not shown.
            if (!is_current()) {
                stopped = true;
                break;
            }
            (void)parse_pellion_runtime_output_line(parser, line);
            // The final text wins over the parser's running buffer. While the buffer grows, its
            // new tail is sent; a final text that does not continue it goes out whole.
            auto text = take_pellion_runtime_final_text(parser);
            if (!text && !parser.buffer.empty()) text = parser.buffer;
            if (!text) continue;
            if (auto delta = deltas.next(*text)) native_emit(runtime, request, "delta", std::move(*delta));
        }
    } else if (launched.stdout_fd >= 0) {
        auto whole = read_pellion_fd_bytes(launched.stdout_fd, native_max_response_bytes);
        if (!whole || !*whole) {
            end_process();
            reading_errors.wait();
            return fail("Pellion could not read the runtime response: " +
                        (whole ? std::string("it is larger than 64 MiB") : whole.error()));
        }
        if (is_current()) {
            // Set straight into accumulated, so the check for an empty answer below works for both
            // kinds of runtime.
            deltas.accumulated = std::string(trim_unicode_whitespace(lossy_utf8(**whole)));
            native_emit(runtime, request, "delta", deltas.accumulated);
        }
    }
    // Asked again because a stop may come after the last line or during the whole read. The
    // process is ended before the waits: the writer and the stderr reader could otherwise stay
    // blocked on a CLI that is still running.
    if (stopped || !is_current()) {
        end_process();
        if (writing.valid()) writing.wait();
        reading_errors.wait();
        return fail(std::string(cancelled_text));
    }
    if (writing.valid()) {
        auto written = writing.get();
        if (!written) {
            end_process();
            reading_errors.wait();
            return fail("Pellion could not send the runtime instruction: " + written.error());
        }
    }
    // The CLI is left to exit by itself first, so the status tested below is its own and not the
    // result of end_process.
    auto exited = wait_pellion_runtime_exit(*owned);
    // What the CLI left running ends with the turn.
    end_process();
    // Collected after end_process, since a leftover child holding stderr open could keep the
    // reader going.
    auto errors = reading_errors.get();
    if (!exited) return fail(exited.error());
    // A sign-out that ended the process while it was exiting is a cancel, not a failure of the runtime.
    if (!is_current()) return fail(std::string(cancelled_text));
    if (*exited != 0) {
        auto detail = redact_pellion_runtime_text(errors, 800);
        if (detail.empty()) return fail("Selected runtime exited before returning a response.");
        return fail("Selected runtime exited before returning a response: " + detail);
    }
    // Hermes may end with no text and still succeed; for the others blank output is a failure even
    // with exit status 0.
    if (*kind != PellionRuntimeKind::hermes && trim_unicode_whitespace(deltas.accumulated).empty())
        return fail("Selected runtime returned an empty response.");
    return {};
}

Status run_pellion_native_turn(PellionRuntime& runtime, const PellionNativeTurnRequest& given,
                               const PellionNativeProviderResolver& provider, const PellionPersonaSources& sources) {
    // A copy, because events and stop keys use the ids: they must be filled in before "started" is
    // sent and stay the same after it.
    auto request = given;
    if (request.turn_id.empty()) request.turn_id = new_uuid_v4_hyphenated();
    if (request.account_ref.empty()) {
        // Signed out, the turn fails on its prompt; its events are kept under no account.
        if (auto account = native_account_view(runtime)) request.account_ref = account->account_ref;
    }
    native_emit(runtime, request, "started");
    // Removes the turn's stop on every return from here on, so the key does not stay in the set
    // and cut short a turn that reuses the id.
    struct ForgetStop {
        PellionRuntime& runtime;
        const PellionNativeTurnRequest& request;
        ~ForgetStop() {
            auto& host = pellion_turn_host(runtime);
            std::lock_guard lock(host.stops_mutex);
            host.stop_requests.erase(native_stop_key(request));
        }
    } forget_stop{runtime, request};
    if (request.runtime_choice == "provider") return native_provider_route(runtime, request, provider, sources);
    auto ran = [&]() -> Status {
        // Before anything of the runtime runs, its sign-in probe included.
        if (auto blocked = pellion_local_execution_consent_block(runtime, request.runtime_choice)) return fail(*blocked);
        return run_pellion_native_cli_turn(runtime, request, sources);
    }();
    // A failure with the user's stop pending is taken as the stop taking effect: the turn ends as
    // "cut_off" and the caller gets success. A run that succeeded before noticing the stop is
    // reported as "finished".
    if (!ran && native_stop_requested(runtime, request) && !runtime.stopping.load()) {
        native_emit(runtime, request, "cut_off", std::nullopt, std::string(pellion_stopped_text));
        return {};
    }
    if (!ran) {
        auto message = describe_pellion_native_turn_failure(request.runtime_choice, ran.error());
        native_emit(runtime, request, "error", std::nullopt, message);
        return fail(std::move(message));
    }
    native_emit(runtime, request, "finished");
    return {};
}

// Leaves a request and returns without waiting; the turn sees it at its next check. The turn must
// be kept as "running" under the account signed in now: an unknown or ended one gives success with
// nothing recorded, which avoids leaving a key that no turn would remove.
Status stop_pellion_native_turn(PellionRuntime& runtime, std::string_view conversation_id, std::string_view turn_id) {
    auto account = TRY(native_account_view(runtime));
    auto& host = pellion_turn_host(runtime);
    auto kept = host.kept_answers.take(account.account_ref, conversation_id, turn_id);
    if (!kept || kept->phase != "running") return {};
    std::lock_guard lock(host.stops_mutex);
    host.stop_requests.emplace(account.account_ref, std::string(conversation_id), std::string(turn_id));
    return {};
}

Result<std::optional<PellionKeptAnswer>> take_pellion_native_turn_answer(PellionRuntime& runtime,
                                                                         std::string_view conversation_id,
                                                                         std::string_view turn_id) {
    auto account = TRY(native_account_view(runtime));
    return pellion_turn_host(runtime).kept_answers.take(account.account_ref, conversation_id, turn_id);
}

// An absent answer gives the two ids and the status "unknown"; "expired" and "evicted" also stop
// at the status. Other phases, "running" for example, add the text, whether it is whole, the seq
// and a message if there is one.
std::string write_pellion_native_turn_answer(std::string_view conversation_id, std::string_view turn_id,
                                             const std::optional<PellionKeptAnswer>& answer) {
    nlohmann::ordered_json out{{"turnId", std::string(turn_id)}, {"conversationId", std::string(conversation_id)}};
    if (!answer) {
        out["status"] = "unknown";
        return out.dump();
    }
    out["status"] = answer->phase;
    // A turn no longer kept has nothing more to give than what became of it.
    if (answer->phase == "expired" || answer->phase == "evicted") return out.dump();
    out["text"] = answer->text;
    out["whole"] = answer->is_whole;
    if (answer->message) out["message"] = *answer->message;
    out["seq"] = answer->seq;
    // Invalid UTF-8 in the text, such as a character split between two pieces, is replaced rather
    // than making dump throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvel
