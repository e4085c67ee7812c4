#include "memory/session/memory_command_bodies.h"

#include <chrono>
#include <thread>

#include "core/time.h"
#include "memory/node/memory_node_store.h"
#include "memory/session/operator_memory_write.h"
#include "memory/store/memory_cognition_jobs.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_row_readers.h"
#include "memory/store/memory_sensitive_records.h"

namespace orvel {

Result<std::vector<MemoryRecord>> read_memory_records(MemoryCommandState& state, bool include_tombstones) {
    return with_active_memory_session_reading(state, [&](db::Connection& store, const ActiveMemorySession&) {
        return list_memory_records(store, include_tombstones);
    });
}

Result<MemoryWriteOutcome> write_memory_record(MemoryCommandState& state, MemoryRecordMutation mutation) {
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
        return update_memory_agent_share(session.store, canonical_memory_agent_id, session.owner, request, now);
    });
}

Result<std::optional<MemoryAgentShare>> read_memory_agent_share(MemoryCommandState& state) {
    return with_active_memory_session(state, [](ActiveMemorySession& session) {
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
    for (;;) {
        // The search rows catch up a batch per pass through the gate, so a call asked meanwhile
        // (the identity documents of the same screen) waits for one batch, not for all of them;
        // the pause lets a woken waiter take the locks before the next pass does.
        while (TRY(with_active_memory_session(state, [](ActiveMemorySession& session) {
            return refresh_memory_record_search_batch(session.store);
        })))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The page itself is read beside the other readers, from a moment with nothing queued
        // (the search then refreshes nothing); a record queued since sends it round again.
        auto page = TRY(with_active_memory_session_reading(
            state, [&](db::Connection& store, const ActiveMemorySession&) -> Result<std::optional<MemoryQueryPage>> {
                if (TRY(memory_record_search_is_behind(store))) return std::nullopt;
                return query_memory_records(store, query);
            }));
        if (page) return std::move(*page);
    }
}

Result<MemoryNodeGraphView> set_memory_profile_fact_suppression(MemoryCommandState& state,
                                                                NodeFactGovernanceRequest request, bool suppressed) {
    const auto now = now_rfc3339_utc_millis();
    return with_active_memory_session(state, [&](ActiveMemorySession& session) -> Result<MemoryNodeGraphView> {
        TRY(append_profile_fact_suppression_event(
            session.store,
            ProfileFactSuppressionRequest{std::move(request.key), suppressed, std::move(request.reason),
                                          session.owner.principal_id,
                                          request.agent_id.value_or(std::string(canonical_memory_agent_id)),
                                          std::move(request.conversation_id), now}));
        return read_memory_node_graph_view(session.store);
    });
}

}  // namespace orvel
