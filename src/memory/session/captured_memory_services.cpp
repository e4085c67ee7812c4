/*
 * Runs memory operations for callers that name an account instead of holding a session. Each such
 * call goes through with_captured_memory_account, which hands the active session to a lambda, and
 * the lambda passes that session's store to the node or record store function doing the work.
 * Functions that enter this gate and need a timestamp read the clock before entering it. Fact
 * capture from a turn shares one builder, which takes identity from the session and content from
 * the caller. Provider-assisted review runs as a cycle of enqueue, lease and finish, and the
 * candidates from finish can then be captured as facts.
 */
#include "memory/session/captured_memory_services.h"

#include "core/text.h"
#include "core/time.h"
#include "memory/memory_continuity_commands.h"
#include "memory/node/continuity_profile_fact.h"
#include "memory/node/memory_node_store.h"
#include "memory/node/profile_fact_capture_store.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_retrieval.h"
#include "memory/store/memory_row_readers.h"

namespace orvel {

Result<MemoryRetrievalBundle> retrieve_memory_bundle_for_account(MemoryCommandState& state,
                                                                 std::string_view account_ref,
                                                                 MemoryRetrievalRequest request) {
    // Taken before the gate is entered, so a wait there does not shift the time the bundle is
    // generated for.
    const auto now = now_rfc3339_utc_millis();
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) {
        return retrieve_canonical_memory_bundle(session.store, session.agent, std::move(request), now);
    });
}

// The steps run in a fixed order: classification, normalisation, owner check, write, node
// projection. A failure in the first three leaves the store untouched by the write.
Result<MemoryWriteOutcome> import_continuity_memory_record(MemoryCommandState& state, std::string_view account_ref,
                                                           MemoryRecord record) {
    // Checked before any lock, so it holds even while nobody is signed in.
    if (record.field_classification != MemoryFieldClassification::standard)
        return fail("continuity memory import only accepts standard classified records; restricted and sensitive "
                    "fields never cross the bridge");
    // The return type is spelled out because the body returns both a failure and a plain outcome,
    // from which a lambda cannot deduce a single type.
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session)
                                                                -> Result<MemoryWriteOutcome> {
        // Normalising comes first, so the owner check below and the write both see the same final
        // record.
        auto checked = TRY(normalize_continuity_profile_fact_record(std::move(record)));
        // The gate only proves which account is active. This check also ties the record itself to
        // that account through its provenance.
        if (checked.provenance.source_id != session.account_ref)
            return fail("continuity memory account authority does not match the active authenticated owner");
        auto outcome = TRY(write_memory_record_to_store(session.store, std::nullopt, std::move(checked)));
        // The record stays written when the node cannot take it.
        TRY(upsert_memory_profile_fact(session.store, outcome.record));
        // Reached only when both the write and the projection succeeded, so an error from this
        // function does not prove that nothing was stored.
        return outcome;
    });
}

namespace {

// Account, device and runtime id come from the session and never from the input, so a caller
// cannot attribute a turn to another owner.
ProfileFactCaptureTurn session_capture_turn(ActiveMemorySession& session, const TurnProfileFactInput& input,
                                            std::string now) {
    // The blank test runs on the trimmed name: "  " falls back to the canonical agent id, while "
    // helper " is stored as "helper".
    const auto agent = trim_unicode_whitespace(input.agent_name);
    ProfileFactCaptureTurn turn;
    turn.account_principal_id = session.account_ref;
    turn.origin_device_id = session.owner.device_id;
    turn.session_text = session.owner.runtime_id;
    turn.agent_id = agent.empty() ? std::string(canonical_memory_agent_id) : std::string(agent);
    turn.conversation_id = input.conversation_id;
    turn.source_kind = input.source_kind;
    turn.text = input.text;
    turn.recent_messages = input.evidence;
    turn.created_at = std::move(now);
    turn.source_message_id = input.source_message_id;
    return turn;
}

// Common path of the gated and ungated turn captures, so both build the turn the same way.
Result<ProfileFactCaptureOutcome> capture_turn_at(ActiveMemorySession& session, const TurnProfileFactInput& input,
                                                  std::string now) {
    return capture_turn_profile_facts(session.store, session_capture_turn(session, input, std::move(now)));
}

}  // namespace

// Compares no account: the facts go to whichever session is passed in, so the caller must keep
// that session held for the whole call.
Result<ProfileFactCaptureOutcome> capture_session_turn_profile_facts(ActiveMemorySession& session,
                                                                     const TurnProfileFactInput& input) {
    return capture_turn_at(session, input, now_rfc3339_utc_millis());
}

Result<ProfileFactCaptureOutcome> capture_turn_profile_facts_for_account(MemoryCommandState& state,
                                                                         std::string_view account_ref,
                                                                         const TurnProfileFactInput& input) {
    auto now = now_rfc3339_utc_millis();
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) {
        return capture_turn_at(session, input, std::move(now));
    });
}

Result<ProfileFactCaptureOutcome> capture_external_agent_profile_facts_for_account(MemoryCommandState& state,
                                                                                   std::string_view account_ref,
                                                                                   const TurnProfileFactInput& input) {
    auto now = now_rfc3339_utc_millis();
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) {
        auto turn = session_capture_turn(session, input, std::move(now));
        // Replaces the kind copied from the input, so input.source_kind has no effect on this
        // path.
        turn.source_kind = "orvel_node.external_agent_key";
        return capture_external_agent_profile_facts(session.store, turn);
    });
}

Result<std::vector<ProfileFactCaptureOutcome>> capture_provider_proposed_facts_for_account(
    MemoryCommandState& state, std::string_view account_ref, const CognitionReviewRequest& request,
    const std::vector<ProviderAssistedCandidate>& proposals) {
    const auto now = now_rfc3339_utc_millis();
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) {
        // Built inside the gate from the live session and filled by position, so the order
        // account, device, runtime must match the struct's fields.
        const SessionTexts texts{session.account_ref, session.owner.device_id, session.owner.runtime_id};
        return capture_provider_proposed_facts(session.store, request, proposals, texts, now);
    });
}

// First step of the review cycle. Enqueue, lease and finish each enter the gate separately, so the
// account is checked again at each step and no session is held while a provider works.
Result<std::string> enqueue_memory_node_cognition_task(MemoryCommandState& state, std::string_view account_ref,
                                                       const CognitionTaskInput& input) {
    const auto now = now_rfc3339_utc_millis();
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) {
        return insert_memory_node_cognition_task(session.store, input, now);
    });
}

// An empty optional is a successful call without a batch, which callers must tell apart from a
// failed Result.
Result<std::optional<CognitionReviewBatch>> lease_memory_node_cognition_tasks_for_account(
    MemoryCommandState& state, std::string_view account_ref) {
    const auto now = now_rfc3339_utc_millis();
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) {
        return lease_memory_node_cognition_batch(session.store, now);
    });
}

// Takes the batch obtained from the lease. Answer and error are both forwarded as they are, so a
// failed provider call is recorded through this same path, with retryable alongside it.
Result<std::vector<ProviderAssistedCandidate>> finish_memory_node_cognition_task_for_account(
    MemoryCommandState& state, std::string_view account_ref, const CognitionReviewBatch& batch,
    const CognitionReviewResult& result) {
    const auto now = now_rfc3339_utc_millis();
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) {
        return record_memory_node_cognition_review(session.store, batch, result.answer, result.provider_id,
                                                   result.model_id, result.error, result.retryable, now);
    });
}

Result<MemoryNodeContextResult> read_memory_node_context_for_account(MemoryCommandState& state,
                                                                     std::string_view account_ref,
                                                                     const MemoryNodeContextRequest& request) {
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) {
        return select_memory_node_context(session.store, request);
    });
}

// The lambda captures nothing, since the counts depend on the session's store alone.
Result<MemoryNodeCounts> read_memory_node_counts_for_account(MemoryCommandState& state,
                                                             std::string_view account_ref) {
    return with_captured_memory_account(
        state, account_ref, [](ActiveMemorySession& session) { return read_memory_node_counts(session.store); });
}

}  // namespace orvel
