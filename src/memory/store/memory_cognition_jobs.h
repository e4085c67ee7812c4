#pragma once
// Cognition jobs: small deterministic work over the records an authenticated
// agent may see (freshness verdicts, a retrieval bundle, Markdown projections),
// enqueued idempotently and run in bounded batches, one transaction per job.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/database.h"
#include "core/result.h"
#include "memory/store/memory_command_inputs.h"
#include "memory/store/memory_principals.h"
#include "memory/store/memory_row_readers.h"
#include "memory/store/memory_side_records.h"

namespace orvel {

// The job of that id, or nothing; a stored kind or JSON that does not decode fails.
Result<std::optional<CognitionJob>> read_cognition_job(db::Connection& connection, std::string_view job_id);

// Returns the existing job unchanged when the same input was enqueued before.
Result<CognitionJob> enqueue_cognition_job(db::Connection& connection, const std::optional<MemoryPrincipal>& principal,
                                           const CognitionJobRequest& request, std::string_view created_at);

// Runs up to `limit` (1..100) queued jobs, oldest first. A database failure stops
// the run: earlier jobs stay closed, the failing one stays queued.
Result<CognitionRunOutcome> run_cognition_jobs(db::Connection& connection,
                                               const std::optional<MemoryPrincipal>& principal,
                                               std::string_view completed_at, std::uint64_t limit);

// Inside the caller's transaction: closes a queued job as failed or quarantined.
Result<CognitionJobOutcome> mark_cognition_job_terminal(db::Connection& connection, const QueuedCognitionJobRow& row,
                                                        std::string_view status, std::string_view error_text,
                                                        std::string_view completed_at);

// Inside the caller's transaction: the kind's work, then completion or a failed close.
Result<CognitionJobOutcome> perform_cognition_kind(db::Connection& connection, const MemoryPrincipal& principal,
                                                   const QueuedCognitionJobRow& row, CognitionKind kind,
                                                   const nlohmann::json& payload, std::string_view completed_at);

}  // namespace orvel
