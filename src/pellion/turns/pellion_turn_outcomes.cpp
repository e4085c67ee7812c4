#include "pellion/turns/pellion_turn_outcomes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/text.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/turns/pellion_stream_journal.h"
#include "pellion/turns/pellion_turn_host.h"

namespace orvel {

namespace {

SessionRecord* find_outcome_session(PellionRuntime& runtime, std::string_view account_ref, std::string_view session_id) {
    auto found = runtime.store.sessions.find(std::string(session_id));
    if (found == runtime.store.sessions.end() || found->second.owner_account_ref != account_ref) return nullptr;
    return &found->second;
}

// Saves the ended turn and clears its journal; after a failed save the copy is put back
// (the journal stays for the next start) and nothing is handed on.
std::vector<QueuedTurn> save_pellion_turn_end(PellionRuntime& runtime, PellionStore& copy, std::string_view session_id,
                                              std::vector<QueuedTurn> next, std::string_view failure_prefix) {
    auto saved = save_pellion_state(runtime.paths.state_file, runtime.store);
    if (!saved) {
        runtime.store = std::move(copy);
        write_pellion_diagnostic(failure_prefix, saved.error());
        return {};
    }
    clear_pellion_stream_journal(runtime.paths.runtime_folder, session_id);
    return next;
}

bool inflight_batch_matches(const SessionRecord& record, const std::vector<std::string>& request_ids) {
    if (record.inflight_queued_batch.size() != request_ids.size()) return false;
    for (std::size_t i = 0; i < request_ids.size(); ++i)
        if (record.inflight_queued_batch[i].request_id != request_ids[i]) return false;
    return true;
}

}  // namespace

// The batch goes back in front of the queue, in its order; its work orders are queued again.
void move_pellion_inflight_batch_to_queue(SessionRecord& record, std::string_view summary) {
    auto ids = collect_queued_turn_work_order_ids(record.inflight_queued_batch);
    auto batch = std::move(record.inflight_queued_batch);
    record.inflight_queued_batch.clear();
    batch.insert(batch.end(), std::make_move_iterator(record.pending_turns.begin()),
                 std::make_move_iterator(record.pending_turns.end()));
    record.pending_turns = std::move(batch);
    record.session.queued_count = record.pending_turns.size();
    set_pellion_work_order_status(record, ids, "queued", std::string(summary), unix_time_millis_now());
}

std::vector<QueuedTurn> collect_plain_queued_turn_run(const std::vector<QueuedTurn>& pending) {
    std::vector<QueuedTurn> run;
    for (const auto& turn : pending) {
        if (turn.work_order_id) break;
        run.push_back(turn);
    }
    return run;
}

std::vector<QueuedTurn> take_next_pellion_queued_batch(const std::vector<QueuedTurn>& pending) {
    if (pending.empty()) return {};
    if (!pending.front().work_order_id) return collect_plain_queued_turn_run(pending);
    return {pending.front()};
}

std::vector<std::string> collect_queued_turn_work_order_ids(const std::vector<QueuedTurn>& turns) {
    std::vector<std::string> ids;
    for (const auto& turn : turns)
        if (turn.work_order_id) ids.push_back(*turn.work_order_id);
    return ids;
}

std::string pellion_resting_line(std::uint64_t running_jobs) {
    return "Resting — waiting on backend work (" + std::to_string(running_jobs) + (running_jobs == 1 ? " job)" : " jobs)");
}

void restore_pellion_queued_batch(PellionRuntime& runtime, std::string_view account_ref, std::uint64_t generation,
                                  std::string_view session_id, const std::optional<std::vector<std::string>>& request_ids) {
    auto guard = runtime.state_lock.lock();
    if (!guard) return;
    if (!is_pellion_account_generation_current(runtime, account_ref, generation)) return;
    auto* record = find_outcome_session(runtime, account_ref, session_id);
    if (!record || record->inflight_queued_batch.empty()) return;
    if (request_ids && !inflight_batch_matches(*record, *request_ids)) return;
    auto copy = runtime.store;
    move_pellion_inflight_batch_to_queue(*record, "Preserved after interrupted handoff");
    record->session.updated_at = unix_time_millis_now();
    auto saved = save_pellion_state(runtime.paths.state_file, runtime.store);
    if (!saved) {
        runtime.store = std::move(copy);
        write_pellion_diagnostic("P.E.L.L.I.O.N. could not restore a queued batch after failed handoff: ", saved.error());
    }
}

bool pellion_latest_resource_event_says(const SessionRecord& record, std::string_view status,
                                        std::string_view reason) {
    if (record.events.empty()) return false;
    const auto& last = record.events.back();
    // Any member may hold any JSON (a damaged journal, a newer version): compared, never converted.
    if (!last.is_object() || last.value("kind", nlohmann::json()) != "resource_pressure") return false;
    if (last.value("status", nlohmann::json()) != std::string(status)) return false;
    const auto found = last.find("reason");
    return found != last.end() && found->is_string() &&
           mask_pellion_number_runs(found->get<std::string>()) == mask_pellion_number_runs(reason);
}

void record_pellion_resource_pressure(SessionRecord& record, std::string_view reason, bool deferred) {
    record.session.updated_at = unix_time_millis_now();
    if (deferred) record.session.last_line = "Queued — waiting for safe system resources";
    const std::string status = deferred ? "deferred" : "warned";
    if (pellion_latest_resource_event_says(record, status, reason)) return;
    (void)append_pellion_session_event(
        record, nlohmann::json{{"kind", "resource_pressure"}, {"reason", std::string(reason)}, {"status", status}});
}

void defer_pellion_turn_for_resource_pressure(PellionRuntime& runtime, std::string_view account_ref,
                                              std::uint64_t generation, std::string_view session_id,
                                              const std::optional<QueuedTurn>& single_turn, std::string_view reason,
                                              const PellionCancelToken& cancel) {
    if (!is_pellion_turn_current(runtime, account_ref, generation, cancel)) return;
    auto gate = runtime.submission_gate.lock();
    if (!gate) return;
    auto guard = runtime.state_lock.lock();
    if (!guard) return;
    if (!is_pellion_turn_current(runtime, account_ref, generation, cancel)) return;
    auto* record = find_outcome_session(runtime, account_ref, session_id);
    if (!record) return;
    auto copy = runtime.store;
    if (record->inflight_queued_batch.empty() && single_turn) {
        const bool queued = std::any_of(record->pending_turns.begin(), record->pending_turns.end(),
                                        [&](const QueuedTurn& turn) { return turn.request_id == single_turn->request_id; });
        if (!queued) {
            remember_accepted_pellion_request_id(*record, single_turn->request_id);
            record->pending_turns.insert(record->pending_turns.begin(), *single_turn);
        }
    }
    if (!record->inflight_queued_batch.empty()) move_pellion_inflight_batch_to_queue(*record, "Waiting for safe system resources");
    record->session.queued_count = record->pending_turns.size();
    record->session.status = count_running_background_jobs(record->background_jobs) > 0 ? "resting" : "idle";
    record_pellion_resource_pressure(*record, reason, true);
    auto saved = save_pellion_state(runtime.paths.state_file, runtime.store);
    if (!saved) {
        runtime.store = std::move(copy);
        write_pellion_diagnostic("P.E.L.L.I.O.N. could not preserve a resource-deferred turn: ", saved.error());
    }
}

std::vector<QueuedTurn> persist_failed_pellion_turn(PellionRuntime& runtime, std::string_view account_ref,
                                                    std::uint64_t generation, std::string_view session_id,
                                                    std::string_view error_text) {
    auto guard = runtime.state_lock.lock();
    if (!guard) return {};
    if (!is_pellion_account_generation_current(runtime, account_ref, generation)) return {};
    auto* record = find_outcome_session(runtime, account_ref, session_id);
    if (!record) return {};
    auto copy = runtime.store;
    const bool had_batch = !record->inflight_queued_batch.empty();
    if (had_batch) move_pellion_inflight_batch_to_queue(*record, "Attempt failed; preserved for explicit recovery");
    record->session.status = "failed";
    record->session.last_line = std::string(error_text);
    (void)append_pellion_session_event(*record, nlohmann::json{{"kind", "turn_done"},
                                                                {"outcome", "error"},
                                                                {"summary", redact_pellion_runtime_text(error_text, 800)}});
    std::vector<QueuedTurn> next = had_batch ? std::vector<QueuedTurn>{} : take_next_pellion_queued_batch(record->pending_turns);
    return save_pellion_turn_end(runtime, copy, session_id, std::move(next), "P.E.L.L.I.O.N. could not persist failed turn: ");
}

void fail_pellion_turn_if_current(PellionRuntime& runtime, std::string_view account_ref, std::uint64_t generation,
                                  std::string_view session_id, std::string_view error_text,
                                  const PellionCancelToken& cancel) {
    if (!is_pellion_turn_current(runtime, account_ref, generation, cancel)) return;
    auto gate = runtime.submission_gate.lock();
    if (!gate) return;
    if (!is_pellion_turn_current(runtime, account_ref, generation, cancel)) return;
    restore_pellion_queued_batch(runtime, account_ref, generation, session_id);
    (void)persist_failed_pellion_turn(runtime, account_ref, generation, session_id, error_text);
}

bool find_pellion_turn_final_reply(const std::vector<nlohmann::json>& events) {
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (!event->is_object()) continue;
        auto kind = event->find("kind");
        if (kind == event->end() || !kind->is_string()) continue;
        if (*kind == "user_message") return false;
        if (*kind != "assistant_text") continue;
        auto streaming = event->find("streaming");
        if (streaming != event->end() && streaming->is_boolean() && streaming->get<bool>()) continue;
        auto text = event->find("text");
        if (text != event->end() && text->is_string() && !trim_unicode_whitespace(text->get<std::string>()).empty())
            return true;
    }
    return false;
}

std::vector<QueuedTurn> complete_pellion_turn(PellionRuntime& runtime, std::string_view account_ref,
                                              std::uint64_t generation, std::string_view session_id,
                                              const std::optional<std::string>& final_text) {
    auto guard = runtime.state_lock.lock();
    if (!guard) return {};
    if (!is_pellion_account_generation_current(runtime, account_ref, generation)) return {};
    auto* record = find_outcome_session(runtime, account_ref, session_id);
    if (!record) return {};
    auto copy = runtime.store;
    bool has_reply = find_pellion_turn_final_reply(record->events);
    if (!has_reply && final_text && !trim_unicode_whitespace(*final_text).empty()) {
        (void)append_pellion_session_event(*record, nlohmann::json{{"kind", "assistant_text"},
                                                                    {"messageId", "assistant-" + new_uuid_v4_hyphenated()},
                                                                    {"streaming", false},
                                                                    {"text", redact_pellion_runtime_text(*final_text, 20000)}});
        has_reply = true;
    }
    const auto running = count_running_background_jobs(record->background_jobs);
    std::string summary;
    if (!has_reply) {
        record->session.status = "failed";
        summary = "Runtime ended without a final response";
    } else if (running == 0) {
        record->session.status = "idle";
        summary = "Turn complete";
    } else {
        record->session.status = "resting";
        summary = pellion_resting_line(running);
    }
    record->session.last_line = summary;
    (void)append_pellion_session_event(*record, nlohmann::json{{"kind", "turn_done"},
                                                                {"outcome", has_reply ? "ok" : "error"},
                                                                {"resting", has_reply && running > 0},
                                                                {"summary", summary}});
    set_pellion_work_order_status(*record, collect_queued_turn_work_order_ids(record->inflight_queued_batch),
                                  has_reply ? "completed" : "failed", summary, unix_time_millis_now());
    record->inflight_queued_batch.clear();
    return save_pellion_turn_end(runtime, copy, session_id, take_next_pellion_queued_batch(record->pending_turns),
                                 "P.E.L.L.I.O.N. could not persist turn completion: ");
}

}  // namespace orvel
