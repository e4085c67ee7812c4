#pragma once
// The session's background-job drop box, scanned from the host: a runtime writes
// requests/<uuid>.json, the host claims it by moving it to acks/.<name>.request, checks
// it, starts the job or defers it, and answers acks/<name> once and for good.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_job_requests.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct PellionRuntime;

using PellionJobStarter = std::function<Result<BackgroundJob>(PellionRuntime&, std::string_view owner_account_ref,
                                                              std::string_view session_id, const CheckedJobRequest&)>;

// acks/.<name>.request
std::filesystem::path pellion_claim_marker_path(const std::filesystem::path& acks_folder, std::string_view name);
// The request's name back from a marker; nothing unless it reads ".<x>.json.request".
std::optional<std::string> parse_pellion_claimed_request_name(const std::filesystem::path& marker);
// {"accepted":false,"deferred":true,"observedAt":<ms>,"reason":...}; errors are ignored.
void write_pellion_deferred_ack(const std::filesystem::path& path, std::string_view reason);

// Claims at most one request and starts at most one job per scan, never while any job
// of the host runs. Only regular, single-link files of this user in the user's private
// folders are taken; anything else is left alone and never blocks the requests after it.
// The jobs started (zero or one), or the first error.
Result<std::vector<BackgroundJob>> scan_pellion_background_job_requests(
    PellionRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id,
    const PellionJobStarter& start = {});

// The session's request scanner: one thread a session, scanning every two
// seconds for as long as the session is in the host's table for that owner and
// the host runs; a start while it runs adds none.
void spawn_pellion_background_job_watcher(PellionRuntime& runtime, std::string owner_account_ref,
                                          std::string session_id);
// The sessions whose scanner runs, in order.
std::vector<std::string> pellion_request_scanner_sessions_for_testing(PellionRuntime& runtime);

// The scan a turn makes as it ends, so a request written just before is not missed.
void scan_pellion_background_jobs_at_turn_end(PellionRuntime& runtime, std::string_view owner_account_ref,
                                              std::string_view session_id);

}  // namespace orvel
