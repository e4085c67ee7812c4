/*
 * Queues messages for review by a provider, leases due ones in small batches and records the
 * answer or the failure. A row starts as PENDING, becomes IN_PROGRESS when leased, and ends as
 * REVIEWED or DISMISSED, or goes to WAITING_RETRY and is leased again later. The lease is
 * committed before the batch is returned, so no transaction of this code stays open while the
 * caller waits for the provider. Times are stored as UTC text with milliseconds, which the queries
 * compare as strings.
 */
#include "memory/node/memory_node_cognition_queue.h"

#include <algorithm>

#include "core/column_types.h"
#include "core/text.h"
#include "core/time.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_text_redaction.h"

namespace orvel {

namespace {

// Names one row of the runtime state table, shared by all agents in the database, so the pause
// applies between batches and not per agent.
constexpr std::string_view cognition_throttle_key = "orvel.async_cognition.provider_throttle";
constexpr auto cognition_throttle = std::chrono::seconds(30);

// Rounds down to the millisecond, the precision that is stored, so the value used in arithmetic
// equals the text written. Text that does not parse falls back to the system clock.
SysMillis cognition_time(std::string_view now) {
    if (auto parsed = parse_rfc3339(now)) return std::chrono::floor<std::chrono::milliseconds>(*parsed);
    return std::chrono::floor<std::chrono::milliseconds>(system_clock().now());
}

std::string cognition_time_text(SysMillis at) { return format_rfc3339_utc_millis(at); }

}  // namespace

// The ids come from activity, role, agent and content, not from the time, so repeating a call
// gives the same id and INSERT OR IGNORE can drop the duplicate. The id is returned either way and
// does not tell whether a row was added.
Result<std::string> insert_memory_node_cognition_task(db::Connection& connection, const CognitionTaskInput& input,
                                                      std::string_view now) {
    // Hashes the full content, whereas the row keeps only a redacted prefix; messages that differ
    // after that prefix remain separate tasks.
    const auto content_hash = sha256_hex_of_text(input.content);
    const auto idempotency_key =
        sha256_hex_of_text(input.activity_id + ":" + input.role + ":" + input.agent_id + ":" + content_hash);
    auto task_id = "async-cognition-" + idempotency_key.substr(0, 24);
    const auto at = cognition_time_text(cognition_time(now));
    TRY(connection.run(
        "INSERT OR IGNORE INTO memory_node_cognition_tasks (task_id, idempotency_key, agent_id, conversation_id, "
        "source_message_id, project_id, role, content_summary, status, attempt_count, enqueued_at, leased_at, "
        "next_attempt_at, reviewed_at, provider_id, model_id, last_error, provider_response_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'PENDING', 0, ?9, NULL, ?9, NULL, '', '', '', NULL)",
        task_id, idempotency_key, input.agent_id, input.conversation_id, input.source_message_id, input.project_id,
        input.role, redact_memory_text_prefix(input.content, 1200), at));
    return task_id;
}

// An empty optional means either that the last batch was too recent or that nothing is due;
// database failures come back as errors.
Result<std::optional<CognitionReviewBatch>> lease_memory_node_cognition_batch(db::Connection& connection,
                                                                             std::string_view now) {
    const auto at = cognition_time(now);
    const auto at_text = cognition_time_text(at);
    // One transaction, so a failure part-way leases nothing and leaves the throttle as it was.
    auto transaction = TRY(db::Transaction::immediate(connection));
    // The immediate transaction already holds the write lock here, so two connections cannot both
    // read the same due rows and lease them twice.
    const auto throttled_at = TRY(connection.query_optional(
        "SELECT updated_at FROM memory_node_runtime_state WHERE state_key = ?1",
        [](const db::Statement& row) { return row.column_text(0); }, cognition_throttle_key));
    if (throttled_at) {
        // The gap is cut to whole seconds: 29.9 s counts as 29 and still waits, 30 s passes. A
        // stored time in the future gives a negative gap and also waits; one that does not parse
        // sets no wait.
        if (auto last = parse_rfc3339(*throttled_at);
            last && std::chrono::duration_cast<std::chrono::seconds>(at - *last) < cognition_throttle)
            return std::optional<CognitionReviewBatch>();
    }

    // A task leased longer ago than the lease timeout is due again: its review never came back.
    const auto lease_expired_before = cognition_time_text(at - cognition_lease_timeout);
    using Row = std::pair<std::string, CognitionReviewMessage>;
    // Longest-due tasks come first, and task_id settles ties so the order is repeatable.
    const auto rows = TRY(connection.query_all(
        "SELECT task_id, source_message_id, role, project_id, agent_id, conversation_id, content_summary "
        "FROM memory_node_cognition_tasks "
        "WHERE (status IN ('PENDING', 'WAITING_RETRY') AND next_attempt_at <= ?1) "
        "OR (status = 'IN_PROGRESS' AND leased_at < ?2) "
        "ORDER BY next_attempt_at, enqueued_at, task_id LIMIT 8",
        [](const db::Statement& row) -> Result<Row> {
            using namespace account_columns;
            CognitionReviewMessage message;
            message.task_id = TRY(text(row, 0));
            message.source_message_id = TRY(optional_text(row, 1));
            message.activity_id = message.source_message_id &&
                                          !trim_unicode_whitespace(*message.source_message_id).empty()
                                      ? *message.source_message_id
                                      : message.task_id;
            message.role = TRY(text(row, 2));
            message.project_id = TRY(optional_text(row, 3)).value_or("");
            message.agent_id = TRY(text(row, 4));
            message.conversation_id = TRY(text(row, 5));
            message.content_summary = TRY(text(row, 6));
            return Row{message.task_id, std::move(message)};
        },
        at_text, lease_expired_before));
    // Leaves before the throttle row is written, so finding nothing due does not start a new
    // 30-second wait.
    if (rows.empty()) return std::optional<CognitionReviewBatch>();

    CognitionReviewBatch batch;
    for (const auto& [task_id, message] : rows) {
        // Attempts are counted at the lease, so a review that never came back also lengthens the
        // delay after a later failure.
        TRY(connection.run("UPDATE memory_node_cognition_tasks SET status = 'IN_PROGRESS', "
                           "attempt_count = attempt_count + 1, leased_at = ?2 WHERE task_id = ?1",
                           task_id, at_text));
        batch.task_ids.push_back(task_id);
        batch.request.messages.push_back(message);
    }
    TRY(connection.run(
        "INSERT INTO memory_node_runtime_state (state_key, value_json, updated_at) VALUES (?1, '{}', ?2) "
        "ON CONFLICT(state_key) DO UPDATE SET updated_at = excluded.updated_at",
        cognition_throttle_key, at_text));
    // What follows only fills the batch in memory; the leases must be durable before the caller
    // can act on them.
    TRY(transaction.commit());
    batch.request.canonical_kinds = default_cognition_kinds();
    batch.request.max_candidates = 8;
    batch.prompt = build_cognition_review_prompt(batch.request);
    return std::optional<CognitionReviewBatch>(std::move(batch));
}

// When error is set, answer is ignored and no candidates are returned. Otherwise a missing answer
// is handled as an empty reply, and the tasks are still closed as REVIEWED.
Result<std::vector<ProviderAssistedCandidate>> record_memory_node_cognition_review(
    db::Connection& connection, const CognitionReviewBatch& batch, const std::optional<std::string>& answer,
    std::string_view provider_id, std::string_view model_id, const std::optional<std::string>& error, bool retryable,
    std::string_view now) {
    const auto at = cognition_time(now);
    const auto at_text = cognition_time_text(at);
    if (error) {
        const auto last_error = redact_memory_text(*error, 240);
        for (const auto& task_id : batch.task_ids) {
            const auto attempts = TRY(connection.query_one(
                "SELECT attempt_count FROM memory_node_cognition_tasks WHERE task_id = ?1",
                [](const db::Statement& row) { return row.column_int64(0); }, task_id));
            // A task never leased (attempt count 0) waits as long as a first failure.
            const auto exponent = std::clamp<std::int64_t>(attempts - 1, 0, 5);
            // Doubles from one minute: attempts 1, 2 and 3 wait 60, 120 and 240 s; from the sixth
            // on, 1920 is capped to 1800. A DISMISSED row gets a time too, but the lease query
            // does not select that status.
            const auto delay = std::min(std::chrono::seconds(60 << exponent), std::chrono::seconds(1800));
            // Only a task still in progress: a late answer to a lease that was taken
            // again must not reopen or overwrite a task already closed.
            TRY(connection.run("UPDATE memory_node_cognition_tasks SET status = ?2, next_attempt_at = ?3, "
                               "last_error = ?4, provider_id = ?5, model_id = ?6 "
                               "WHERE task_id = ?1 AND status = 'IN_PROGRESS'",
                               task_id, retryable ? "WAITING_RETRY" : "DISMISSED",
                               cognition_time_text(at + delay), last_error, provider_id, model_id));
        }
        return std::vector<ProviderAssistedCandidate>();
    }
    const auto reply = answer.value_or("");
    // Parses the raw reply, since redaction or the 4000 limit could damage its structure; the
    // redacted text is only what gets stored.
    auto candidates = parse_provider_assisted_candidates(reply, batch.request);
    const auto response = redact_memory_text(reply, 4000);
    for (const auto& task_id : batch.task_ids)
        TRY(connection.run("UPDATE memory_node_cognition_tasks SET status = 'REVIEWED', reviewed_at = ?2, "
                           "next_attempt_at = ?2, provider_id = ?3, model_id = ?4, last_error = '', "
                           "provider_response_json = ?5 WHERE task_id = ?1 AND status = 'IN_PROGRESS'",
                           task_id, at_text, provider_id, model_id, response));
    return candidates;
}

}  // namespace orvel
