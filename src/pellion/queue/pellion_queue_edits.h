#pragma once
// The user's hands on one waiting turn: run it now ahead of the queue (steer), change
// its text, or take it out. A turn is named by its request id, trimmed.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pellion/pellion_records.h"
#include "pellion/turns/pellion_submission_gate.h"

namespace orvel {

struct PellionRuntime;

inline constexpr std::string_view pellion_queued_steer_summary = "Superseded by your queued steer";

// "wake-" followed by a new random UUID.
std::string new_pellion_wake_request_id();

// The number of pending turns of the signed-in account's session.
Result<std::uint64_t> authorize_pellion_session_access(PellionRuntime& runtime, std::string_view session_id);

Status delete_pellion_queued_turn(PellionRuntime& runtime, std::string_view session_id, std::string_view request_id);
// The turn as it now waits (the front end sees it without its execution instruction).
Result<QueuedTurn> update_pellion_queued_turn(PellionRuntime& runtime, std::string_view session_id,
                                              std::string_view request_id, std::string_view text);
// "started", "steered" (the running turn was interrupted) or, under resource pressure, "queued".
Result<PellionSubmitResult> steer_pellion_queued_turn(PellionRuntime& runtime, std::string_view session_id,
                                                      std::string_view request_id,
                                                      const PellionSubmissionActions& actions =
                                                          default_pellion_submission_actions());

// "Queued: " and the first line of the text (no line end), cut to 100 characters.
std::string pellion_queued_edit_last_line(std::string_view text);

}  // namespace orvel
