#include "pellion/sessions/pellion_remote_turn_host.h"

#include <iostream>
#include <map>
#include <mutex>

#include "core/text.h"
#include "ombrel/pellion/pellion_terminal_persistence.h"
#include "pellion/pellion_event_parser.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/sessions/pellion_continuity.h"
#include "pellion/turns/pellion_submission_gate.h"
#include "pellion/turns/pellion_turn_host.h"

namespace orvel {
namespace {

constexpr std::string_view kRestartInterruption = "Interrupted when ORVEL OS restarted";

// Phone requests this process launched, with the seat they were launched on.
struct LaunchedRemoteTurn {
    std::string account_ref;
    std::string session_id;
    PellionExecutionSeat seat;
};
std::mutex launched_mutex;
std::map<std::string, LaunchedRemoteTurn, std::less<>> launched;

std::string redacted(std::string_view text) { return redact_pellion_runtime_text(text, 1000); }

template <class T>
Result<T> redact_error(Result<T> result) {
    if (!result) return fail(redacted(result.error()));
    return result;
}

std::optional<std::string> text_member(const nlohmann::json& event, std::string_view key) {
    auto found = event.find(key);
    if (found == event.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The request's turn as the session's events tell it: the latest user message
// with its id (a retried request is answered from its last try), the first
// turn_done after it, and the last finished reply between the two.
std::optional<PersistedPellionTerminal> terminal_from_events(const std::vector<nlohmann::json>& events,
                                                             std::string_view request_id) {
    auto is_kind = [](const nlohmann::json& event, std::string_view kind) {
        return event.is_object() && text_member(event, "kind") == kind;
    };
    std::size_t message = events.size();
    for (std::size_t at = events.size(); at-- > 0;) {
        if (is_kind(events[at], "user_message") && text_member(events[at], "requestId") == request_id) {
            message = at;
            break;
        }
    }
    if (message >= events.size()) return std::nullopt;
    std::size_t done = message + 1;
    while (done < events.size() && !is_kind(events[done], "turn_done")) ++done;
    if (done >= events.size()) return std::nullopt;
    const auto& turn_done = events[done];
    PersistedPellionTerminal terminal;
    terminal.request_id = std::string(request_id);
    terminal.outcome = text_member(turn_done, "outcome").value_or("error");
    if (auto summary = text_member(turn_done, "summary"))
        terminal.summary = redacted(*summary);
    else
        terminal.summary = terminal.outcome == "ok" ? "Turn complete" : "Pellion turn failed";
    for (std::size_t at = done; at-- > message + 1;) {
        const auto& event = events[at];
        if (!is_kind(event, "assistant_text")) continue;
        auto streaming = event.find("streaming");
        if (streaming != event.end() && streaming->is_boolean() && streaming->get<bool>()) continue;
        auto text = text_member(event, "text");
        if (!text || trim_unicode_whitespace(*text).empty()) continue;
        terminal.final_text = std::move(text);
        break;
    }
    return terminal;
}

class RuntimeRemoteTurnHost final : public PellionRemoteTurnHost {
public:
    explicit RuntimeRemoteTurnHost(std::shared_ptr<PellionRuntime> runtime) : runtime_(std::move(runtime)) {}

    std::string redact_text(std::string_view text) override { return redacted(text); }
    Result<std::optional<std::string>> check_remote_session(std::string_view session_id) override {
        return redact_error(pellion_remote_session_block_reason(*runtime_, session_id));
    }
    Result<PellionExecutionSeat> reserve_remote_execution_seat(std::string_view session_id,
                                                               std::string_view instruction) override {
        auto seat = select_pellion_remote_turn_seat(*runtime_, session_id, instruction);
        if (!seat) return fail(redacted(seat.error()));
        return PellionExecutionSeat{seat->runtime_ref, seat->model_id};
    }
    Result<std::string> submit_remote_turn(std::string_view session_id, std::string_view instruction,
                                           std::string_view request_id, const PellionExecutionSeat& seat) override {
        PellionSubmission submission;
        submission.session_id = std::string(session_id);
        submission.text = std::string(instruction);
        submission.disposition = "queue";
        submission.request_id = std::string(request_id);
        submission.continuity = ContinuityTurnContext{seat.runtime_id, seat.model_id};
        const auto account = session_account(session_id);
        {
            // Known before the run can end, so its driver finds it.
            std::lock_guard lock(launched_mutex);
            launched.insert_or_assign(std::string(request_id),
                                      LaunchedRemoteTurn{account, std::string(session_id), seat});
        }
        auto submitted = submit_remote_pellion_turn(*runtime_, std::move(submission));
        if (!submitted || submitted->status != "started") {
            std::lock_guard lock(launched_mutex);
            launched.erase(std::string(request_id));
        }
        if (!submitted) return fail(redacted(submitted.error()));
        return submitted->status;
    }
    Status set_cancellation_fence(std::string_view account_ref, std::string_view session_id,
                                  std::string_view request_id) override {
        return set_pellion_cancellation_fence(*runtime_, account_ref, session_id, request_id);
    }
    void clear_cancellation_fence(std::string_view account_ref, std::string_view session_id,
                                  std::string_view request_id) override {
        (void)lift_pellion_cancellation_fence(*runtime_, account_ref, session_id, request_id);
    }
    Status stop_turn_for_revoked_trust(std::string_view account_ref, std::string_view session_id,
                                       std::string_view request_id) override {
        TRY(redact_error(stop_pellion_turn_for_revoked_trust(*runtime_, account_ref, session_id, request_id)));
        return {};
    }
    Result<std::optional<PersistedPellionTerminal>> find_runtime_terminal(std::string_view account_ref,
                                                                         std::string_view request_id,
                                                                         std::string_view session_id,
                                                                         std::string_view runtime_id,
                                                                         std::string_view model_id) override {
        return find_pellion_runtime_terminal(*runtime_, account_ref, request_id, session_id, runtime_id, model_id);
    }

private:
    std::string session_account(std::string_view session_id) {
        auto guard = runtime_->state_lock.lock();
        if (!guard) return {};
        const auto found = runtime_->store.sessions.find(std::string(session_id));
        return found == runtime_->store.sessions.end() ? std::string() : found->second.owner_account_ref;
    }

    std::shared_ptr<PellionRuntime> runtime_;
};

}  // namespace

std::shared_ptr<PellionRemoteTurnHost> make_pellion_runtime_remote_turn_host(std::shared_ptr<PellionRuntime> runtime) {
    return std::make_shared<RuntimeRemoteTurnHost>(std::move(runtime));
}

void register_pellion_remote_turn_host_factory() {
    set_pellion_remote_turn_host_factory(make_pellion_runtime_remote_turn_host);
}

Result<std::optional<PersistedPellionTerminal>> find_pellion_runtime_terminal(
    PellionRuntime& runtime, std::string_view account_ref, std::string_view request_id, std::string_view session_id,
    std::string_view runtime_id, std::string_view model_id) {
    const auto kind = pellion_runtime_kind_for_model(model_id);
    if (kind == PellionRuntimeKind::hermes) return fail("Pellion continuity row has an unknown local model seat");
    if (runtime_id != "runtime.pellion." + std::string(pellion_runtime_kind_id(kind)))
        return fail("Pellion continuity row runtime does not match its local model seat");
    auto guard = runtime.state_lock.lock();
    if (!guard) return std::optional<PersistedPellionTerminal>{};
    const auto found = runtime.store.sessions.find(std::string(session_id));
    if (found == runtime.store.sessions.end() || found->second.owner_account_ref != account_ref)
        return std::optional<PersistedPellionTerminal>{};
    auto terminal = terminal_from_events(found->second.events, request_id);
    if (!terminal || (terminal->outcome == "interrupted" && terminal->summary == kRestartInterruption))
        return std::optional<PersistedPellionTerminal>{};
    terminal->session_id = std::string(session_id);
    terminal->runtime_id = std::string(runtime_id);
    terminal->model_id = std::string(model_id);
    return terminal;
}

void hand_off_pellion_remote_terminals(PellionRuntime& runtime, std::string_view account_ref,
                                       std::string_view session_id, const std::vector<std::string>& request_ids) {
    for (const auto& request_id : request_ids) {
        std::optional<LaunchedRemoteTurn> turn;
        {
            std::lock_guard lock(launched_mutex);
            if (auto found = launched.find(request_id); found != launched.end()) turn = found->second;
        }
        if (!turn || turn->session_id != session_id) continue;
        auto terminal = find_pellion_runtime_terminal(runtime, account_ref, request_id, session_id,
                                                      turn->seat.runtime_id, turn->seat.model_id);
        if (terminal && !*terminal) continue;  // handed back to the queue: it has not ended
        {
            std::lock_guard lock(launched_mutex);
            launched.erase(request_id);
        }
        auto persisted = terminal ? persist_pellion_remote_turn_terminal(std::move(**terminal)) : Status(fail(terminal.error()));
        if (!persisted)
            std::cerr << "P.E.L.L.I.O.N. terminal continuity export remains recoverable: "
                      << redact_pellion_runtime_text(persisted.error(), 400) << '\n';
    }
}

}  // namespace orvel
