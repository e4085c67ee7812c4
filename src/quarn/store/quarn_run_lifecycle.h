#pragma once
// The Quarn run state machine and the operations that move runs through it:
// creation with a snapshot of everything the attempt depends on, claim for
// dispatch, failure, cancellation requests, retries, and the idempotent lookup
// of a turn by its request id.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_records.h"
#include "quarn/store/quarn_runtime_settings.h"

namespace orvel {

struct QuarnStore;

inline constexpr std::string_view kQuarnRetrySafePrivacyPolicy = "authorized_content_only.v1";

// What a run depends on, fixed when it is created.
struct QuarnRunSnapshot {
    std::string conversation_id;
    std::string requester_message_id;
    std::optional<std::string> provider;
    std::string provider_method;
    std::optional<std::string> credential_ref;
    std::string model;
    std::string privacy_policy;
    std::string history_cutoff_message_id;
    std::optional<std::string> retry_of_run_id;
    bool allow_memory_read = true;
};

struct QuarnRetrySource {
    std::string run_id;
    QuarnRunSnapshot snapshot;  // its retry link is ignored
};

// A run the caller must start (still queued), or the turn of an earlier
// acceptance or retry whose run already left the queue.
struct AcceptedQuarnTurn {
    std::variant<QuarnRun, QuarnTurnResult> value;

    bool must_start() const { return std::holds_alternative<QuarnRun>(value); }
    const QuarnRun& run() const {
        return must_start() ? std::get<QuarnRun>(value) : std::get<QuarnTurnResult>(value).run;
    }
};
using QuarnRetryOutcome = AcceptedQuarnTurn;

bool is_quarn_run_status(std::string_view status);
// The pairs transition_quarn_run admits.
bool is_quarn_run_transition_allowed(std::string_view from, std::string_view to);

// Inside the caller's transaction.
Result<QuarnRun> transition_quarn_run(QuarnStore& store, std::string_view run_id, std::string_view status,
                                      const std::optional<std::string>& provider_response_id,
                                      const std::optional<std::string>& error_code,
                                      const std::optional<std::string>& error_message);
// The same from the run as the caller read it in this transaction, without
// reading it back.
Status transition_quarn_run_from(QuarnStore& store, const QuarnRun& current, std::string_view status,
                                 const std::optional<std::string>& provider_response_id,
                                 const std::optional<std::string>& error_code,
                                 const std::optional<std::string>& error_message);

// Inside the caller's transaction: the queued run, its settings snapshot and its receipt.
Result<QuarnRun> create_quarn_run(QuarnStore& store, const QuarnRunSnapshot& snapshot);

// The newest attempt answering the request's message; none without the message.
// A message without any run gives none too (the caller reports it).
Result<std::optional<QuarnTurnResult>> find_quarn_turn_by_request_id(QuarnStore& store, std::string_view request_id);

// queued (and not cancelled) -> running, in its own transaction.
Result<QuarnRun> claim_quarn_run_for_dispatch(QuarnStore& store, std::string_view run_id);

Result<QuarnTurnResult> fail_quarn_run(QuarnStore& store, std::string_view run_id, std::string_view error_code,
                                       std::string_view error_message);

Result<QuarnRun> request_quarn_run_cancellation(QuarnStore& store, std::string_view run_id);

// Checks the source again inside its own transaction before it queues anything.
Result<QuarnRetryOutcome> queue_quarn_run_retry(QuarnStore& store, const QuarnRetrySource& source);
Result<QuarnRetryOutcome> retry_quarn_run_checked(QuarnStore& store, std::string_view run_id);

// The settings the run was created with; the current ones for a run older than snapshots.
Result<QuarnRuntimeSettings> read_quarn_run_settings(QuarnStore& store, std::string_view run_id);

// The 40 newest runs, by created_at then run_id, both descending.
Result<std::vector<QuarnRun>> list_recent_quarn_runs(QuarnStore& store);

}  // namespace orvel
