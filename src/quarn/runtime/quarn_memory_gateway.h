#pragma once
// The memory operations of one Quarn turn, bound to the account of the store
// the turn runs in. Scheduled and typed turns and the node lane all reach
// memory through it, so each reads and writes memory the same way. Immutable
// once built; an empty slot means that operation is unavailable.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "memory/session/captured_memory_services.h"
#include "quarn/commands/quarn_runtime_context.h"

namespace orvel::quarn {

struct QuarnMemoryGateway {
    // The principal check and the "Canonical ORVEL Node memory denied or failed: " prefix.
    std::function<Result<QuarnMemoryReadResult>(const QuarnMemoryReadRequest&)> read_canonical_memory;
    // Tags the turn with the source "quarn.runtime.user_message".
    std::function<Result<ProfileFactCaptureOutcome>(TurnProfileFactInput)> capture_user_message_memory;
    std::function<Result<MemoryNodeContextResult>(const MemoryNodeContextRequest&)> read_turn_memory_context;
    std::function<Result<std::string>(const CognitionTaskInput&)> enqueue_memory_cognition_task;
    std::function<Result<std::optional<CognitionReviewBatch>>()> lease_memory_cognition_task;
    // The proposals a reply carried, for the capture slot.
    std::function<Result<std::vector<ProviderAssistedCandidate>>(const CognitionReviewBatch&,
                                                                 const CognitionReviewResult&)>
        report_memory_cognition_task;
    std::function<Result<std::vector<ProfileFactCaptureOutcome>>(const CognitionReviewRequest&,
                                                                 const std::vector<ProviderAssistedCandidate>&)>
        apply_memory_provider_capture;
};

inline constexpr std::string_view kQuarnUserMessageMemorySource = "quarn.runtime.user_message";

// All seven slots over the memory command layer for that account.
std::shared_ptr<const QuarnMemoryGateway> bind_quarn_memory_gateway(std::shared_ptr<MemoryCommandState> state,
                                                                    std::string account_ref);

// A gateway over the runtime's memory command state for that account; a
// runtime built with a ready port shares one with only the read slot.
std::shared_ptr<const QuarnMemoryGateway> obtain_quarn_memory_gateway(const QuarnRuntimeContext& context,
                                                                      std::string_view account_ref);

}  // namespace orvel::quarn
