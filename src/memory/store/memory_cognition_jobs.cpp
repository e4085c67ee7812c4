/*
 * Queues small jobs in the memory_cognition_jobs table, later runs them, and closes them with a
 * receipt. A run reads a batch of the agent's queued rows and passes them one by one to
 * process_queued_cognition_job, which opens a transaction and hands the decoded kind and payload
 * to perform_cognition_kind. That function computes the output and ends in complete_cognition_job
 * or mark_cognition_job_terminal. Both update only a row that is still queued, so a job closes
 * once, and both write their receipt in the caller's transaction, so row and receipt stand or fall
 * together.
 */
#include "memory/store/memory_cognition_jobs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/continuity_identifier.h"
#include "core/json_text_reader.h"
#include "core/strict_utc_timestamp.h"
#include "core/text.h"
#include "memory/credential_material.h"
#include "memory/store/memory_agent_shares.h"
#include "memory/store/memory_markdown_export.h"
#include "memory/store/memory_record_orderings.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_record_view.h"
#include "memory/store/memory_retrieval.h"
#include "memory/store/memory_store_rows.h"

namespace orvel {

namespace {

constexpr std::string_view kSelectCognitionJobColumns =
    "SELECT job_id, agent_id, kind, payload_json, input_hash, status, output_json, output_hash, receipt_id, "
    "created_at, completed_at, error_text FROM memory_cognition_jobs";

// Parses the kind and the JSON columns back into typed form. The first one that does not parse
// fails the whole decode, so a caller gets a full job or an error.
Result<CognitionJob> decode_cognition_job(const QueuedCognitionJobRow& row) {
    CognitionJob job;
    job.job_id = row.job_id;
    job.agent_id = row.agent_id;
    auto kind = parse_stored_cognition_kind(row.kind);
    if (!kind) return fail(memory_conversion_error(0, kind.error()));
    job.kind = *kind;
    auto payload = JsonTextReader(row.payload_json).read_value();
    if (!payload) return fail(memory_conversion_error(0, payload.error()));
    job.payload = std::move(*payload);
    job.input_hash = row.input_hash;
    job.status = row.status;
    // Of the writes in this file only complete_cognition_job sets this column, so a queued, failed
    // or quarantined job has no output.
    if (row.output_json) {
        auto output = JsonTextReader(*row.output_json).read_value();
        if (!output) return fail(memory_conversion_error(0, output.error()));
        job.output = std::move(*output);
    }
    job.output_hash = row.output_hash;
    job.receipt_id = row.receipt_id;
    job.created_at = row.created_at;
    job.completed_at = row.completed_at;
    if (row.error_text) job.error = protect_cognition_error_text(*row.error_text);
    return job;
}

// Closes a job as completed. The output must be a JSON object, because the loop below asks its
// iterator for keys and nlohmann::json throws for that on an array; the three output helpers all
// return objects.
Result<CognitionJobOutcome> complete_cognition_job(db::Connection& connection, const QueuedCognitionJobRow& row,
                                                   CognitionKind kind, const nlohmann::json& output,
                                                   std::string_view completed_at) {
    const auto canonical = canonicalize_json_value(output);
    const auto output_hash = TRY(canonical_json_sha256_hex(canonical));
    std::vector<std::string> result_keys;
    for (auto it = canonical.begin(); it != canonical.end(); ++it) result_keys.push_back(it.key());
    const std::string kind_text(cognition_kind_to_string(kind));
    // The receipt comes before the UPDATE because the row stores its receipt_id. The proof lists
    // only the output's top-level keys, for example agentId, memoryIds and scope for a retrieval
    // bundle; the values are covered by the hash.
    auto receipt = TRY(record_memory_receipt(
        connection, MemoryReceiptInput{.action = "memory.cognition." + kind_text,
                                       .status = "completed",
                                       .target_id = row.job_id,
                                       .input_hash = row.input_hash,
                                       .output_hash = output_hash,
                                       .proof = nlohmann::json{{"agentId", row.agent_id},
                                                               {"kind", kind_text},
                                                               {"deterministic", true},
                                                               {"resultKeys", result_keys}},
                                       .created_at = completed_at}));
    const auto output_text = TRY(value_canonical_json_text(canonical));
    TRY(connection.run(
        "UPDATE memory_cognition_jobs SET status = 'completed', output_json = ?2, output_hash = ?3, "
        "receipt_id = ?4, completed_at = ?5, error_text = NULL WHERE job_id = ?1 AND status = 'queued'",
        row.job_id, output_text, output_hash, receipt.receipt_id, completed_at));
    // Zero changed rows means the job was closed or removed after the batch was read. The error
    // makes process_queued_cognition_job leave without a commit, which also undoes the receipt
    // just written.
    if (connection.changes() != 1) return fail("cognition job is no longer queued");
    auto job = TRY(read_cognition_job(connection, row.job_id));
    if (!job) return fail("completed cognition job was not found");
    return CognitionJobOutcome{.job_id = row.job_id,
                               .status = "completed",
                               .job = std::move(*job),
                               .receipt = std::move(receipt),
                               .error = std::nullopt};
}

// Freshness is judged against completed_at, the time the caller passed in, and not against a clock
// read here.
Result<nlohmann::json> refresh_freshness_output(db::Connection& connection, const MemoryAgentShare& share,
                                                std::string_view completed_at) {
    const auto records = TRY(select_memory_records(connection, false));
    return nlohmann::json{{"staleMemoryIds", collect_stale_memory_ids(records, share, completed_at)},
                          {"evaluatedAt", completed_at}};
}

Result<nlohmann::json> retrieval_bundle_output(db::Connection& connection, const MemoryAgentShare& share,
                                               const QueuedCognitionJobRow& row, const nlohmann::json& payload) {
    auto request = MemoryRetrievalRequest_deserialize_value(payload);
    if (!request)
        return fail("build_retrieval_bundle requires a MemoryRetrievalRequest payload: " + request.error());
    TRY(validate_memory_retrieval_filters(*request));
    const auto terms = collect_memory_query_terms(request->query);
    const auto records = TRY(select_memory_records(connection, false));
    auto selected = filter_retrievable_memory_records(records, *request, terms, share);
    rank_memory_records(selected, terms);
    // The cut is made after ranking, so it drops the tail of the ranked list. With a limit of 2
    // and five selected records, two ids are pushed and the third pass breaks; a list shorter than
    // the limit is returned whole.
    const auto limit = clamp_memory_retrieval_limit(request->limit);
    std::vector<std::string> ids;
    for (const auto& record : selected) {
        if (ids.size() == limit) break;
        ids.push_back(record.memory_id);
    }
    return nlohmann::json{
        {"memoryIds", ids}, {"scope", memory_scope_to_string(request->scope)}, {"agentId", row.agent_id}};
}

// Renders the named records to Markdown, all or nothing: one id that is missing or outside the
// share fails the job, and no partial list is stored. An empty memoryIds array is accepted and
// gives an empty projections list.
Result<nlohmann::json> obsidian_projection_output(db::Connection& connection, const MemoryAgentShare& share,
                                                  const nlohmann::json& payload) {
    if (!payload.is_object() || !payload.contains("memoryIds") || !payload["memoryIds"].is_array())
        return fail("project_obsidian requires payload.memoryIds");
    std::vector<nlohmann::json> projections;
    for (const auto& element : payload["memoryIds"]) {
        // Elements that are not strings are skipped without an error, so ["m1", 7] projects m1
        // alone. An id listed twice is rendered twice, as nothing here removes duplicates.
        if (!element.is_string()) continue;
        const auto& id = element.get_ref<const std::string&>();
        const auto record = TRY(read_memory_record_by_id(connection, id));
        if (!record) return fail("memory record not found for projection: " + id);
        if (!memory_record_visible_to_share(share, *record))
            return fail("memory cognition denied: record is restricted, sensitive, or outside the agent share");
        const auto markdown = TRY(render_memory_record_markdown(*record));
        projections.push_back(nlohmann::json{{"memoryId", record->memory_id},
                                             {"contentHash", record->content_hash},
                                             {"eventId", record->event_id},
                                             {"markdown", markdown}});
    }
    // Sorting makes the stored order follow the memory ids and not the payload, so ["b", "a"] and
    // ["a", "b"] give the same output and output hash.
    sort_json_records_by_memory_id(projections);
    return nlohmann::json{{"projections", projections}};
}

// The job is processed inside its own immediate transaction; an error rolls it back.
Result<CognitionJobOutcome> process_queued_cognition_job(db::Connection& connection, const MemoryPrincipal& principal,
                                                         const QueuedCognitionJobRow& row,
                                                         std::string_view completed_at) {
    auto transaction = TRY(db::Transaction::immediate(connection));
    // A TRY inside this lambda returns from the lambda only; the outer TRY then leaves the
    // function before the commit. Terminal closes come back as ordinary outcomes, not as errors,
    // and therefore reach the commit below.
    auto outcome = TRY([&]() -> Result<CognitionJobOutcome> {
        if (trim_unicode_whitespace(row.agent_id) != principal.agent_id)
            return mark_cognition_job_terminal(connection, row, "quarantined",
                                               "cognition job has no matching authenticated agent binding",
                                               completed_at);
        auto kind = parse_stored_cognition_kind(row.kind);
        // A kind or payload that cannot be parsed would fail the same way on a later run. Closing
        // the job as failed takes it out of the queue, where oldest-first order would otherwise
        // select it again ahead of newer jobs.
        if (!kind) return mark_cognition_job_terminal(connection, row, "failed", kind.error(), completed_at);
        auto payload = JsonTextReader(row.payload_json).read_value();
        if (!payload)
            return mark_cognition_job_terminal(connection, row, "failed",
                                               "cognition payload is invalid: " + payload.error(), completed_at);
        return perform_cognition_kind(connection, principal, row, *kind, *payload, completed_at);
    }());
    TRY(transaction.commit());
    return outcome;
}

}  // namespace

Result<std::optional<CognitionJob>> read_cognition_job(db::Connection& connection, std::string_view job_id) {
    auto row = TRY(connection.query_optional(std::string(kSelectCognitionJobColumns) + " WHERE job_id = ?1",
                                             read_queued_cognition_job_row, job_id));
    if (!row) return std::optional<CognitionJob>();
    return std::optional<CognitionJob>(TRY(decode_cognition_job(*row)));
}

Result<CognitionJob> enqueue_cognition_job(db::Connection& connection, const std::optional<MemoryPrincipal>& principal,
                                           const CognitionJobRequest& request, std::string_view created_at) {
    const auto agent = TRY(require_authenticated_memory_agent(principal));
    TRY(require_enabled_agent_share(connection, agent));
    // One id everywhere: " job.a" and "job.a" must not become two jobs.
    const std::string job_id(trim_unicode_whitespace(request.job_id));
    TRY(check_continuity_contract_identifier("cognition.jobId", job_id));
    TRY(parse_strict_utc_timestamp("cognition.createdAt", created_at));
    // Canonical form makes key order irrelevant: {"b":1,"a":2} and {"a":2,"b":1} yield the same
    // hash and count as the same input.
    const auto payload = canonicalize_json_value(request.payload);
    const std::string kind(cognition_kind_to_string(request.kind));
    // The hash covers the agent, so a job id already used by another agent is refused as different
    // input. It leaves out created_at, so a repeat with a later timestamp still matches and gets
    // the first job back with its original time.
    const auto input_hash = TRY(
        canonical_json_sha256_hex(nlohmann::json{{"agentId", agent.agent_id}, {"kind", kind}, {"payload", payload}}));

    // The existence check runs under the write lock, so a concurrent enqueue of
    // the same job from another connection is answered like a repeat.
    auto transaction = TRY(db::Transaction::immediate(connection));
    if (auto existing = TRY(read_cognition_job(connection, job_id))) {
        if (existing->input_hash != input_hash) return fail("cognition job id was reused with different input");
        // No commit is needed on this path, since nothing has been written. The returned job may
        // already be completed or failed; it is not queued again.
        return std::move(*existing);
    }
    const auto payload_json = TRY(value_canonical_json_text(payload));
    TRY(connection.run(
        "INSERT INTO memory_cognition_jobs (job_id, kind, payload_json, input_hash, status, created_at, agent_id) "
        "VALUES (?1, ?2, ?3, ?4, 'queued', ?5, ?6)",
        job_id, kind, payload_json, input_hash, created_at, agent.agent_id));
    TRY(record_memory_receipt(connection, MemoryReceiptInput{.action = "memory.cognition.enqueue",
                                                             .status = "queued",
                                                             .target_id = job_id,
                                                             .input_hash = input_hash,
                                                             .output_hash = std::nullopt,
                                                             .proof = nlohmann::json{{"agentId", agent.agent_id},
                                                                                     {"deterministic", true},
                                                                                     {"kind", kind}},
                                                             .created_at = created_at}));
    // Reading the job back before the commit means that a row which does not decode fails the
    // call, and the insert and its receipt are rolled back.
    auto job = TRY(read_cognition_job(connection, job_id));
    if (!job) return fail("queued cognition job was not found");
    TRY(transaction.commit());
    return std::move(*job);
}

Result<CognitionRunOutcome> run_cognition_jobs(db::Connection& connection,
                                               const std::optional<MemoryPrincipal>& principal,
                                               std::string_view completed_at, std::uint64_t limit) {
    const auto agent = TRY(require_authenticated_memory_agent(principal));
    TRY(parse_strict_utc_timestamp("cognition.completedAt", completed_at));
    // Only the running agent's jobs: another agent's stay queued for its own run.
    const auto rows = TRY(connection.query_all(std::string(kSelectCognitionJobColumns) +
                                                   " WHERE agent_id = ?2 AND status = 'queued' "
                                                   "ORDER BY created_at ASC, job_id ASC LIMIT ?1",
                                               read_queued_cognition_job_row,
                                               effective_memory_cognition_limit(limit), agent.agent_id));
    CognitionRunOutcome run;
    for (const auto& row : rows) {
        auto outcome = TRY(process_queued_cognition_job(connection, agent, row, completed_at));
        // For one completed and one failed job, results ends with two entries, completed with one
        // and receipts with two. The copies have to be taken before the outcome is moved into
        // results.
        if (outcome.job && outcome.job->status == "completed") run.completed.push_back(*outcome.job);
        if (outcome.receipt) run.receipts.push_back(*outcome.receipt);
        run.results.push_back(std::move(outcome));
    }
    return run;
}

// The protected form of the error goes into the receipt, the row and the outcome, so none of them
// gets the raw text. The output columns are left untouched.
Result<CognitionJobOutcome> mark_cognition_job_terminal(db::Connection& connection, const QueuedCognitionJobRow& row,
                                                        std::string_view status, std::string_view error_text,
                                                        std::string_view completed_at) {
    const auto protected_error = protect_cognition_error_text(error_text);
    auto receipt = TRY(record_memory_receipt(
        connection,
        MemoryReceiptInput{
            .action = "memory.cognition.terminal",
            .status = status,
            .target_id = row.job_id,
            .input_hash = row.input_hash,
            .output_hash = std::nullopt,
            .proof = nlohmann::json{{"agentId", row.agent_id}, {"error", protected_error}, {"deterministic", true}},
            .created_at = completed_at}));
    TRY(connection.run("UPDATE memory_cognition_jobs SET status = ?2, receipt_id = ?3, completed_at = ?4, "
                       "error_text = ?5 WHERE job_id = ?1 AND status = 'queued'",
                       row.job_id, status, receipt.receipt_id, completed_at, protected_error));
    if (connection.changes() != 1) return fail("cognition job is no longer queued");
    // A failed read is tolerated here: the job field stays empty and the close still stands. This
    // matters when the stored kind does not parse, because read_cognition_job fails on such a row;
    // with TRY the close would be rolled back and the job would stay queued.
    auto job = read_cognition_job(connection, row.job_id);
    return CognitionJobOutcome{.job_id = row.job_id,
                               .status = std::string(status),
                               .job = job ? std::move(*job) : std::nullopt,
                               .receipt = std::move(receipt),
                               .error = protected_error};
}

Result<CognitionJobOutcome> perform_cognition_kind(db::Connection& connection, const MemoryPrincipal& principal,
                                                   const QueuedCognitionJobRow& row, CognitionKind kind,
                                                   const nlohmann::json& payload, std::string_view completed_at) {
    // The share is looked up again at run time, so a job queued while sharing was enabled is
    // closed as failed if the share has been disabled since.
    auto share = require_enabled_agent_share(connection, principal);
    if (!share) return mark_cognition_job_terminal(connection, row, "failed", share.error(), completed_at);
    const auto output = [&]() -> Result<nlohmann::json> {
        switch (kind) {
            case CognitionKind::refresh_freshness: return refresh_freshness_output(connection, *share, completed_at);
            case CognitionKind::build_retrieval_bundle: return retrieval_bundle_output(connection, *share, row, payload);
            case CognitionKind::project_obsidian: return obsidian_projection_output(connection, *share, payload);
        }
        return fail("unknown cognition kind");
    }();
    // An error from the output step, whatever its source, becomes a failed close that carries its
    // text. An error from complete_cognition_job is not turned into a close: it goes up to the
    // caller and the rollback leaves the job queued.
    if (!output) return mark_cognition_job_terminal(connection, row, "failed", output.error(), completed_at);
    return complete_cognition_job(connection, row, kind, *output, completed_at);
}

}  // namespace orvel
