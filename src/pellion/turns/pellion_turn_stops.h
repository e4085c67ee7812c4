#pragma once
// Stopping turns: the interrupt of one session (the user's stop button, a steer),
// and the stop of everything an account runs when its authority ends.
#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace orvel {

struct PellionRuntime;

inline constexpr std::string_view pellion_stop_summary_user = "Stopped at your request";
inline constexpr std::string_view pellion_stop_summary_steer = "Superseded by your steer";

// Ends the session's active turn (its process tree within 3 s, or a launch before it
// resumes), settles the status and records the interruption. Queued work stays queued.
Status interrupt_pellion_session(PellionRuntime& runtime, std::string_view session_id, std::string_view summary);

// Raises the account's generation, stops every run of the account, settles and saves
// its sessions (batches in flight back in front of the queue) and releases the runs.
// Every run is stopped even when one fails; the first error is returned at the end.
Result<std::size_t> stop_pellion_turns_for_account_authority_change(PellionRuntime& runtime,
                                                                    std::string_view account_ref);

}  // namespace orvel
