/*
 * Stores Quarn runs as rows of quarn_runs and moves them from queued through running to completed,
 * failed, cancelled or requires_action. General status changes pass the transition table, while
 * claiming and cancellation requests write their own conditional updates. Creating, claiming,
 * failing and cancelling also insert a receipt, in the same transaction as the row it describes. A
 * retry is a new row that points at its source through retry_of_run_id and repeats its snapshot.
 * Creating and transitioning open no transaction themselves, so callers such as the retry and
 * failure paths wrap them in one.
 */
#include "quarn/store/quarn_run_lifecycle.h"

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "quarn/provider/secret_redaction.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_recovery.h"
#include "quarn/store/quarn_run_cancel_signals.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel {

namespace {

// Written into the LIMIT clause of list_recent_quarn_runs as text, so it must stay a plain
// integer.
constexpr int kQuarnRecentRunLimit = 40;

// A completed run has nothing to retry, and one that is queued, running or cancelling may still
// change, so these four statuses are refused.
bool is_quarn_run_retryable(const QuarnRun& run) {
    return run.status == "failed" || run.status == "cancelled" || run.status == "requires_action";
}

// Status is tested before the snapshot, so a run that is still active gets the status message even
// when it also lacks a snapshot.
Status check_quarn_retry_source(const QuarnRun& run) {
    if (!is_quarn_run_retryable(run)) return fail("Only failed, interrupted, or approval-gated Quarn runs may be retried");
    // Both parts must hold: the exact policy string and a cutoff id that is not blank. A cutoff of
    // spaces alone counts as missing, since it names no message at which the history could end.
    if (run.privacy_policy != kQuarnRetrySafePrivacyPolicy ||
        trim_unicode_whitespace(run.history_cutoff_message_id).empty())
        return fail("Legacy Quarn run has no retry-safe execution snapshot");
    return {};
}

// The values are matched to the struct by position, and several neighbours are plain strings, so a
// swapped pair would still compile. Keep this list in step with the field order of
// QuarnRunSnapshot. The retry link stays empty here, even when the run is itself a retry, because
// queue_quarn_run_retry sets it to the new source.
QuarnRunSnapshot quarn_run_snapshot_of(const QuarnRun& run) {
    return {run.conversation_id, run.requester_message_id, run.provider,  run.provider_method,
            run.credential_ref,  run.model,                run.privacy_policy, run.history_cutoff_message_id,
            std::nullopt,        run.allow_memory_read};
}

// Leaves out the conversation id and the credential reference, so neither enters a receipt through
// this object. The retry link is absent too; both callers add it as retryOf.
nlohmann::json quarn_run_snapshot_proof(const QuarnRunSnapshot& snapshot) {
    nlohmann::json proof = nlohmann::json::object();
    proof["requesterMessageId"] = snapshot.requester_message_id;
    proof["allowMemoryRead"] = snapshot.allow_memory_read;
    // An absent provider is written as an explicit null, so the key is present in the proof either
    // way.
    proof["provider"] = snapshot.provider ? nlohmann::json(*snapshot.provider) : nlohmann::json(nullptr);
    proof["providerMethod"] = snapshot.provider_method;
    proof["model"] = snapshot.model;
    proof["privacyPolicy"] = snapshot.privacy_policy;
    proof["historyCutoffMessageId"] = snapshot.history_cutoff_message_id;
    return proof;
}

// The newest run found by a column that links to another row, highest attempt first.
Result<std::optional<std::string>> newest_quarn_run_where(QuarnStore& store, std::string_view column,
                                                          std::string_view value) {
    // A column name cannot be a bound parameter, so it is spliced into the text and must come from
    // a literal, as it does in both callers. The value is bound. If two rows share an attempt
    // number, the later created_at wins.
    return store.connection.query_optional(
        "SELECT run_id FROM quarn_runs WHERE owner_account_ref = ?1 AND " + std::string(column) +
            " = ?2 ORDER BY attempt DESC, created_at DESC LIMIT 1",
        [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref, value);
}

}  // namespace

// Must list the same names as the transition table below; a status added to one alone would be
// refused by transition_quarn_run_from.
bool is_quarn_run_status(std::string_view status) {
    return status == "queued" || status == "running" || status == "cancelling" || status == "cancelled" ||
           status == "requires_action" || status == "completed" || status == "failed";
}

// Decides by the current status first, and a current status it does not know allows nothing. For
// example, queued to completed is refused because the run was never claimed, while running to
// completed is admitted.
bool is_quarn_run_transition_allowed(std::string_view from, std::string_view to) {
    if (from == "queued") return to == "queued" || to == "running" || to == "failed" || to == "cancelled";
    // Staying in running is allowed, so a run may pass through here repeatedly while it works, for
    // instance to store a newer provider response id.
    if (from == "running")
        return to == "running" || to == "cancelling" || to == "requires_action" || to == "completed" ||
               to == "failed" || to == "cancelled";
    // Once cancellation is under way the run can no longer become completed or requires_action, so
    // a late answer from the provider cannot undo the request.
    if (from == "cancelling") return to == "failed" || to == "cancelled";
    // Final statuses admit themselves and nothing else: failed to failed passes, failed to running
    // does not. A retry therefore needs a new row instead of reviving the old one.
    if (from == "completed" || from == "failed" || from == "cancelled" || from == "requires_action") return to == from;
    return false;
}

// Reads the run, applies the change and reads it again, so the result shows the stored row,
// timestamps included. Callers that already hold the row can save both reads with
// transition_quarn_run_from.
Result<QuarnRun> transition_quarn_run(QuarnStore& store, std::string_view run_id, std::string_view status,
                                      const std::optional<std::string>& provider_response_id,
                                      const std::optional<std::string>& error_code,
                                      const std::optional<std::string>& error_message) {
    if (!is_quarn_run_status(status)) return fail("Quarn run status is invalid");
    TRY(transition_quarn_run_from(store, TRY(read_quarn_run(store, run_id)), status, provider_response_id, error_code,
                                  error_message));
    return read_quarn_run(store, run_id);
}

Status transition_quarn_run_from(QuarnStore& store, const QuarnRun& current, std::string_view status,
                                 const std::optional<std::string>& provider_response_id,
                                 const std::optional<std::string>& error_code,
                                 const std::optional<std::string>& error_message) {
    // The table would refuse an unknown target as well, but with a message about the transition;
    // this check names the real cause.
    if (!is_quarn_run_status(status)) return fail("Quarn run status is invalid");
    const std::string& run_id = current.run_id;
    // The update below matches on owner and run id, not on the old status, so this check is only
    // as good as the row passed in. The caller must have read it in the same transaction.
    if (!is_quarn_run_transition_allowed(current.status, status))
        return fail("Quarn run transition from " + current.status + " to " + std::string(status) + " is invalid");
    // Provider and tool errors can echo credentials; none reaches the database.
    std::optional<std::string> redacted;
    if (error_message) redacted = quarn::redact_secret_values(*error_message);
    // A run without an error that stays without one keeps its sealed empty
    // error: every round of a run passes here, and a seal is most of its cost.
    // Left out of the statement, the column also spares SQLite the condition of
    // its partial index over the whole sealed value.
    std::optional<std::string> sealed;
    // An error already stored is replaced even when no new one is given: failed to failed without
    // a message seals an empty value over the old text. Only a run with no error before or after
    // skips the seal.
    if (redacted || current.error_message)
        sealed = TRY(seal_quarn_optional_text(store.cipher(), store.owner_account_ref, run_id, redacted));
    const std::string now = quarn_timestamp_now();
    // When this part is left out, ?4 no longer occurs in the statement, yet SQLite still counts
    // parameters up to the highest number, ?7, so the same argument list fits both texts. The
    // plain error_message column is set to NULL whenever the sealed one is written.
    const std::string_view sets_error = sealed ? "error_message = NULL, error_message_ciphertext = ?4, " : "";
    // A missing provider response id keeps the stored one, but a missing error code clears it. The
    // start time is set on the first move to running and kept on later ones, while a final status
    // sets the finish time each time it is written.
    if (auto updated = store.connection.run(
            "UPDATE quarn_runs SET status = ?1, provider_response_id = COALESCE(?2, provider_response_id), "
            "error_code = ?3, " + std::string(sets_error) +
            "started_at = CASE WHEN ?1 = 'running' AND (started_at IS NULL OR started_at = '') THEN ?5 "
            "ELSE started_at END, "
            "finished_at = CASE WHEN ?1 IN ('failed', 'cancelled', 'completed', 'requires_action') THEN ?5 "
            "ELSE finished_at END, updated_at = ?5 WHERE owner_account_ref = ?6 AND run_id = ?7",
            status, provider_response_id, error_code, sealed, now, store.owner_account_ref, run_id);
        !updated)
        return fail("Unable to transition Quarn run: " + updated.error());
    return {};
}

// Several statements depend on each other here, the attempt count and the insert above all, which
// is why the caller's transaction must cover the whole call.
Result<QuarnRun> create_quarn_run(QuarnStore& store, const QuarnRunSnapshot& snapshot) {
    auto settings = TRY(load_quarn_runtime_settings(store));
    // The settings are frozen into the row as JSON, so a later change to them does not reach this
    // run; read_quarn_run_settings reads this copy back.
    const std::string runtime_config = write_quarn_runtime_settings_json(settings);
    // Attempts are counted per requester message: with two runs stored for it, the next one gets
    // 3. Retries keep the message id and so continue the same count. Counting outside the
    // transaction of the insert could give two runs the same number.
    auto attempt = TRY(store.connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) + 1 FROM quarn_runs WHERE owner_account_ref = ?1 AND requester_message_id = ?2",
        store.owner_account_ref, snapshot.requester_message_id));
    const std::string run_id = "quarn.run." + new_uuid_v4_hyphenated();
    const std::string now = quarn_timestamp_now();
    // Sealing takes the run id, so the id has to be made first. This sealed empty error is the
    // value that transitions without an error later leave in place.
    auto sealed = TRY(seal_quarn_optional_text(store.cipher(), store.owner_account_ref, run_id, std::nullopt));
    // Marked before it can be committed: an opening elsewhere in this process
    // that sees it queued before its thread claims it must not end it.
    note_quarn_run_queued_here(run_id);
    if (auto inserted = store.connection.run(
            "INSERT INTO quarn_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, "
            "provider, provider_method, credential_ref, model, privacy_policy, history_cutoff_message_id, "
            "retry_of_run_id, status, cancellation_requested, allow_memory_read, error_message, "
            "error_message_ciphertext, runtime_config_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
            "?7, ?8, ?9, ?10, ?11, ?12, 'queued', 0, ?13, NULL, ?14, ?15, ?16, ?16)",
            store.owner_account_ref, run_id, snapshot.conversation_id, snapshot.requester_message_id, attempt,
            snapshot.provider, snapshot.provider_method, snapshot.credential_ref, snapshot.model,
            snapshot.privacy_policy, snapshot.history_cutoff_message_id, snapshot.retry_of_run_id,
            snapshot.allow_memory_read ? 1 : 0, sealed, runtime_config, now);
        !inserted)
        return fail("Unable to create Quarn run: " + inserted.error());
    auto proof = quarn_run_snapshot_proof(snapshot);
    // Written as null for a first attempt, so a reader of the receipt can tell it from a retry.
    proof["retryOf"] = snapshot.retry_of_run_id ? nlohmann::json(*snapshot.retry_of_run_id) : nlohmann::json(nullptr);
    TRY(insert_quarn_receipt(store, run_id, std::nullopt, "run", "queued", "Quarn turn queued", proof));
    return read_quarn_run(store, run_id);
}

// Goes from request id to message to newest run to that run's latest assistant message. Since a
// retry keeps the requester message and takes a higher attempt number, repeating the request after
// a retry finds the retry and not the first run. A missing message or run gives an empty optional;
// failed reads give an error.
Result<std::optional<QuarnTurnResult>> find_quarn_turn_by_request_id(QuarnStore& store, std::string_view request_id) {
    auto message = TRY(find_quarn_message_by_request_id(store, request_id));
    if (!message) return std::optional<QuarnTurnResult>();
    auto run_id = TRY(newest_quarn_run_where(store, "requester_message_id", message->message_id));
    if (!run_id) return std::optional<QuarnTurnResult>();
    return std::optional<QuarnTurnResult>(TRY(read_quarn_run_latest_assistant_message(store, *run_id)));
}

Result<QuarnRun> claim_quarn_run_for_dispatch(QuarnStore& store, std::string_view run_id) {
    return run_quarn_transaction(store.connection, [&]() -> Result<QuarnRun> {
        const std::string now = quarn_timestamp_now();
        // The test and the change are one statement, so of two callers claiming the same run only
        // one finds it still queued. A separate read before the update would leave a gap between
        // them. The cancellation flag is tested as well as the status.
        if (auto claimed = store.connection.run(
                "UPDATE quarn_runs SET status = 'running', started_at = COALESCE(started_at, ?1), updated_at = ?1 "
                "WHERE owner_account_ref = ?2 AND run_id = ?3 AND status = 'queued' AND cancellation_requested = 0",
                now, store.owner_account_ref, run_id);
            !claimed)
            return fail("Unable to claim Quarn run: " + claimed.error());
        // Zero rows means the run is unknown, belongs to another owner, has left the queue or was
        // cancelled; the message does not tell these apart. The count refers to the latest
        // statement, so it must be read before another write runs.
        if (store.connection.changes() != 1) return fail("Quarn run is not available for provider dispatch");
        auto run = TRY(read_quarn_run(store, run_id));
        nlohmann::json proof = nlohmann::json::object();
        proof["provider"] = run.provider ? nlohmann::json(*run.provider) : nlohmann::json(nullptr);
        proof["providerMethod"] = run.provider_method;
        proof["model"] = run.model;
        proof["allowMemoryRead"] = run.allow_memory_read;
        proof["privacyPolicy"] = run.privacy_policy;
        proof["historyCutoffMessageId"] = run.history_cutoff_message_id;
        TRY(insert_quarn_receipt(store, run.run_id, std::nullopt, "provider", "running", "Quarn provider turn started",
                                 proof));
        return run;
    });
}

// Puts the status, the exit reason and the receipt in one transaction, so a run does not show as
// failed without its explanation. A run that may not become failed, such as a completed one, stops
// at the transition and gets neither of the other two.
Result<QuarnTurnResult> fail_quarn_run(QuarnStore& store, std::string_view run_id, std::string_view error_code,
                                       std::string_view error_message) {
    // Redacted here because the text also goes into the receipt, which the redaction inside the
    // transition does not cover.
    const std::string redacted = quarn::redact_secret_values(error_message);
    return run_quarn_transaction(store.connection, [&]() -> Result<QuarnTurnResult> {
        TRY(transition_quarn_run(store, run_id, "failed", std::nullopt, std::string(error_code), redacted));
        // The code is wrapped to form the reason: a code of timeout is stored as
        // provider_error(timeout).
        TRY(record_quarn_run_exit_reason(store, run_id, "provider_error(" + std::string(error_code) + ")"));
        nlohmann::json proof = {{"code", error_code}, {"error", redacted}};
        TRY(insert_quarn_receipt(store, std::string(run_id), std::nullopt, "run", "failed", "Quarn turn failed",
                                 proof));
        return read_quarn_run_latest_assistant_message(store, run_id);
    });
}

Result<QuarnRun> request_quarn_run_cancellation(QuarnStore& store, std::string_view run_id) {
    auto requested = run_quarn_transaction(store.connection, [&]() -> Result<QuarnRun> {
        auto run = TRY(read_quarn_run(store, run_id));
        // A finished run is returned as it is, without flag, update or receipt, so a cancellation
        // that arrives too late is not an error.
        if (run.status == "failed" || run.status == "cancelled" || run.status == "completed" ||
            run.status == "requires_action")
            return run;
        // A queued run has not been claimed and can end at once. A running one goes to cancelling
        // and is finished by a later transition. A run already in cancelling is written again with
        // the same status and gets another receipt.
        const std::string status = run.status == "queued" ? "cancelled" : "cancelling";
        if (auto updated = store.connection.run(
                "UPDATE quarn_runs SET status = ?1, cancellation_requested = 1, "
                "finished_at = CASE WHEN ?1 = 'cancelled' THEN ?2 ELSE finished_at END, updated_at = ?2 "
                "WHERE owner_account_ref = ?3 AND run_id = ?4",
                status, quarn_timestamp_now(), store.owner_account_ref, run_id);
            !updated)
            return fail("Unable to request Quarn run cancellation: " + updated.error());
        TRY(insert_quarn_receipt(store, run.run_id, std::nullopt, "run", status, "Quarn cancellation requested",
                                 nlohmann::json{{"runId", run.run_id}}));
        // For a run in cancelling the exit reason stays open, because it may still end as failed.
        if (status == "cancelled") TRY(record_quarn_run_exit_reason(store, run_id, "cancelled"));
        return read_quarn_run(store, run_id);
    });
    // Signalled after the transaction has returned, so a request that could not be stored signals
    // nothing. Runs that were finished already or went straight from queued to cancelled do not
    // have this status and are passed over.
    if (requested && requested->status == "cancelling") signal_quarn_run_cancellation(requested->run_id);
    return requested;
}

// Asking twice for a retry of the same run gives the same new run, because an existing one is
// looked up first, in the transaction that would insert it.
Result<QuarnRetryOutcome> queue_quarn_run_retry(QuarnStore& store, const QuarnRetrySource& source) {
    return run_quarn_transaction(store.connection, [&]() -> Result<QuarnRetryOutcome> {
        // Looks for direct retries of this source. If run A was retried as B and B failed, asking
        // for A again returns the turn of B; a further attempt has to name B as its source.
        auto existing = TRY(newest_quarn_run_where(store, "retry_of_run_id", source.run_id));
        if (existing) {
            auto turn = TRY(read_quarn_run_latest_assistant_message(store, *existing));
            // A retry still in the queue is handed back as a run, which tells the caller to start
            // it. Once it has left the queue the turn is returned instead, so it is not started a
            // second time.
            if (turn.run.status == "queued") return QuarnRetryOutcome{std::move(turn.run)};
            return QuarnRetryOutcome{std::move(turn)};
        }
        // The check before the transaction may be stale: another writer can have
        // moved the source meanwhile (an approval requeued it, for one).
        TRY(check_quarn_retry_source(TRY(read_quarn_run(store, source.run_id))));
        QuarnRunSnapshot snapshot = source.snapshot;
        // Overwrites whatever link the given snapshot carried; the link is what the lookup above
        // finds next time.
        snapshot.retry_of_run_id = source.run_id;
        auto run = TRY(create_quarn_run(store, snapshot));
        auto proof = quarn_run_snapshot_proof(snapshot);
        proof["retryOf"] = source.run_id;
        // This comes on top of the receipt that create_quarn_run inserts, so a retry has two
        // queued receipts with different texts.
        TRY(insert_quarn_receipt(store, run.run_id, std::nullopt, "run", "queued", "Quarn turn retry queued", proof));
        return QuarnRetryOutcome{std::move(run)};
    });
}

// The first check refuses an unsuitable run before a transaction is opened. The snapshot copies
// provider, model, policy and cutoff from the source, but not its runtime settings:
// create_quarn_run loads the current ones for the new attempt.
Result<QuarnRetryOutcome> retry_quarn_run_checked(QuarnStore& store, std::string_view run_id) {
    auto run = TRY(read_quarn_run(store, run_id));
    TRY(check_quarn_retry_source(run));
    return queue_quarn_run_retry(store, QuarnRetrySource{run.run_id, quarn_run_snapshot_of(run)});
}

Result<QuarnRuntimeSettings> read_quarn_run_settings(QuarnStore& store, std::string_view run_id) {
    auto text = store.connection.query_one(
        "SELECT runtime_config_json FROM quarn_runs WHERE owner_account_ref = ?1 AND run_id = ?2",
        [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref, run_id);
    if (!text) return fail("Unable to load Quarn run settings: " + text.error());
    const std::string_view trimmed = trim_unicode_whitespace(*text);
    // Blank text and an empty object both mean that no settings were stored. Anything else that
    // fails to decode is an error, so damaged settings are not silently replaced by the current
    // ones.
    if (trimmed.empty() || trimmed == "{}") return load_quarn_runtime_settings(store);
    auto settings = read_quarn_runtime_settings_json(trimmed);
    if (!settings) return fail("Unable to decode Quarn run settings: " + settings.error());
    return settings;
}

Result<std::vector<QuarnRun>> list_recent_quarn_runs(QuarnStore& store) {
    // The run id settles the order of runs created at the same time, so the list is stable between
    // reads.
    return store.connection.query_all(
        "SELECT " + std::string(kQuarnRunColumns) +
            " FROM quarn_runs WHERE owner_account_ref = ?1 ORDER BY created_at DESC, run_id DESC LIMIT " +
            std::to_string(kQuarnRecentRunLimit),
        [&](const db::Statement& row) { return decode_quarn_run_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref);
}

}  // namespace orvel
