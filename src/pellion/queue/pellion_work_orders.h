#pragma once
// Work orders: one-shot instructions run under the product's Delegate or Velmix
// wrapper, stored as a work-order record plus the queued turn that carries it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_records.h"
#include "pellion/turns/pellion_submission_gate.h"

namespace orvel {

struct PellionRuntime;

struct PellionWorkOrderEntry {
    std::string session_id;
    std::string work_order_id;
    std::string mode;
    std::string instruction;
    std::string model_id;
    std::optional<std::string> peer_model_id;
    std::string execution_instruction;
    std::vector<PellionAttachment> attachments;
    std::uint64_t now_ms = 0;
};

struct WorkOrderEnqueueOutcome {
    std::vector<QueuedTurn> batch;  // to start now; empty while the session works
    bool working = false;
    std::uint64_t queued_count = 0;
};

// A second call with the same id adds nothing and hands back an empty batch.
Result<WorkOrderEnqueueOutcome> enqueue_pellion_work_order(PellionRuntime& runtime, const PellionWorkOrderEntry& entry);
// Stored "Waiting for safe system resources" with the session marked as deferred; the
// pending-turn count.
Result<std::uint64_t> enqueue_resource_deferred_pellion_work_order(PellionRuntime& runtime,
                                                                   const PellionWorkOrderEntry& entry,
                                                                   std::string_view reason);

struct PellionWorkOrderSubmission {
    std::string session_id;
    std::string instruction;
    std::vector<PellionAttachment> attachments;  // already prepared
    std::string mode;
    std::string request_id;
};
// "duplicate", "queued" or "started" (queuedCount 0).
Result<PellionSubmitResult> submit_pellion_work_order(PellionRuntime& runtime,
                                                      const PellionWorkOrderSubmission& submission,
                                                      const PellionSubmissionActions& actions =
                                                          default_pellion_submission_actions());

}  // namespace orvel
