/*
 * Each command body is a lambda run by a session gate, and the store's value or error travels back
 * through the gate to the caller. Most plain reads take the reading gate, which hands over a
 * connection and a const session; writes, the share read and the sensitive read take the gate with
 * a mutable session. The lambdas capture arguments by reference and often move from them, so a
 * body must run at most once and before its function returns. Search is the exception to one pass
 * per command: it may pass gates several times to bring its rows up to date before reading the
 * page.
 */
#include "memory/session/memory_command_bodies.h"

#include "core/time.h"
#include "memory/node/memory_node_store.h"
#include "memory/session/memory_search_rebuild.h"
#include "memory/session/operator_memory_write.h"
#include "memory/store/memory_cognition_jobs.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_row_readers.h"
#include "memory/store/memory_sensitive_records.h"

namespace orvel {

Result<std::vector<MemoryRecord>> read_memory_records(MemoryCommandState& state, bool include_tombstones) {
    // Only the select runs in the read transaction; the sort and the views follow
    // once it has ended.
    auto selected = TRY(with_active_memory_session_reading(state, [&](db::Connection& store, const ActiveMemorySession&) {
        return select_memory_records(store, include_tombstones);
    }));
    return order_memory_records_for_listing(std::move(selected));
}

Result<MemoryWriteOutcome> write_memory_record(MemoryCommandState& state, MemoryRecordMutation mutation) {
    // A command can wait at the gate, so this is the time it was asked for, not the time it ran. A
    // later stamp therefore does not prove a later write.
    const auto now = now_rfc3339_utc_millis();
    return with_active_memory_session(state, [&](ActiveMemorySession& session) {
        return apply_memory_record_mutation(session, std::move(mutation), now);
    });
}

Result<CognitionRunOutcome> run_memory_cognition(MemoryCommandState& state, std::uint64_t limit) {
    const auto now = now_rfc3339_utc_millis();
    return with_active_memory_session(state, [&](ActiveMemorySession& session) {
        return run_cognition_jobs(session.store, session.agent, now, limit);
    });
}

Result<std::vector<MemoryConflict>> read_memory_conflicts(MemoryCommandState& state) {
    return with_active_memory_session_reading(
        state, [](db::Connection& store, const ActiveMemorySession&) { return list_memory_conflicts(store); });
}

Result<MemoryAgentShare> set_memory_agent_share(MemoryCommandState& state, MemoryPolicyMutationRequest request) {
    const auto now = now_rfc3339_utc_millis();
    return with_active_memory_session(state, [&](ActiveMemorySession& session) {
        // The update compares request.expected_revision with the stored one, so a caller holding
        // an older policy gets an error and its change is not stored.
        return update_memory_agent_share(session.store, canonical_memory_agent_id, session.owner, request, now);
    });
}

Result<std::optional<MemoryAgentShare>> read_memory_agent_share(MemoryCommandState& state) {
    return with_active_memory_session(state, [](ActiveMemorySession& session) {
        // An empty optional means no policy row exists, which differs from a stored policy that is
        // switched off. Agents are refused in both cases by require_enabled_agent_share.
        return load_memory_agent_share(session.store, canonical_memory_agent_id);
    });
}

Result<CognitionJob> enqueue_memory_cognition(MemoryCommandState& state, CognitionJobRequest request) {
    const auto now = now_rfc3339_utc_millis();
    return with_active_memory_session(state, [&](ActiveMemorySession& session) {
        return enqueue_cognition_job(session.store, session.agent, request, now);
    });
}

Result<MemorySensitiveFields> read_sensitive_memory_fields(MemoryCommandState& state, std::string_view memory_id) {
    return with_active_memory_session(state, [&](ActiveMemorySession& session) {
        // Uses the session's field cipher, the same one apply_memory_record_mutation passes on
        // when it writes a sensitive record.
        return read_sealed_memory_fields(session.store, session.owner, memory_id, *session.field_cipher);
    });
}

Result<std::optional<MemoryInjectionTrace>> read_memory_injection_trace(MemoryCommandState& state) {
    return with_active_memory_session_reading(state, [](db::Connection& store, const ActiveMemorySession&) {
        return read_latest_memory_injection_trace(store);
    });
}

Result<std::vector<MemoryContinuityEvent>> read_memory_continuity_events(MemoryCommandState& state) {
    return with_active_memory_session_reading(state, [](db::Connection& store, const ActiveMemorySession&) {
        return read_memory_continuity_event_json(store);
    });
}
Result<MemoryNodeGraphView> read_memory_node_graph(MemoryCommandState& state) {
    return with_active_memory_session_reading(
        state, [](db::Connection& store, const ActiveMemorySession&) { return read_memory_node_graph_view(store); });
}

Result<MemoryQueryPage> query_memory_records(MemoryCommandState& state, const MemoryQuery& query) {
    // Counted in a gate pass of its own, which ends before any batch starts, since each batch
    // enters the maintaining gate itself.
    const auto waiting = TRY(with_active_memory_session_reading(
        state, [](db::Connection& store, const ActiveMemorySession&) { return count_memory_records_awaiting_search(store); }));
    // The count picks one of three paths. With 0 waiting, neither branch runs. With 64, no rebuild
    // is started and one batch of up to 64 runs here. With 65, a rebuild is started; if that
    // succeeds, both conditions are false and the page is read at once from the rows already
    // indexed. The order of the two tests matters: start_memory_search_rebuild has a side effect
    // and must not run for a short queue.
    if (waiting > memory_search_inline_catch_up_limit && !start_memory_search_rebuild(state)) {
        // Nobody could run it in the background: caught up here, still a short batch per hold.
        while (TRY(catch_up_memory_search_batch(state, memory_search_refresh_batch))) {
        }
    } else if (waiting > 0 && waiting <= memory_search_inline_catch_up_limit) {
        // The few records the latest writes queued are indexed first, so the page shows them.
        (void)TRY(catch_up_memory_search_batch(state, static_cast<std::size_t>(waiting)));
    }
    // Read beside the other readers; records queued since (or left to the rebuild) make it say so.
    return with_active_memory_session_reading(state, [&](db::Connection& store, const ActiveMemorySession&) {
        return read_indexed_memory_records(store, query);
    });
}

Result<MemoryNodeGraphView> set_memory_profile_fact_suppression(MemoryCommandState& state,
                                                                NodeFactGovernanceRequest request, bool suppressed) {
    const auto now = now_rfc3339_utc_millis();
    return with_active_memory_session(state, [&](ActiveMemorySession& session) -> Result<MemoryNodeGraphView> {
        // The fields are filled by position, so their order must match
        // ProfileFactSuppressionRequest. The event names the owner as its principal, and a request
        // without an agent_id is recorded for the built-in agent. A restore takes the same path
        // with suppressed false.
        TRY(append_profile_fact_suppression_event(
            session.store,
            ProfileFactSuppressionRequest{std::move(request.key), suppressed, std::move(request.reason),
                                          session.owner.principal_id,
                                          request.agent_id.value_or(std::string(canonical_memory_agent_id)),
                                          std::move(request.conversation_id), now}));
        // Read in the same gate pass as the append, after it succeeded, so the returned graph is
        // built with the new event in the store.
        return read_memory_node_graph_view(session.store);
    });
}

}  // namespace orvel
