#pragma once
// Running an accepted background-job request: the command through /bin/sh in a process
// tree the host owns, its output in the job's log, one job at a time in the whole host,
// a monitor that records how it ended, and the wake message that tells the session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pellion/pellion_job_requests.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct PellionRuntime;

inline constexpr std::string_view pellion_job_already_running_text =
    "resource_pressure:ORVEL is already running a background job; this request remains durable for the next scan.";

// The session's job (new, or the one this request already started), or an error; an
// error beginning "resource_pressure:" asks the scan to defer the request.
Result<BackgroundJob> start_pellion_background_job(PellionRuntime& runtime, std::string_view owner_account_ref,
                                                   std::string_view session_id, const CheckedJobRequest& request);

// Records how a running job ended (nothing once the host is stopping or the job is no
// longer running) and, when the job asked for it, wakes the session. A failure text is
// added to the job's log first.
void complete_pellion_background_job(PellionRuntime& runtime, std::string_view session_id, std::string_view job_id,
                                     std::string_view status, std::optional<int> exit_code,
                                     std::string_view failure = {});

// The five lines the session is woken with.
std::string compose_pellion_background_wake_message(const BackgroundJob& job, std::string_view status,
                                                    std::optional<int> exit_code, std::uint64_t duration_ms,
                                                    std::string_view log_tail);

// True when queued, false when the queue is full (64).
Result<bool> queue_pellion_background_wake(PellionRuntime& runtime, std::string_view session_id,
                                           std::string_view message);
// Only a refusal for the missing local-execution consent is recorded (once).
void record_refused_pellion_background_wake(PellionRuntime& runtime, std::string_view owner_account_ref,
                                            std::string_view session_id, std::string_view start_error);
// Starts the wake as a turn when the session may run one now; queues it otherwise.
void wake_pellion_session_after_background_job(PellionRuntime& runtime, std::string_view session_id,
                                               std::string_view message);

// The signed-in account stops a running job of its session.
Status cancel_pellion_background_job(PellionRuntime& runtime, std::string_view session_id, std::string_view job_id);

}  // namespace orvel
