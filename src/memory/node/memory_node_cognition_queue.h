#pragma once
// The durable queue of turns held for a provider-assisted review: one task per
// captured turn, leased in batches of at most eight under a 30-second provider
// throttle, and closed as reviewed, retried with backoff, or dismissed.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "memory/node/provider_assisted_capture.h"

namespace orvel {

struct CognitionTaskInput {
    std::string activity_id;
    std::string role;
    std::string project_id;
    std::string agent_id;
    std::string conversation_id;
    std::string content;
    std::optional<std::string> source_message_id;
};

struct CognitionReviewBatch {
    std::vector<std::string> task_ids;
    CognitionReviewRequest request;
    std::string prompt;
};

// A lease whose review was never recorded is taken again after this long.
inline constexpr std::chrono::minutes cognition_lease_timeout{15};

// Returns the task id, also when the same turn was queued before.
Result<std::string> insert_memory_node_cognition_task(db::Connection& connection, const CognitionTaskInput& input,
                                                      std::string_view now);
// Nothing while throttled or when no task is due.
Result<std::optional<CognitionReviewBatch>> lease_memory_node_cognition_batch(db::Connection& connection,
                                                                             std::string_view now);
// With an error: the tasks wait for a retry (or are dismissed) and no
// candidate is returned. Without: the tasks are reviewed and the answer's
// candidates returned.
Result<std::vector<ProviderAssistedCandidate>> record_memory_node_cognition_review(
    db::Connection& connection, const CognitionReviewBatch& batch, const std::optional<std::string>& answer,
    std::string_view provider_id, std::string_view model_id, const std::optional<std::string>& error, bool retryable,
    std::string_view now);

}  // namespace orvel
