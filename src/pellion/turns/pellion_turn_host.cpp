/*
 * Keeps the state that the turns of one runtime share: active runs, fenced requests, the consent
 * provider, the event emitter and the count of turn threads. Each has its own lock, which is
 * released before a provider, an emitter or a wait for a process is called. A run is entered in
 * the active-run map, can be looked up and stopped through a copy, and is released with the token
 * it was entered with. Changes to the fence also take the submission gate, which puts them in
 * order with submissions.
 */
#include "pellion/turns/pellion_turn_host.h"

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"

namespace orvel {

using namespace std::chrono_literals;

PellionTurnHost& pellion_turn_host(PellionRuntime& runtime) { return *runtime.turns; }

std::shared_ptr<PellionTurnHost> new_pellion_turn_host(const std::filesystem::path& state_file) {
    auto host = std::make_shared<PellionTurnHost>();
    host->measure_headroom = [state_file] { return inspect_system_headroom(state_file); };
    return host;
}

std::string_view pellion_local_execution_consent_refusal() {
    return "Pellion would start a coding CLI on this computer for this turn, running with the reach of the account "
           "that started ORVEL, and you have not acknowledged this machine yet. Open Teams, read what a run started "
           "here is allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";
}

// With no provider set the answer is the refusal, so consent has to be given and is not assumed.
// An error from the provider is returned unchanged.
Status require_pellion_local_execution_consent(PellionRuntime& runtime) {
    std::shared_ptr<PellionConsentProvider> provider;
    {
        // Only the pointer is copied under the lock. The provider runs after the release, so it
        // can take its time, or even set another provider, without blocking on consent_lock.
        auto guard = TRY(lock_pellion(runtime.consent_lock, pellion_poisoned::consent));
        provider = pellion_turn_host(runtime).consent;
    }
    if (!provider || !*provider) return fail(std::string(pellion_local_execution_consent_refusal()));
    bool acknowledged = TRY((*provider)());
    if (!acknowledged) return fail(std::string(pellion_local_execution_consent_refusal()));
    return {};
}

std::optional<std::string> pellion_local_execution_consent_block(PellionRuntime& runtime, std::string_view runtime_id) {
    if (runtime_id == "provider") return std::nullopt;
    auto consented = require_pellion_local_execution_consent(runtime);
    if (consented) return std::nullopt;
    // The refusal is recognised by its text, so both functions must take it from the same place.
    // Other errors, such as a failed lock, go out without the prefix.
    if (consented.error() == pellion_local_execution_consent_refusal())
        return "native_runtime_user_error:" + consented.error();
    return consented.error();
}

void set_pellion_local_execution_consent_provider(PellionRuntime& runtime, PellionConsentProvider provider) {
    auto guard = runtime.consent_lock.lock();
    if (!guard) return;
    // A new object replaces the pointer, so a check that already copied the old provider finishes
    // with it.
    pellion_turn_host(runtime).consent = std::make_shared<PellionConsentProvider>(std::move(provider));
}

Result<bool> is_pellion_request_fenced(PellionRuntime& runtime, std::string_view account_ref,
                                       std::string_view session_id, std::string_view request_id) {
    // Takes the fence lock alone. The answer stays true after the return only while the caller
    // holds the submission gate, as gate_pellion_submission does.
    auto guard = TRY(lock_pellion(runtime.fence_lock, pellion_poisoned::fence));
    return pellion_turn_host(runtime).fence.contains(
        {std::string(account_ref), std::string(session_id), std::string(request_id)});
}

Status set_pellion_cancellation_fence(PellionRuntime& runtime, std::string_view account_ref,
                                      std::string_view session_id, std::string_view request_id) {
    // The gate is taken before the fence lock, as in a submission; the reverse order could
    // deadlock. It also makes this call wait for a submission in progress, so the fence stops
    // later submissions of the id, not one that already passed its check.
    auto gate = TRY(lock_pellion(runtime.submission_gate, pellion_poisoned::submission_gate));
    auto guard = TRY(lock_pellion(runtime.fence_lock, pellion_poisoned::fence));
    pellion_turn_host(runtime).fence.insert({std::string(account_ref), std::string(session_id), std::string(request_id)});
    return {};
}

Status lift_pellion_cancellation_fence(PellionRuntime& runtime, std::string_view account_ref,
                                       std::string_view session_id, std::string_view request_id) {
    auto gate = TRY(lock_pellion(runtime.submission_gate, pellion_poisoned::submission_gate));
    auto guard = TRY(lock_pellion(runtime.fence_lock, pellion_poisoned::fence));
    pellion_turn_host(runtime).fence.erase({std::string(account_ref), std::string(session_id), std::string(request_id)});
    return {};
}

Status insert_pellion_active_run(PellionRuntime& runtime, std::string_view session_id, PellionActiveRun run) {
    PellionActiveRun replaced;
    {
        auto guard = TRY(lock_pellion(runtime.active_run_lock, pellion_poisoned::active_run));
        auto& runs = pellion_turn_host(runtime).active_runs;
        // try_emplace leaves run untouched when the session already has an entry, so it can still
        // be moved from below.
        auto [at, inserted] = runs.try_emplace(std::string(session_id), std::move(run));
        if (!inserted) {
            replaced = std::move(at->second);
            at->second = std::move(run);
        }
    }
    // Dropped outside the lock.
    return {};
}

void release_pellion_active_run(PellionRuntime& runtime, std::string_view session_id,
                                const PellionCancelToken& cancel) {
    std::optional<PellionActiveRun> released;
    {
        auto guard = runtime.active_run_lock.lock();
        if (!guard) return;
        auto& runs = pellion_turn_host(runtime).active_runs;
        auto found = runs.find(std::string(session_id));
        // The token tells runs apart. If run A was replaced by run B, the late release of A finds
        // B's token and leaves B in the map.
        if (found == runs.end() || found->second.cancel != cancel) return;
        released = std::move(found->second);
        runs.erase(found);
    }
    if (released->launch_state) finish_pellion_launch(*released->launch_state);
}

void release_pellion_active_run_unless_cancelled(PellionRuntime& runtime, std::string_view session_id,
                                                 const PellionCancelToken& cancel) {
    if (cancel && cancel->load()) return;
    release_pellion_active_run(runtime, session_id, cancel);
}

Result<std::optional<PellionActiveRun>> find_pellion_active_run(PellionRuntime& runtime, std::string_view session_id,
                                                                std::optional<std::string_view> account_ref) {
    auto guard = TRY(lock_pellion(runtime.active_run_lock, pellion_poisoned::active_run));
    auto& runs = pellion_turn_host(runtime).active_runs;
    auto found = runs.find(std::string(session_id));
    if (found == runs.end()) return std::optional<PellionActiveRun>{};
    if (account_ref && found->second.account_ref != *account_ref) return std::optional<PellionActiveRun>{};
    // The copy shares its launch state with the entry in the map, so a stop through the copy acts
    // on the same launch.
    return std::optional<PellionActiveRun>{found->second};
}

Status stop_pellion_active_run(const PellionActiveRun& run) {
    // With no launch state there is nothing to settle or terminate, so setting the token is the
    // whole stop.
    if (!run.launch_state) {
        if (run.cancel) run.cancel->store(true);
        return {};
    }
    TRY(cancel_pellion_run_at_resume_gate(*run.launch_state, run.cancel));
    // Termination has to wait for this result, which tells whether the launch left a process to
    // end. An empty one means there is none; otherwise termination is given three seconds.
    auto owned = TRY(wait_pellion_launch_settled(*run.launch_state));
    if (owned) TRY(terminate_owned_pellion_runtime_process(*owned, 3s));
    return {};
}

Status start_pellion_turn_thread(PellionRuntime& runtime, std::function<void()> body) {
    auto& host = pellion_turn_host(runtime);
    if (host.thread_start_fault) return fail(*host.thread_start_fault);
    {
        std::lock_guard lock(host.threads_mutex);
        // Counted before the thread exists; if the thread counted itself, a waiter could see zero
        // between the start and the count.
        ++host.live_threads;
    }
    // The thread is detached, so it needs its own reference to keep the mutex, the counter and the
    // condition variable alive until it has reported its end.
    auto host_ref = runtime.turns;
    try {
        std::thread([host_ref, body = std::move(body)] {
            body();
            std::lock_guard lock(host_ref->threads_mutex);
            --host_ref->live_threads;
            host_ref->threads_changed.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        // The body has not run and will not lower the count, so it is taken back here and waiters
        // are woken.
        std::lock_guard lock(host.threads_mutex);
        --host.live_threads;
        host.threads_changed.notify_all();
        return fail(std::string(error.what()));
    }
    return {};
}

bool wait_pellion_turn_threads_idle_for_testing(PellionRuntime& runtime, std::chrono::milliseconds limit) {
    auto& host = pellion_turn_host(runtime);
    std::unique_lock lock(host.threads_mutex);
    // The condition is tested before waiting, so an idle host returns at once. The result is false
    // if threads are still running at the limit.
    return host.threads_changed.wait_for(lock, limit, [&] { return host.live_threads == 0; });
}

void write_pellion_diagnostic(std::string_view prefix, std::string_view text) {
    // Built first and written in one call, so that its parts are not mixed with other threads'
    // lines. The prefix is not redacted, so it must not carry runtime text.
    auto line = std::string(prefix) + redact_pellion_runtime_text(text, 400) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string pellion_conversation_event_payload(std::string_view conversation_id, std::string_view type,
                                               const std::optional<std::string>& delta,
                                               const std::optional<std::string>& message,
                                               const std::optional<PellionConversationTurn>& turn) {
    nlohmann::ordered_json payload{{"conversationId", std::string(conversation_id)}, {"type", std::string(type)}};
    // Presence decides, not content: an empty delta is written as an empty string, while an absent
    // one leaves the key out.
    if (delta) payload["delta"] = *delta;
    if (message) payload["message"] = *message;
    if (turn) {
        payload["turnId"] = std::string(turn->turn_id);
        payload["seq"] = turn->seq;
    }
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void set_pellion_event_emitter(PellionRuntime& runtime, PellionEventEmitter emitter) {
    auto& host = pellion_turn_host(runtime);
    std::lock_guard lock(host.emit_mutex);
    host.emit = std::make_shared<PellionEventEmitter>(std::move(emitter));
}

void emit_pellion_conversation_event(PellionRuntime& runtime, std::string_view conversation_id, std::string_view type,
                                     const std::optional<std::string>& delta, const std::optional<std::string>& message) {
    auto& host = pellion_turn_host(runtime);
    std::shared_ptr<PellionEventEmitter> emit;
    {
        std::lock_guard lock(host.emit_mutex);
        // Copied under the lock and called outside it, so a slow emitter holds up neither other
        // events nor a change of emitter.
        emit = host.emit;
    }
    if (!emit || !*emit) return;
    (void)(*emit)("pellion://conversation", pellion_conversation_event_payload(conversation_id, type, delta, message));
}

void emit_pellion_turn_conversation_event(PellionRuntime& runtime, std::string_view account_ref,
                                          std::string_view conversation_id, std::string_view turn_id,
                                          std::string_view type, const std::optional<std::string>& delta,
                                          const std::optional<std::string>& message) {
    auto& host = pellion_turn_host(runtime);
    // Kept and numbered before it is sent, so a tab that collects the answer on hearing an
    // event finds that event in it.
    const auto seq = host.kept_answers.record(account_ref, conversation_id, turn_id, type, delta, message);
    std::shared_ptr<PellionEventEmitter> emit;
    {
        std::lock_guard lock(host.emit_mutex);
        emit = host.emit;
    }
    // With no emitter the event is not sent, but it already has its number and is kept for later
    // collection.
    if (!emit || !*emit) return;
    (void)(*emit)("pellion://conversation", pellion_conversation_event_payload(
                                                conversation_id, type, delta, message,
                                                PellionConversationTurn{turn_id, seq}));
}

bool is_pellion_turn_current(PellionRuntime& runtime, std::string_view account_ref, std::uint64_t generation,
                             const PellionCancelToken& cancel) {
    // A set token ends the turn's currency even when its account generation still matches; a null
    // token counts as not cancelled.
    if (cancel && cancel->load()) return false;
    return is_pellion_account_generation_current(runtime, account_ref, generation);
}

}  // namespace orvel
