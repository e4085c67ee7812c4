#pragma once
// The one way a turn reaches a session: validated, then started, queued behind the
// running turn, or started in place of it (steer); a request id seen before is a
// duplicate and changes nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_records.h"
#include "pellion/turns/pellion_turn_start.h"

namespace orvel {

struct PellionRuntime;

// A phone-requested turn: the policy key ("runtime.pellion.<runtime id>") and model
// the phone saw.
struct ContinuityTurnContext {
    std::string model_policy_key;
    std::string model_id;
};

struct PellionSubmission {
    std::string session_id;
    std::string text;
    std::vector<PellionAttachment> attachments;
    std::string disposition;
    std::string request_id;
    std::optional<ContinuityTurnContext> continuity;
};

struct PellionSubmitResult {
    std::string request_id;
    std::string status;  // "started", "steered", "queued", "duplicate"
    std::uint64_t queued_count = 0;
    bool operator==(const PellionSubmitResult&) const = default;
};
// {"requestId","status","queuedCount"} in that order.
std::string PellionSubmitResult_to_json_text(const PellionSubmitResult& result);

// What the gate hands its decisions to; tests record them.
struct PellionSubmissionActions {
    std::function<Status(PellionRuntime&, std::string_view session_id, std::string_view text,
                         const std::vector<PellionAttachment>&, const std::optional<std::string>& request_id,
                         const std::vector<QueuedTurn>& batch, const std::optional<PellionLaunchExpectation>&)>
        dispatch;
    std::function<Status(PellionRuntime&, std::string_view session_id, std::string_view summary)> interrupt;
};
PellionSubmissionActions default_pellion_submission_actions();

// Queued behind a running turn; nothing when the session is not working (or, without
// after_dispatch, when the disposition is not "queue").
Result<std::optional<std::uint64_t>> enqueue_pellion_turn(PellionRuntime& runtime, std::string_view session_id,
                                                          std::string_view disposition, bool after_dispatch,
                                                          std::string_view request_id, std::string_view instruction,
                                                          const std::vector<PellionAttachment>& attachments);
Result<std::uint64_t> enqueue_resource_deferred_pellion_turn(PellionRuntime& runtime, std::string_view session_id,
                                                             std::string_view request_id, std::string_view instruction,
                                                             const std::vector<PellionAttachment>& attachments,
                                                             std::string_view reason);

Result<PellionSubmitResult> gate_pellion_submission(PellionRuntime& runtime, const PellionSubmission& submission,
                                                    const PellionSubmissionActions& actions =
                                                        default_pellion_submission_actions());

// The request id must be a UUID (32 hex, 36 hyphenated, 38 in braces, 45 as a URN).
Result<PellionSubmitResult> submit_pellion_turn(PellionRuntime& runtime, PellionSubmission submission,
                                                const PellionSubmissionActions& actions =
                                                    default_pellion_submission_actions());
// Always "queue", with a new request id.
Result<PellionSubmitResult> send_pellion_turn(PellionRuntime& runtime, std::string_view session_id,
                                              std::string_view text, std::vector<PellionAttachment> attachments,
                                              const PellionSubmissionActions& actions =
                                                  default_pellion_submission_actions());
// A phone turn: the request id must be a contract identifier.
Result<PellionSubmitResult> submit_remote_pellion_turn(PellionRuntime& runtime, PellionSubmission submission,
                                                       const PellionSubmissionActions& actions =
                                                           default_pellion_submission_actions());

bool is_pellion_submission_request_id(std::string_view text);
bool is_pellion_contract_identifier(std::string_view text);

}  // namespace orvel
