#pragma once
// What the coding view reads: the account's sessions, the transcript tail after a
// cursor, transcript pages backwards, the queue and the work orders. Copies only;
// nothing is saved.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "pellion/pellion_host_views.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct PellionRuntime;

inline constexpr std::size_t pellion_transcript_page_size = 200;

// Newest first (stable: equal times keep ascending ids); archived sessions included.
// The running-job count is refreshed in memory.
Result<std::vector<CodingSession>> list_pellion_sessions(PellionRuntime& runtime);
Result<std::vector<nlohmann::json>> read_pellion_events(PellionRuntime& runtime, std::string_view session_id,
                                                        std::uint64_t after_seq);
Result<PellionTranscriptPage> read_pellion_transcript_page(PellionRuntime& runtime, std::string_view session_id,
                                                           std::optional<std::uint64_t> before_seq);
Result<std::vector<QueuedTurnView>> list_pellion_queued_turns(PellionRuntime& runtime, std::string_view session_id);
// Newest first (stable).
Result<std::vector<PellionWorkOrder>> list_pellion_work_orders(PellionRuntime& runtime, std::string_view session_id);

// Pure forms over one session's events.
std::vector<nlohmann::json> pellion_events_after(const std::vector<nlohmann::json>& events, std::uint64_t after_seq);
PellionTranscriptPage pellion_transcript_page(const std::vector<nlohmann::json>& events,
                                              std::optional<std::uint64_t> before_seq);

// "fixed" or "adaptive" (trimmed); the session as it now is.
Result<CodingSession> set_pellion_model_policy(PellionRuntime& runtime, std::string_view session_id,
                                               std::string_view policy);

// Copies of the session's background jobs, in stored order.
Result<std::vector<BackgroundJob>> list_pellion_background_jobs(PellionRuntime& runtime, std::string_view session_id);

}  // namespace orvel
