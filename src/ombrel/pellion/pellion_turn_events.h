#pragma once
// What the phone learns about its turn: one status event per request and
// status, on the request's own stream, and at most four bounded milestones, at
// least a second apart, on a desktop-owned progress stream.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionTurnIdentity {
    std::string request_id;
    std::string conversation_id;
    std::string lifecycle_id;
};

inline constexpr std::string_view kPellionQueuedSummary = "Pellion remote turn is queued for local policy selection";
inline constexpr std::string_view kPellionRunningSummary = "Pellion accepted the remote turn for local execution";
inline constexpr std::string_view kPellionInterruptedSummary =
    "Interrupted when ORVEL OS restarted; the provider outcome is unknown";

// The status revision: "queued" 1, "running" 2, every other status 3.
std::int64_t pellion_turn_status_revision(std::string_view status);
// The ids anyone can recompute for the doorbell.
std::string pellion_turn_status_event_id(std::string_view account_ref, std::string_view request_id,
                                         std::string_view status);
std::string pellion_turn_status_receipt_id(std::string_view account_ref, std::string_view request_id,
                                           std::string_view status);
std::string pellion_progress_stream_id(std::string_view account_ref, std::string_view request_id);

// Returns the status receipt id. The caller checks the account authority.
Result<std::string> append_pellion_turn_status_event(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                     const PellionTurnIdentity& turn,
                                                     const std::optional<std::string>& model_id,
                                                     std::string_view status, std::string_view summary);

// Milestones "accepted", "work_started", "done", "failed". Returns the event id,
// or nothing when the cap or the one-second spacing skipped it.
Result<std::optional<std::string>> append_pellion_turn_milestone_event(
    WorkspaceDatabase& db, const PellionEventAuthor& author, const PellionTurnIdentity& turn,
    std::string_view milestone, const std::optional<std::string>& runtime_id,
    const std::optional<std::string>& model_id);

}  // namespace orvel
