#pragma once
// Memory services for work that learned its account earlier and runs apart
// from a command (Quarn runs, node routes, the continuity materialisation):
// each call runs only while the active memory session still belongs to that
// account, so such work can never reach another account's memory.
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/result.h"
#include "memory/memory_command_state.h"
#include "memory/node/memory_capture_records.h"
#include "memory/node/memory_node_cognition_queue.h"
#include "memory/node/memory_node_context_store.h"
#include "memory/node/memory_node_graph.h"
#include "memory/store/memory_command_inputs.h"
#include "memory/store/memory_continuity_event.h"
#include "memory/store/memory_continuity_signing.h"

namespace orvel {

// Generated for the agent principal at the call's time.
Result<MemoryRetrievalBundle> retrieve_memory_bundle_for_account(MemoryCommandState& state,
                                                                 std::string_view account_ref,
                                                                 MemoryRetrievalRequest request);

// A record pushed from the paired phone for that account: only standard
// records enter, only for the active session's own account; a profile fact
// is checked and projected into the memory node after the write.
Result<MemoryWriteOutcome> import_continuity_memory_record(MemoryCommandState& state, std::string_view account_ref,
                                                           MemoryRecord record);

// One user turn handed to fact capture.
struct TurnProfileFactInput {
    std::string agent_name;  // "quarn" when blank
    std::string conversation_id;
    std::optional<std::string> source_message_id;
    std::string source_kind;
    std::string text;
    std::vector<std::string> evidence;
};

// For a caller that already holds the session through a gate.
Result<ProfileFactCaptureOutcome> capture_session_turn_profile_facts(ActiveMemorySession& session,
                                                                     const TurnProfileFactInput& input);
Result<ProfileFactCaptureOutcome> capture_turn_profile_facts_for_account(MemoryCommandState& state,
                                                                         std::string_view account_ref,
                                                                         const TurnProfileFactInput& input);
// An outside agent's turn; its source kind is "orvel_node.external_agent_key".
Result<ProfileFactCaptureOutcome> capture_external_agent_profile_facts_for_account(MemoryCommandState& state,
                                                                                   std::string_view account_ref,
                                                                                   const TurnProfileFactInput& input);
Result<std::vector<ProfileFactCaptureOutcome>> capture_provider_proposed_facts_for_account(
    MemoryCommandState& state, std::string_view account_ref, const CognitionReviewRequest& request,
    const std::vector<ProviderAssistedCandidate>& proposals);

// The provider-assisted review queue of the account's memory node.
Result<std::string> enqueue_memory_node_cognition_task(MemoryCommandState& state, std::string_view account_ref,
                                                       const CognitionTaskInput& input);
Result<std::optional<CognitionReviewBatch>> lease_memory_node_cognition_tasks_for_account(
    MemoryCommandState& state, std::string_view account_ref);
struct CognitionReviewResult {
    std::optional<std::string> answer;  // the provider's reply when the call succeeded
    std::string provider_id;
    std::string model_id;
    std::optional<std::string> error;   // set when the call failed
    bool retryable = false;
};
Result<std::vector<ProviderAssistedCandidate>> finish_memory_node_cognition_task_for_account(
    MemoryCommandState& state, std::string_view account_ref, const CognitionReviewBatch& batch,
    const CognitionReviewResult& result);

// The context card of a prompt, with its trace stored when the card is not empty.
Result<MemoryNodeContextResult> read_memory_node_context_for_account(MemoryCommandState& state,
                                                                     std::string_view account_ref,
                                                                     const MemoryNodeContextRequest& request);
Result<MemoryNodeCounts> read_memory_node_counts_for_account(MemoryCommandState& state,
                                                             std::string_view account_ref);

// What a Quarn run holds: the shared state and the account it was started for.
struct CapturedMemoryAccess {
    std::shared_ptr<MemoryCommandState> state;
    std::string account_ref;

    Result<MemoryRetrievalBundle> retrieve_memory_bundle(MemoryRetrievalRequest request) const {
        return retrieve_memory_bundle_for_account(*state, account_ref, std::move(request));
    }
    Result<ProfileFactCaptureOutcome> capture_turn_profile_facts(const TurnProfileFactInput& input) const {
        return capture_turn_profile_facts_for_account(*state, account_ref, input);
    }
    Result<MemoryNodeContextResult> read_memory_node_context(const MemoryNodeContextRequest& request) const {
        return read_memory_node_context_for_account(*state, account_ref, request);
    }
    Result<std::string> enqueue_cognition_task(const CognitionTaskInput& input) const {
        return enqueue_memory_node_cognition_task(*state, account_ref, input);
    }
    Result<std::optional<CognitionReviewBatch>> lease_cognition_tasks() const {
        return lease_memory_node_cognition_tasks_for_account(*state, account_ref);
    }
    Result<std::vector<ProviderAssistedCandidate>> finish_cognition_task(const CognitionReviewBatch& batch,
                                                                         const CognitionReviewResult& result) const {
        return finish_memory_node_cognition_task_for_account(*state, account_ref, batch, result);
    }
    Result<std::vector<ProfileFactCaptureOutcome>> capture_provider_proposed_facts(
        const CognitionReviewRequest& request, const std::vector<ProviderAssistedCandidate>& proposals) const {
        return capture_provider_proposed_facts_for_account(*state, account_ref, request, proposals);
    }
};


}  // namespace orvel
