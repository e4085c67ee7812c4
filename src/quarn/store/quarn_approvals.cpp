/*
 * Moves a staged tool effect from pending to approved or rejected, keeping the approval row, tool
 * call, conversation message, receipts and run in step. The approving path first claims the
 * approval, then the caller runs the effect, then approval stores its outcome and requeues the
 * run; a claim can be given back if the effect never began. Claiming and approving share one set
 * of checks, run anew each time because the rows may change in between. Rejection refuses a
 * claimed approval. Helpers that open no transaction of their own rely on the caller's, so that
 * their writes land together with the rest.
 */
#include "quarn/store/quarn_approvals.h"

#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_provider_tool_call_metadata.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_tool_calls.h"
#include "quarn/store/quarn_transaction.h"
#include "quarn/tools/quarn_spoken_approval.h"

namespace orvel {

namespace {

// The decoder reads these by position, so a change of order here must be matched there:
// `preview_ciphertext` is column 5 and `resolved_at` column 7.
constexpr std::string_view kQuarnApprovalColumns =
    "approval_id, run_id, tool_call_id, tool_id, status, preview_ciphertext, created_at, resolved_at";

Result<QuarnToolApproval> decode_quarn_tool_approval_row(const db::Statement& row, QuarnStore& store) {
    QuarnToolApproval approval;
    // Read ahead of the other columns because opening the sealed preview needs the approval id.
    approval.approval_id = TRY(quarn_text_column(row, 0));
    auto plaintext = TRY(open_quarn_sealed_column(row, 5, store.cipher(), store.owner_account_ref, "toolApproval",
                                                  approval.approval_id, "preview"));
    auto preview = parse_json_strict(plaintext);
    if (!preview) return fail(std::string(kQuarnPayloadInvalid));
    approval.preview = std::move(*preview);
    approval.run_id = TRY(quarn_text_column(row, 1));
    approval.tool_call_id = TRY(quarn_text_column(row, 2));
    approval.tool_id = TRY(quarn_text_column(row, 3));
    approval.status = TRY(quarn_text_column(row, 4));
    approval.created_at = TRY(quarn_text_column(row, 6));
    approval.resolved_at = TRY(quarn_optional_text_column(row, 7));
    return approval;
}

// Carries the rows already read by the checks to the claim and approve steps, which then work on
// the same records that were verified.
struct QuarnStagedApproval {
    QuarnToolApproval approval;
    QuarnRun run;
    QuarnToolCallRecord call;
    std::string argument_hash;
};

// Approve steps 1 to 5: every condition under which the staged effect may still be applied.
Result<QuarnStagedApproval> check_quarn_staged_approval(QuarnStore& store, std::string_view approval_id) {
    // The approval leads to its run and its call, so each read depends on the one before.
    // Everything here only reads; callers run it inside their transaction so that the state cannot
    // shift between these checks and their writes.
    QuarnStagedApproval staged;
    staged.approval = TRY(read_quarn_tool_approval(store, approval_id));
    if (staged.approval.status != "pending") return fail("Quarn tool approval is no longer pending");
    staged.run = TRY(read_quarn_run(store, staged.approval.run_id));
    if (staged.run.status != "requires_action") return fail("Quarn approval run is not waiting for an action");
    // A retry of the held run answers the same user message; resuming the held
    // run as well would leave two live runs for one turn.
    auto retries = TRY(store.connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM quarn_runs WHERE owner_account_ref = ?1 AND retry_of_run_id = ?2",
        store.owner_account_ref, staged.run.run_id));
    if (retries > 0) return fail("Quarn approval run was superseded by a retry");
    staged.call = TRY(read_quarn_tool_call(store, staged.approval.tool_call_id));
    // A staged call waits as "blocked". Any other status means it was already completed or failed,
    // and a different tool id means the approval describes some other effect.
    if (staged.call.status != "blocked" || staged.call.tool_id != staged.approval.tool_id)
        return fail("Quarn approval no longer matches the staged tool call");
    auto hash = staged.approval.preview.is_object() ? staged.approval.preview.find("argumentHash")
                                                    : staged.approval.preview.end();
    // The object test comes first so that `hash` is dereferenced only when it points at a real
    // member.
    if (!staged.approval.preview.is_object() || hash == staged.approval.preview.end() || !hash->is_string())
        return fail("Quarn approval preview has no argument hash");
    staged.argument_hash = hash->get<std::string>();
    // Hashes the arguments stored now and compares them with the hash in the preview. If the
    // preview was made for {"n":1} and the call now holds {"n":2}, the texts differ, so do the
    // hashes, and the approval is refused.
    if (sha256_hex_of_json_value(staged.call.arguments) != staged.argument_hash)
        return fail("Quarn approval arguments changed after preview");
    return staged;
}

Result<bool> is_quarn_tool_approval_claimed(QuarnStore& store, std::string_view approval_id) {
    // The SQL expression yields 1 or 0, so the claim time itself never has to be read or parsed.
    auto claimed = store.connection.query_scalar<std::int64_t>(
        "SELECT claimed_at IS NOT NULL FROM quarn_tool_approvals WHERE owner_account_ref = ?1 AND approval_id = ?2",
        store.owner_account_ref, approval_id);
    if (!claimed) return fail("Unable to load Quarn tool approval: " + claimed.error());
    return *claimed != 0;
}

// The tool-result message of the run that answers the call.
Result<QuarnMessage> find_quarn_tool_result_message(QuarnStore& store, std::string_view conversation_id,
                                                    std::string_view run_id, std::string_view tool_call_id) {
    auto messages = TRY(list_quarn_conversation_messages(store, conversation_id));
    // A conversation can hold tool results from several runs, so run, role and call id must all
    // agree. The first match wins, and messages whose metadata is not an object are passed over.
    for (auto& message : messages) {
        if (message.run_id != run_id || message.role != "tool" || !message.metadata.is_object()) continue;
        auto member = message.metadata.find("toolCallId");
        if (member != message.metadata.end() && member->is_string() &&
            member->get_ref<const std::string&>() == tool_call_id)
            return std::move(message);
    }
    return fail("Quarn approval has no matching provider tool result");
}

}  // namespace

std::string sha256_hex_of_json_value(const nlohmann::json& value) {
    auto text = write_quarn_json_text(value);
    return sha256_hex(text ? std::string_view(*text) : std::string_view());
}

Result<QuarnToolApproval> read_quarn_tool_approval(QuarnStore& store, std::string_view approval_id) {
    auto approval = store.connection.query_one(
        "SELECT " + std::string(kQuarnApprovalColumns) +
            " FROM quarn_tool_approvals WHERE owner_account_ref = ?1 AND approval_id = ?2",
        [&](const db::Statement& row) { return decode_quarn_tool_approval_row(row, store); }, store.owner_account_ref,
        approval_id);
    if (!approval) return fail("Unable to load Quarn tool approval: " + approval.error());
    return approval;
}

Result<std::vector<QuarnToolApproval>> list_pending_quarn_approvals(QuarnStore& store) {
    auto approvals = store.connection.query_all(
        "SELECT " + std::string(kQuarnApprovalColumns) +
            " FROM quarn_tool_approvals WHERE owner_account_ref = ?1 AND status = 'pending' "
            "ORDER BY created_at, approval_id",
        [&](const db::Statement& row) { return decode_quarn_tool_approval_row(row, store); }, store.owner_account_ref);
    if (!approvals) return fail("Unable to load Quarn approvals: " + approvals.error());
    return approvals;
}

Result<QuarnApprovalClaim> claim_quarn_tool_approval(QuarnStore& store, std::string_view approval_id) {
    // Declared outside the lambda because the registration must outlive the transaction and move
    // into the returned claim. On a failed transaction it is dropped with this function's scope.
    std::optional<QuarnLiveRunRegistration> live;
    TRY(run_quarn_transaction(store.connection, [&]() -> Status {
        const auto staged = TRY(check_quarn_staged_approval(store, approval_id));
        // Tested apart from the status, since a claimed approval still reads "pending" until its
        // outcome is stored.
        if (TRY(is_quarn_tool_approval_claimed(store, approval_id)))
            return fail("Quarn tool approval is already being resolved");
        // Registered before the commit: no recovery of this process sees the claim without its holder.
        live.emplace(staged.run.run_id);
        if (auto updated = store.connection.run(
                "UPDATE quarn_tool_approvals SET claimed_at = ?1 "
                "WHERE owner_account_ref = ?2 AND approval_id = ?3 AND status = 'pending' AND claimed_at IS NULL",
                quarn_timestamp_now(), store.owner_account_ref, approval_id);
            !updated)
            return fail("Unable to claim Quarn tool approval: " + updated.error());
        return {};
    }));
    // `live` holds a value here: the transaction can succeed only by passing the line that fills
    // it.
    return QuarnApprovalClaim(std::string(approval_id), std::move(*live));
}

// The claim is taken by value, so its run registration lasts until the clearing transaction has
// ended. The update touches only a pending row; a decided approval keeps its claim time, and
// matching no row still counts as success.
Status release_quarn_tool_approval_claim(QuarnStore& store, QuarnApprovalClaim claim) {
    return run_quarn_transaction(store.connection, [&]() -> Status {
        if (auto updated = store.connection.run(
                "UPDATE quarn_tool_approvals SET claimed_at = NULL "
                "WHERE owner_account_ref = ?1 AND approval_id = ?2 AND status = 'pending'",
                store.owner_account_ref, claim.approval_id());
            !updated)
            return fail("Unable to release Quarn tool approval: " + updated.error());
        return {};
    });
}

Result<QuarnRun> resolve_quarn_approval_run(QuarnStore& store, std::string_view run_id, std::string_view status,
                                            const std::optional<std::string>& error_code,
                                            const std::optional<std::string>& error_message) {
    // The only two ways out of "requires_action" here: the run goes on, or it ends.
    if (status != "queued" && status != "failed") return fail("Quarn approval resolution status is invalid");
    auto sealed = TRY(seal_quarn_optional_text(store.cipher(), store.owner_account_ref, run_id, error_message));
    const std::string now = quarn_timestamp_now();
    // The plain `error_message` column is cleared and the text kept only in sealed form. A queued
    // run gets a null `finished_at` because it will continue, while a failed one gets the same
    // timestamp as `updated_at`.
    if (auto updated = store.connection.run(
            "UPDATE quarn_runs SET status = ?1, error_code = ?2, error_message = NULL, error_message_ciphertext = ?3, "
            "finished_at = CASE WHEN ?1 = 'queued' THEN NULL ELSE ?4 END, updated_at = ?4 "
            "WHERE owner_account_ref = ?5 AND run_id = ?6 AND status = 'requires_action'",
            status, error_code, sealed, now, store.owner_account_ref, run_id);
        !updated)
        return fail("Unable to resolve Quarn approval run: " + updated.error());
    // An update that matches no row is not an SQL error, so the count is what reveals a run that
    // is absent, belongs to another owner or has left "requires_action". It must be read before
    // another statement changes it.
    if (store.connection.changes() != 1) return fail("Quarn approval run is no longer resumable");
    return read_quarn_run(store, run_id);
}

Status replace_quarn_approved_tool_result(QuarnStore& store, const QuarnMessage& message,
                                          std::string_view output_text, std::string_view result_status) {
    // The provider's call id is carried over so that the new answer still pairs with the call the
    // provider made.
    auto provider_call_id = TRY(read_tool_message_provider_call_id(message.metadata));
    auto tool_call_id = message.metadata.is_object() ? message.metadata.find("toolCallId") : message.metadata.end();
    if (!message.metadata.is_object() || tool_call_id == message.metadata.end() || !tool_call_id->is_string())
        return fail("Quarn provider tool result has no local tool call id");
    // Built afresh instead of patched: only these three members survive, and any other member of
    // the old metadata is dropped.
    nlohmann::json metadata = {{"providerToolCallId", provider_call_id},
                               {"toolCallId", *tool_call_id},
                               {"resultStatus", result_status}};
    auto sealed = TRY(seal_quarn_message_payload(store.cipher(), store.owner_account_ref, message.message_id,
                                                 MessagePayload{std::string(output_text), metadata}));
    // The row keeps its id, and only the payload is replaced. The plain columns are blanked so
    // that neither the output nor the metadata is stored outside the sealed payload.
    if (auto updated = store.connection.run(
            "UPDATE quarn_messages SET content = '', metadata_json = '{}', payload_ciphertext = ?1 "
            "WHERE owner_account_ref = ?2 AND message_id = ?3",
            sealed, store.owner_account_ref, message.message_id);
        !updated)
        return fail("Unable to replace approved tool result: " + updated.error());
    return {};
}

Result<QuarnRun> approve_quarn_tool_approval(QuarnStore& store, std::string_view approval_id,
                                             const QuarnApprovedToolOutcome& outcome) {
    return run_quarn_transaction(store.connection, [&]() -> Result<QuarnRun> {
        // Checked again although the claim did so, because time passed while the effect ran. This
        // has to precede completing the call, which takes it out of the "blocked" status the check
        // demands.
        auto staged = TRY(check_quarn_staged_approval(store, approval_id));
        TRY(complete_quarn_tool_call(store, staged.call.tool_call_id, "completed", outcome.output, std::nullopt));
        auto result_message =
            TRY(find_quarn_tool_result_message(store, staged.run.conversation_id, staged.run.run_id,
                                               staged.call.tool_call_id));
        // Two forms of the result are kept: `output` goes on the tool call record, while
        // `provider_result` becomes the text of the conversation message.
        auto output_text = write_quarn_json_text(outcome.provider_result);
        if (!output_text) return fail("Unable to encode approved tool output: " + output_text.error());
        TRY(replace_quarn_approved_tool_result(store, result_message, *output_text, "completed"));
        if (auto updated = store.connection.run(
                "UPDATE quarn_tool_approvals SET status = 'approved', resolved_at = ?1 "
                "WHERE owner_account_ref = ?2 AND approval_id = ?3 AND status = 'pending'",
                quarn_timestamp_now(), store.owner_account_ref, approval_id);
            !updated)
            return fail("Unable to approve Quarn tool effect: " + updated.error());
        // Including the argument hash ties the receipt to the exact arguments that were approved,
        // not just to the tool.
        nlohmann::json proof = {{"approvalId", staged.approval.approval_id},
                                {"toolId", staged.approval.tool_id},
                                {"argumentHash", staged.argument_hash},
                                {"effectCommitted", true}};
        // Two receipts are written for one call: the user's decision first, then the effect's own
        // result with the summary and proof handed in by the caller.
        TRY(insert_quarn_receipt(store, staged.run.run_id, staged.call.tool_call_id, "approval", "approved",
                                 "User approved the exact staged Quarn tool effect", proof));
        TRY(insert_quarn_receipt(store, staged.run.run_id, staged.call.tool_call_id, "tool", "completed",
                                 outcome.summary, outcome.proof));
        // The run becomes "queued" last, once the answer it will continue from is in place. If it
        // is no longer waiting, this fails and so does the whole approval.
        return resolve_quarn_approval_run(store, staged.run.run_id, "queued", std::nullopt, std::nullopt);
    });
}

Status record_quarn_interrupted_approved_effect(QuarnStore& store, std::string_view approval_id,
                                                std::string_view text) {
    const auto approval = TRY(read_quarn_tool_approval(store, approval_id));
    // An already decided approval is left untouched and reported as success, so repeating the call
    // is harmless.
    if (approval.status != "pending") return {};
    // The user approved it and it began: the approval is what the user decided.
    if (auto updated = store.connection.run(
            "UPDATE quarn_tool_approvals SET status = 'approved', resolved_at = ?1 "
            "WHERE owner_account_ref = ?2 AND approval_id = ?3 AND status = 'pending'",
            quarn_timestamp_now(), store.owner_account_ref, approval_id);
        !updated)
        return fail("Unable to approve Quarn tool effect: " + updated.error());
    const nlohmann::json output = {{"ok", false}, {"code", "runtime_interrupted"}, {"message", std::string(text)}};
    const auto call = TRY(read_quarn_tool_call(store, approval.tool_call_id));
    // A call that has already left "blocked" keeps its recorded result; only one still staged is
    // marked failed.
    if (call.status == "blocked")
        TRY(complete_quarn_tool_call(store, call.tool_call_id, "failed", output, std::string(text)));
    const auto run = TRY(read_quarn_run(store, approval.run_id));
    // The staged call's result told the model and the conversation that nothing ran.
    if (auto message = find_quarn_tool_result_message(store, run.conversation_id, run.run_id, call.tool_call_id)) {
        auto output_text = write_quarn_json_text(output);
        if (!output_text) return fail("Unable to encode approved tool output: " + output_text.error());
        TRY(replace_quarn_approved_tool_result(store, *message, *output_text, "failed"));
    }
    return {};
}

Result<QuarnTurnResult> reject_quarn_tool_approval(QuarnStore& store, std::string_view approval_id) {
    // Neither the argument hash nor the call is checked, since nothing will be executed. The tool
    // call and its result message stay as they were; only the approval, the run and the receipts
    // change.
    return run_quarn_transaction(store.connection, [&]() -> Result<QuarnTurnResult> {
        auto approval = TRY(read_quarn_tool_approval(store, approval_id));
        if (approval.status != "pending") return fail("Quarn tool approval is no longer pending");
        // A claimed effect may be running or have run: a rejection would record that nothing ran.
        if (TRY(is_quarn_tool_approval_claimed(store, approval_id)))
            return fail("Quarn tool approval is already being resolved");
        if (auto updated = store.connection.run(
                "UPDATE quarn_tool_approvals SET status = 'rejected', resolved_at = ?1 "
                "WHERE owner_account_ref = ?2 AND approval_id = ?3 AND status = 'pending'",
                quarn_timestamp_now(), store.owner_account_ref, approval_id);
            !updated)
            return fail("Unable to reject Quarn tool approval: " + updated.error());
        // Also enforces that the run is still waiting: if it is not, this fails and the rejection
        // written above does not stand.
        TRY(resolve_quarn_approval_run(store, approval.run_id, "failed", std::string("tool_approval_rejected"),
                                       std::string("The user rejected the staged tool effect")));
        TRY(record_quarn_run_exit_reason(store, approval.run_id, "approval_abandoned"));
        // `effectCommitted` is false here and true in the approval receipt, so the two decisions
        // can be told apart from the proof alone.
        nlohmann::json proof = {
            {"approvalId", approval.approval_id}, {"toolId", approval.tool_id}, {"effectCommitted", false}};
        TRY(insert_quarn_receipt(store, approval.run_id, approval.tool_call_id, "approval", "rejected",
                                 "User rejected the staged Quarn tool effect", proof));
        return read_quarn_run_latest_assistant_message(store, approval.run_id);
    });
}

// The ordered type keeps members in the order they are assigned. The spoken preview is derived
// from the stored one on each call, and `resolvedAt` is null until a resolution time is recorded.
nlohmann::ordered_json quarn_tool_approval_json(const QuarnToolApproval& approval) {
    nlohmann::ordered_json out;
    out["approvalId"] = approval.approval_id;
    out["runId"] = approval.run_id;
    out["toolCallId"] = approval.tool_call_id;
    out["toolId"] = approval.tool_id;
    out["status"] = approval.status;
    out["preview"] = approval.preview;
    const auto spoken = quarn_spoken_approval_preview(approval.preview);
    out["spokenPreview"] = {{"text", spoken.text}, {"coversEffect", spoken.covers_effect}};
    out["createdAt"] = approval.created_at;
    out["resolvedAt"] = json_or_null(approval.resolved_at);
    return out;
}

}  // namespace orvel
