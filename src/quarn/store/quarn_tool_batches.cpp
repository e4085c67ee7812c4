/*
 * Stores what a provider reply led to: either its tool calls with their results, or a closing
 * assistant message. Each path runs in one transaction that reads the run, adds messages, moves
 * the run to its next status and leaves receipts as evidence. The tool path first compares the
 * executed batch with the reply, using the JSON comparison below, and stages approvals beside the
 * calls they belong to. A caller's in-memory history is updated only once that transaction has
 * succeeded.
 */
#include "quarn/store/quarn_tool_batches.h"

#include <cmath>

#include "core/cut_off_mark.h"
#include "core/ids.h"
#include "core/json.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_tool_calls.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel {

namespace {

// An absent text becomes an explicit null, so its key stays present in the stored metadata and
// proofs.
nlohmann::json quarn_optional_json_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json quarn_provider_tool_calls_json(const std::vector<quarn::ProviderToolCall>& calls) {
    auto out = nlohmann::json::array();
    for (const auto& call : calls) out.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
    return out;
}

// The evidence kept in the provider receipt of both paths; it holds the number of tool calls, not
// their names or arguments.
nlohmann::json quarn_provider_response_proof(const quarn::ProviderChatReply& reply) {
    return {{"providerResponseId", quarn_optional_json_text(reply.response_id)},
            {"model", reply.model},
            {"usage", reply.usage},
            {"toolCallCount", reply.tool_calls.size()}};
}

// Compares by position, so the same calls in another order do not match. Arguments are compared as
// JSON values, not as text.
bool quarn_batch_matches_reply(const quarn::ProviderChatReply& reply, const std::vector<QuarnExecutedToolCall>& batch) {
    if (batch.size() != reply.tool_calls.size()) return false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& left = batch[i].call;
        const auto& right = reply.tool_calls[i];
        if (left.id != right.id || left.name != right.name || !quarn_json_values_equal(left.arguments, right.arguments))
            return false;
    }
    return true;
}

}  // namespace

// Stricter than the library's own ==, which takes 1 and 1.0 as equal: here a float equals only a
// float. Arrays and objects recurse through this function, so the rule holds at every depth.
bool quarn_json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
    using value_t = nlohmann::json::value_t;
    const bool a_float = a.type() == value_t::number_float;
    const bool b_float = b.type() == value_t::number_float;
    if (a_float || b_float) {
        if (!(a_float && b_float)) return false;
        const double x = a.get<double>();
        const double y = b.get<double>();
        // NaN equals nothing, itself included, while 0.0 and -0.0 count as equal.
        return !std::isnan(x) && x == y;
    }
    // The library reports unsigned numbers as integers too, so both storage forms arrive here.
    // This has to come before the type check below, which would call a signed 5 and an unsigned 5
    // different.
    if (a.is_number_integer() && b.is_number_integer()) {
        // Signed and unsigned integers of one value are the same integer.
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const auto& unsigned_value = a.is_number_unsigned() ? a : b;
            const auto& signed_value = a.is_number_unsigned() ? b : a;
            // The sign is tested before the cast: -1 cast to 64 unsigned bits is
            // 18446744073709551615 and would otherwise equal that number.
            return signed_value.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(signed_value.get<std::int64_t>()) == unsigned_value.get<std::uint64_t>();
        }
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!quarn_json_values_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of a in b also proves that b has no further keys, so
        // one walk is enough.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !quarn_json_values_equal(it.value(), *other)) return false;
        }
        return true;
    }
    // Only values of the same type that are neither numbers nor containers get here, such as
    // strings, booleans and null.
    return a == b;
}

// Opens no transaction of its own; the batch writer calls it inside the one it already holds. The
// approval starts as pending with no resolution time, and the result is read back from the stored
// row.
Result<QuarnToolApproval> stage_quarn_tool_approval(QuarnStore& store, std::string_view run_id,
                                                    std::string_view tool_call_id, std::string_view tool_id,
                                                    const nlohmann::json& preview) {
    // The id is made before sealing because the seal call takes it along with the owner, and the
    // row must carry the same id.
    const std::string approval_id = "quarn.approval." + new_uuid_v4_hyphenated();
    auto sealed = TRY(seal_quarn_payload_text(store.cipher(), store.owner_account_ref, "toolApproval", approval_id,
                                              "preview", to_compact_json(preview)));
    if (auto inserted = store.connection.run(
            "INSERT INTO quarn_tool_approvals (owner_account_ref, approval_id, run_id, tool_call_id, tool_id, status, "
            "preview_ciphertext, created_at, resolved_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, NULL)",
            store.owner_account_ref, approval_id, run_id, tool_call_id, tool_id, sealed, quarn_timestamp_now());
        !inserted)
        return fail("Unable to stage Quarn tool approval: " + inserted.error());
    return read_quarn_tool_approval(store, approval_id);
}

// Writes the assistant message first, then for each call its record, its tool-result message, its
// receipt and any approval, and last the provider receipt and the run's new status. The records
// come back in the order of the reply's calls. A failing step ends the work with its error.
Result<std::vector<QuarnToolCallRecord>> persist_quarn_tool_call_batch(
    QuarnStore& store, std::string_view run_id, const quarn::ProviderChatReply& reply,
    const std::vector<QuarnExecutedToolCall>& batch, std::int64_t iteration, std::string_view next_status,
    const std::optional<std::string>& error_code, const std::optional<std::string>& error_message,
    QuarnRunHistory* history) {
    // Checked before the transaction starts, so a batch with two results for a reply of three
    // calls writes nothing.
    if (!quarn_batch_matches_reply(reply, batch))
        return fail("Quarn refused to persist an incomplete provider tool-call batch");
    // Declared outside the transaction's lambda so that the collected messages outlive it and can
    // be handed to the history afterwards.
    QuarnWrittenMessages written;
    auto persisted = run_quarn_transaction(store.connection, [&]() -> Result<std::vector<QuarnToolCallRecord>> {
        auto run = TRY(read_quarn_run(store, run_id));
        // A reply without text is stored as an empty string, just like a reply whose text is
        // empty; providerContentWasNull keeps the two apart.
        nlohmann::json assistant_metadata = {{"providerResponseId", quarn_optional_json_text(reply.response_id)},
                                             {"providerContentWasNull", !reply.text.has_value()},
                                             {"providerToolCalls", quarn_provider_tool_calls_json(reply.tool_calls)},
                                             {"usage", reply.usage}};
        TRY(insert_quarn_message(store, run.conversation_id, run.run_id, std::nullopt, "assistant",
                                 reply.text.value_or(""), "completed", assistant_metadata, &written));
        // Filled with the reply's call ids before the loop, so the first result insert already
        // knows of the calls whose results follow it.
        QuarnPendingToolCalls pending;
        for (const auto& call : reply.tool_calls) pending.insert(call.id);
        std::vector<QuarnToolCallRecord> completed;
        for (const auto& entry : batch) {
            // Recorded before anything else of this entry, because the result metadata, the
            // receipt and the approval all refer to the tool_call_id it returns.
            auto call = TRY(record_completed_quarn_tool_call(store, run.run_id, entry.call.id, entry.call.name,
                                                             entry.call.arguments, iteration, entry.status,
                                                             entry.output, entry.error_message));
            nlohmann::json result_metadata = {{"providerToolCallId", entry.call.id},
                                              {"toolCallId", call.tool_call_id},
                                              {"resultStatus", entry.status}};
            // The message carries provider_result, while the call record above holds the entry's
            // output.
            TRY(insert_quarn_tool_result_of_newest(store, run.conversation_id, run.run_id,
                                                   to_compact_json(entry.provider_result), result_metadata, pending,
                                                   &written));
            TRY(insert_quarn_receipt(store, run.run_id, call.tool_call_id, "tool", entry.status, entry.summary,
                                     entry.proof));
            if (entry.approval_preview)
                TRY(stage_quarn_tool_approval(store, run.run_id, call.tool_call_id, call.tool_id,
                                              *entry.approval_preview));
            // Moved only now, since the approval above still reads the record's ids.
            completed.push_back(std::move(call));
        }
        TRY(insert_quarn_receipt(store, run.run_id, std::nullopt, "provider", "provider_response_received",
                                 "Quarn received a provider response", quarn_provider_response_proof(reply)));
        TRY(transition_quarn_run_from(store, run, next_status, reply.response_id, error_code, error_message));
        // Only these three statuses add a receipt for the run itself. Two calls ending in
        // "requires_action" leave four receipts: two for tools, one for the provider and one for
        // the run.
        if (next_status == "requires_action" || next_status == "cancelled" || next_status == "failed")
            TRY(insert_quarn_receipt(store, run.run_id, std::nullopt, "run", next_status,
                                     "Quarn turn stopped after tool handling",
                                     nlohmann::json{{"code", quarn_optional_json_text(error_code)}}));
        return completed;
    });
    // Runs after the transaction has succeeded, so a failed one adds no messages to the history
    // that the database did not keep. A null history is skipped.
    if (persisted && history) take_written_quarn_messages(*history, run_id, std::move(written));
    return persisted;
}

// Ends the run with this reply: a whole one completes it, and a cut-off one fails it but still
// keeps the text that arrived. Message, status, exit reason and receipts share one transaction.
Result<QuarnTurnResult> record_quarn_provider_response(QuarnStore& store, std::string_view run_id,
                                                       const quarn::ProviderChatReply& reply,
                                                       std::string_view assistant_text) {
    const bool whole = reply.is_whole();
    // Matters only when the reply is not whole; an end other than the length limit is then
    // recorded as "closed".
    const bool for_length = reply.end == quarn::ProviderReplyEnd::length;
    const std::string error = for_length ? "The provider stopped this reply at its length limit before its end"
                                         : "The provider's reply was cut off before its end";
    return run_quarn_transaction(store.connection, [&]() -> Result<QuarnTurnResult> {
        auto run = TRY(read_quarn_run(store, run_id));
        nlohmann::json metadata = {{"providerResponseId", quarn_optional_json_text(reply.response_id)},
                                   {"usage", reply.usage}};
        if (!whole) metadata["cutOff"] = for_length ? "length" : "closed";
        // The message is stored as "completed" even when the reply was cut off. The cut shows in
        // the marked text, in the cutOff metadata and in the run's "failed" status.
        auto message = TRY(insert_quarn_message(store, run.conversation_id, run.run_id, std::nullopt, "assistant",
                                                whole ? std::string(assistant_text) : marked_as_cut_off(assistant_text),
                                                "completed", metadata));
        if (whole) {
            TRY(transition_quarn_run_from(store, run, "completed", reply.response_id, std::nullopt, std::nullopt));
            TRY(record_quarn_run_exit_reason(store, run_id, "completed"));
        } else {
            TRY(transition_quarn_run_from(store, run, "failed", reply.response_id,
                                          std::string("provider_reply_cut_off"), error));
            TRY(record_quarn_run_exit_reason(store, run_id, "provider_error(provider_reply_cut_off)"));
        }
        auto proof = quarn_provider_response_proof(reply);
        // This path stores no tool calls, so the receipt says 0 whatever count the reply had.
        proof["toolCallCount"] = 0;
        TRY(insert_quarn_receipt(store, run.run_id, std::nullopt, "provider", "provider_response_received",
                                 "Quarn received a provider response", proof));
        // The run receipt names the assistant message in both cases, so the message has to be
        // inserted before it.
        if (whole)
            TRY(insert_quarn_receipt(store, run.run_id, std::nullopt, "run", "completed", "Quarn turn completed",
                                     nlohmann::json{{"assistantMessageId", message.message_id},
                                                    {"providerResponseId", quarn_optional_json_text(reply.response_id)}}));
        else
            TRY(insert_quarn_receipt(store, run.run_id, std::nullopt, "run", "failed", "Quarn turn failed",
                                     nlohmann::json{{"code", "provider_reply_cut_off"},
                                                    {"error", error},
                                                    {"assistantMessageId", message.message_id}}));
        // Read inside the transaction, so the result reflects the rows just written.
        return read_quarn_run_latest_assistant_message(store, run_id);
    });
}

}  // namespace orvel
