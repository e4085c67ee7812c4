#include "memory/node/profile_fact_capture_store.h"

#include <variant>

#include "core/time.h"
#include "memory/node/memory_node_ids.h"
#include "memory/node/memory_node_store.h"
#include "memory/node/profile_fact_capture_plan.h"
#include "memory/node/turn_fact_capture.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_record_view.h"

namespace orvel {

namespace {

Result<ProfileFactCaptureOutcome> record_capture_rejection(db::Connection& connection,
                                                           const ProfileFactCaptureTurn& turn, std::string reason,
                                                           bool blocked) {
    const std::string_view event_type = blocked ? "profile.memory.blocked" : "profile.memory.skipped";
    const auto event_id = profile_memory_outcome_event_id(
        blocked ? "profile-memory-blocked:" : "profile-memory-skipped:", turn.conversation_id,
        turn.source_message_id, reason);
    TRY(append_memory_node_event(connection, event_type, turn.agent_id, turn.conversation_id, turn.source_message_id,
                                 nlohmann::json{{"reason", reason}}, "metadata_only", event_id,
                                 normalize_turn_timestamp(turn.created_at, system_clock())));
    return blocked ? blocked_capture_outcome(std::move(reason)) : skipped_capture_outcome(std::move(reason));
}

// A fact whose record was written but whose edge or live embedding was not
// (a write failing half-way) would stay unprojected, since the same value again
// is a duplicate; the duplicate restores what is missing.
Status repair_profile_fact_projection(db::Connection& connection, const MemoryRecord& existing) {
    const auto projected = TRY(connection.query_scalar<std::int64_t>(
        "SELECT (SELECT COUNT(*) FROM memory_node_edges WHERE to_node_id = ?1) > 0 AND "
        "(SELECT COUNT(*) FROM memory_node_embeddings WHERE source_node_id = ?1 AND is_stale = 0) > 0",
        existing.memory_id));
    if (projected) return {};
    return upsert_memory_profile_fact(connection, existing);
}

}  // namespace

Result<ProfileFactCaptureOutcome> record_profile_memory_skipped(db::Connection& connection,
                                                                const ProfileFactCaptureTurn& turn,
                                                                std::string reason) {
    return record_capture_rejection(connection, turn, std::move(reason), false);
}

Result<ProfileFactCaptureOutcome> classify_profile_fact_candidate(db::Connection& connection,
                                                                  const ProfileFactCaptureTurn& turn,
                                                                  const ProfileFactCandidate& candidate) {
    const auto checked = check_profile_fact_candidate(turn, candidate);
    if (const auto* rejected = std::get_if<ProfileFactCaptureOutcome>(&checked)) {
        const bool blocked = rejected->status == CaptureOutcomeStatus::blocked;
        return record_capture_rejection(connection, turn, rejected->reason, blocked);
    }
    const auto& fact = std::get<CheckedProfileFact>(checked);
    std::optional<MemoryRecord> existing;
    if (auto stored = TRY(read_memory_record_by_id(connection, profile_fact_memory_id(fact.key))))
        existing = project_memory_record_view(std::move(*stored));
    if (existing && is_duplicate_profile_fact(fact.value, *existing)) {
        TRY(repair_profile_fact_projection(connection, *existing));
        return record_profile_memory_skipped(connection, turn, "duplicate_noop");
    }

    auto write = plan_profile_fact_write(turn, candidate, fact, existing, system_clock());
    const auto stored = TRY(write_memory_record_to_store(connection, write.expected_revision, write.record));
    const auto& record = write.record;
    TRY(upsert_profile_fact_edge(connection, write.agent_node_id, record.memory_id, write.edge_payload,
                                 record.updated_at));
    TRY(upsert_profile_fact_embedding(connection, record.memory_id, record.event_id, fact.key, fact.value,
                                      record.updated_at));
    TRY(append_memory_node_event(connection, "profile.fact.updated", turn.agent_id, turn.conversation_id,
                                 turn.source_message_id, write.event_payload, "standard", record.event_id,
                                 record.updated_at));
    (void)stored;
    return write.outcome;
}

Result<ProfileFactCaptureOutcome> capture_turn_profile_facts(db::Connection& connection,
                                                             const ProfileFactCaptureTurn& turn) {
    auto screened = screen_turn_for_profile_fact(turn.text);
    if (auto* outcome = std::get_if<ProfileFactCaptureOutcome>(&screened)) {
        const bool blocked = outcome->status == CaptureOutcomeStatus::blocked;
        return record_capture_rejection(connection, turn, std::move(outcome->reason), blocked);
    }
    return classify_profile_fact_candidate(connection, turn, std::get<ProfileFactCandidate>(screened));
}

Result<ProfileFactCaptureOutcome> capture_external_agent_profile_facts(db::Connection& connection,
                                                                       const ProfileFactCaptureTurn& turn) {
    auto screened = screen_external_profile_fact(turn);
    if (auto* outcome = std::get_if<ProfileFactCaptureOutcome>(&screened)) {
        const bool blocked = outcome->status == CaptureOutcomeStatus::blocked;
        return record_capture_rejection(connection, turn, std::move(outcome->reason), blocked);
    }
    return classify_profile_fact_candidate(connection, turn, std::get<ProfileFactCandidate>(screened));
}

Result<std::vector<ProfileFactCaptureOutcome>> capture_provider_proposed_facts(
    db::Connection& connection, const CognitionReviewRequest& request,
    const std::vector<ProviderAssistedCandidate>& proposals, const SessionTexts& session, std::string_view time_text) {
    std::vector<ProfileFactCaptureOutcome> outcomes;
    for (const auto& item : prepare_provider_assisted_captures(request, proposals, session, time_text, system_clock()))
        outcomes.push_back(TRY(classify_profile_fact_candidate(connection, item.turn, item.candidate)));
    return outcomes;
}

}  // namespace orvel
