/*
 * Stores conversation messages and builds from them the history and the turn result of a run. All
 * inserts pass through write_quarn_message, which accepts a tool result only for a call that was
 * announced and is still unanswered. Text and metadata go into a sealed payload, while
 * provider_order in the plain row sets the sequence that listing and history follow. A
 * QuarnRunHistory grows step by step, either from the table or from messages just written, and its
 * last_order marks how far it has got.
 */
#include "quarn/store/quarn_messages.h"

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/text.h"
#include "quarn/store/quarn_history_repair.h"
#include "quarn/store/quarn_provider_tool_call_metadata.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_tool_calls.h"

namespace orvel {

namespace {

bool is_quarn_message_role(std::string_view role) {
    return role == "system" || role == "user" || role == "assistant" || role == "tool";
}

bool is_quarn_message_status(std::string_view status) {
    return status == "submitted" || status == "generating" || status == "completed" || status == "failed" ||
           status == "cancelled";
}

// The condition is pasted into the statement, so callers pass fixed text with placeholders and
// bind the values. The shared column list keeps the positions that decode_quarn_message_row reads
// the same for every query.
std::string quarn_message_select(std::string_view where) {
    return "SELECT " + std::string(kQuarnMessageColumns) + " FROM quarn_messages WHERE " + std::string(where);
}

// In provider order announced calls open and answered calls close, so the newest
// message that names the call decides: the conversation is read back from its
// end only as far as that message, not whole for every result.
Status check_quarn_tool_result_pending(QuarnStore& store, std::string_view conversation_id,
                                       const std::string& provider_call_id) {
    auto newest_first = TRY(store.connection.prepare_cached(
        quarn_message_select("owner_account_ref = ?1 AND conversation_id = ?2 AND role IN ('assistant', 'tool') "
                             "ORDER BY provider_order DESC, rowid DESC")));
    TRY(newest_first.bind_all(store.owner_account_ref, conversation_id));
    // If an assistant message announces c1 and a tool message answers it, a second result for c1
    // meets that answer first and is refused. If the same id is announced again later, the newer
    // announcement is met first and the result is accepted. An id that nobody announced runs off
    // the end into the same error.
    while (TRY(newest_first.step())) {
        auto message = TRY(decode_quarn_message_row(newest_first, store.owner_account_ref, store.cipher()));
        if (message.role == "assistant") {
            for (const auto& call : TRY(read_persisted_provider_tool_calls(message.metadata)))
                if (call.id == provider_call_id) return {};
        } else if (TRY(read_tool_message_provider_call_id(message.metadata)) == provider_call_id) {
            break;
        }
    }
    return fail("Quarn refused an orphan or duplicate provider tool result");
}

// Without a pending set the stored conversation decides whether a tool result is allowed; with
// one, the set alone decides. The function opens no transaction, so the insert and the
// conversation update form one unit only inside a transaction of the caller.
Result<QuarnMessage> write_quarn_message(QuarnStore& store, std::string_view conversation_id,
                                         const std::optional<std::string>& run_id,
                                         const std::optional<std::string>& request_id, std::string_view role,
                                         std::string_view content, std::string_view status,
                                         const nlohmann::json& metadata, QuarnPendingToolCalls* pending,
                                         QuarnWrittenMessages* written) {
    if (!is_quarn_message_role(role)) return fail("Quarn message role is invalid");
    if (!is_quarn_message_status(status)) return fail("Quarn message status is invalid");
    if (content.size() > kQuarnMessageMaxBytes) return fail("Quarn message exceeds 100000 characters");
    auto calls = TRY(read_persisted_provider_tool_calls(metadata));
    // An assistant message may consist of tool calls alone, so blank text is accepted there. A
    // blank tool result is refused like any other blank message.
    if (trim_unicode_whitespace(content).empty() && !(role == "assistant" && !calls.empty()))
        return fail("Quarn message is required");
    if (role != "assistant" && !calls.empty()) return fail("Only assistant messages may persist provider tool calls");
    if (role == "tool") {
        auto provider_call_id = TRY(read_tool_message_provider_call_id(metadata));
        // Erasing uses up the call: a second result with the same id erases 0 entries and is
        // refused, just like an id that was never announced. This happens before the insert, so
        // the id is gone from the caller's set even if a later step fails.
        if (!pending)
            TRY(check_quarn_tool_result_pending(store, conversation_id, provider_call_id));
        else if (pending->erase(provider_call_id) == 0)
            return fail("Quarn refused an orphan or duplicate provider tool result");
    }

    // The id is made before sealing because the sealing call takes it along with the owner.
    const std::string message_id = "quarn.message." + new_uuid_v4_hyphenated();
    const std::string created_at = quarn_timestamp_now();
    // Orders rise in steps of 10 within a conversation: the first message gets 0 + 10 = 10, and
    // after a highest order of 40 the next gets 50.
    auto order = store.connection.query_scalar<std::int64_t>(
        "SELECT COALESCE(MAX(provider_order), 0) + 10 FROM quarn_messages WHERE owner_account_ref = ?1 "
        "AND conversation_id = ?2",
        store.owner_account_ref, conversation_id);
    if (!order) return fail("Unable to allocate Quarn message order: " + order.error());
    auto sealed = TRY(seal_quarn_message_payload(store.cipher(), store.owner_account_ref, message_id,
                                                 MessagePayload{std::string(content), metadata}));
    // The plain content and metadata columns receive only '' and '{}'; the real values are in the
    // sealed payload.
    if (auto inserted = store.connection.run(
            "INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, run_id, request_id, role, "
            "content, status, metadata_json, created_at, payload_ciphertext, provider_order) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, '{}', ?8, ?9, ?10)",
            store.owner_account_ref, message_id, conversation_id, run_id, request_id, role, status, created_at, sealed,
            *order);
        !inserted)
        return fail("Unable to store Quarn message: " + inserted.error());
    // Uses the message's own timestamp, so the conversation's updated_at equals the created_at of
    // this message.
    if (auto touched = store.connection.run(
            "UPDATE quarn_conversations SET updated_at = ?1 WHERE owner_account_ref = ?2 AND conversation_id = ?3",
            created_at, store.owner_account_ref, conversation_id);
        !touched)
        return fail("Unable to store Quarn message: " + touched.error());
    // Reached only once both statements have succeeded, so a message that failed to be stored is
    // not remembered.
    remember_written_quarn_message(store, message_id, role, sealed, metadata);
    // The stored row holds exactly these values, so it is not read and opened back.
    QuarnMessage message{message_id,        std::string(conversation_id), run_id,    request_id,
                         std::string(role), std::string(content),         std::string(status), metadata, created_at};
    // The order travels beside the message, which does not carry it; take_written_quarn_messages
    // needs it to place the message in a history.
    if (written) written->emplace_back(message, *order);
    return message;
}

}  // namespace

Result<QuarnMessage> insert_quarn_message(QuarnStore& store, std::string_view conversation_id,
                                          const std::optional<std::string>& run_id,
                                          const std::optional<std::string>& request_id, std::string_view role,
                                          std::string_view content, std::string_view status,
                                          const nlohmann::json& metadata, QuarnWrittenMessages* written) {
    return write_quarn_message(store, conversation_id, run_id, request_id, role, content, status, metadata, nullptr,
                               written);
}

// Fixes the role and status and gives no request id. The caller's set must hold exactly the calls
// still open, since the stored messages are not consulted.
Result<QuarnMessage> insert_quarn_tool_result_of_newest(QuarnStore& store, std::string_view conversation_id,
                                                        const std::optional<std::string>& run_id,
                                                        std::string_view content, const nlohmann::json& metadata,
                                                        QuarnPendingToolCalls& pending,
                                                        QuarnWrittenMessages* written) {
    return write_quarn_message(store, conversation_id, run_id, std::nullopt, "tool", content, "completed", metadata,
                               &pending, written);
}

Result<QuarnMessage> read_quarn_message(QuarnStore& store, std::string_view message_id) {
    auto message = store.connection.query_one(
        quarn_message_select("owner_account_ref = ?1 AND message_id = ?2"),
        [&](const db::Statement& row) { return decode_quarn_message_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref, message_id);
    if (!message) return fail("Unable to load Quarn message: " + message.error());
    return message;
}

Result<std::vector<QuarnMessage>> list_quarn_conversation_messages(QuarnStore& store,
                                                                   std::string_view conversation_id) {
    // Rowid settles the sequence of messages with equal order, so repeated reads agree.
    return store.connection.query_all(
        quarn_message_select("owner_account_ref = ?1 AND conversation_id = ?2 ORDER BY provider_order, rowid"),
        [&](const db::Statement& row) { return decode_quarn_message_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref, conversation_id);
}

// No match is a success with an empty optional, which lets a caller tell a new request from a
// failed lookup.
Result<std::optional<QuarnMessage>> find_quarn_message_by_request_id(QuarnStore& store, std::string_view request_id) {
    auto message = store.connection.query_optional(
        quarn_message_select("owner_account_ref = ?1 AND request_id = ?2"),
        [&](const db::Statement& row) { return decode_quarn_message_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref, request_id);
    if (!message) return fail("Unable to load Quarn idempotency record: " + message.error());
    return message;
}

Result<QuarnTurnResult> read_quarn_run_latest_assistant_message(QuarnStore& store, std::string_view run_id) {
    QuarnTurnResult turn;
    // The run comes first because it names the conversation and the requesting message used below.
    turn.run = TRY(read_quarn_run(store, run_id));
    // For a run in any other state assistant_message stays empty, even if assistant messages were
    // already stored for it. It is also empty when a completed run has none.
    if (turn.run.status == "completed") {
        // A run's messages are written into its conversation; naming it lets the
        // conversation index stand in for a scan of all the account's messages.
        auto newest = TRY(store.connection.query_optional(
            "SELECT message_id FROM quarn_messages WHERE owner_account_ref = ?1 AND conversation_id = ?3 "
            "AND run_id = ?2 AND role = 'assistant' ORDER BY created_at DESC, rowid DESC LIMIT 1",
            [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref, run_id,
            turn.run.conversation_id));
        if (newest) turn.assistant_message = TRY(read_quarn_message(store, *newest));
    }
    // Unlike the assistant message this one is required: if it cannot be read, the whole turn
    // fails.
    turn.user_message = TRY(read_quarn_message(store, turn.run.requester_message_id));
    turn.tool_calls = TRY(list_quarn_run_tool_calls(store, run_id));
    turn.receipts = TRY(list_quarn_run_receipts(store, run_id));
    turn.conversation_id = turn.run.conversation_id;
    return turn;
}

Result<std::optional<std::string>> find_quarn_retry_tool_ancestor(QuarnStore& store, const QuarnRun& run) {
    // The search starts at the parent, so completed tool calls of the run itself do not count.
    std::optional<std::string> candidate = run.retry_of_run_id;
    for (int step = 0;; ++step) {
        // The bound is checked before the end of the chain, so a sixteenth
        // ancestor without a parent still fails.
        if (step >= kQuarnRetryAncestryBound) return fail("Quarn retry ancestry exceeds the supported bound");
        if (!candidate) return std::optional<std::string>();
        auto completed = TRY(store.connection.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM quarn_tool_calls WHERE owner_account_ref = ?1 AND run_id = ?2 AND status = 'completed'",
            store.owner_account_ref, *candidate));
        // The nearest ancestor wins. If D retries C and C retries B, and only B and its own
        // ancestors have completed tool calls, the answer is B.
        if (completed > 0) return candidate;
        // A parent that cannot be read is an error, not the end of the chain. Should the links
        // form a loop, the step bound above ends the walk.
        candidate = TRY(read_quarn_run(store, *candidate)).retry_of_run_id;
    }
}

// The new history has no run id yet, so the extension resolves the cutoff and ancestor and loads
// everything.
Result<std::vector<QuarnMessage>> load_quarn_run_history(QuarnStore& store, const QuarnRun& run) {
    QuarnRunHistory history;
    TRY(extend_quarn_run_history(store, run, history));
    return std::move(history.messages);
}

Status extend_quarn_run_history(QuarnStore& store, const QuarnRun& run, QuarnRunHistory& history) {
    // For the same run the cutoff and ancestor are kept, so repeated extensions skip both lookups.
    // A history that belongs to another run is replaced whole, not mixed.
    if (history.run_id != run.run_id) {
        auto cutoff = store.connection.query_scalar<std::int64_t>(
            "SELECT provider_order FROM quarn_messages WHERE owner_account_ref = ?1 AND message_id = ?2",
            store.owner_account_ref, run.history_cutoff_message_id);
        if (!cutoff) return fail("Unable to resolve Quarn history cutoff: " + cutoff.error());
        // Read before the braces: g++ leaks the members built so far when a return leaves an aggregate initialiser.
        auto ancestor = TRY(find_quarn_retry_tool_ancestor(store, run));
        // With last_order empty the query below has no lower limit and selects the full history.
        history = QuarnRunHistory{run.run_id, *cutoff, std::move(ancestor), std::nullopt, {}};
    }
    // One statement for the whole history: the rows up to the cutoff, this run's and its tool ancestor's.
    auto added = store.connection.query_all(
        "SELECT " + std::string(kQuarnMessageColumns) +
            ", provider_order FROM quarn_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND "
            "(provider_order <= ?3 OR run_id = ?4 OR run_id = ?5) AND (?6 IS NULL OR provider_order > ?6) "
            "ORDER BY provider_order, rowid",
        [&](const db::Statement& row) -> Result<std::pair<QuarnMessage, std::optional<std::int64_t>>> {
            // With the cutoff at 20, messages 10 and 20 are chosen, 30 and 40 of an unrelated run
            // are skipped, and 50 of this run is chosen. Without an ancestor ?5 is NULL, and a
            // comparison with NULL matches no row.
            auto message = TRY(decode_quarn_message_row(row, store.owner_account_ref, store.cipher()));
            // Position 8 is the provider_order appended after the shared columns, so it must move
            // if kQuarnMessageColumns changes in length.
            return std::pair(std::move(message), row.column_optional_int64(8));
        },
        store.owner_account_ref, run.conversation_id, history.cutoff, run.run_id, history.ancestor,
        history.last_order);
    if (!added) return fail("Unable to load Quarn message: " + added.error());
    for (auto& [message, order] : *added) {
        // The history is touched only after the whole query has succeeded, so a row that fails to
        // decode leaves no half-added batch. A row without an order is added but does not move the
        // mark.
        history.messages.push_back(std::move(message));
        if (order) history.last_order = order;
    }
    return {};
}

void take_written_quarn_messages(QuarnRunHistory& history, std::string_view run_id, QuarnWrittenMessages written) {
    // A history not yet loaded, or one for another run, is left alone; the next extension fills it
    // from the table.
    if (history.run_id.empty() || history.run_id != run_id) return;
    // Stopping at the first unsuitable message, instead of skipping it, matters: accepting a later
    // one would move last_order past it, and the extension would never select it. With last_order
    // 40, messages at 50 and 60 are taken, while one at 40 ends the loop.
    for (auto& [message, order] : written) {
        // What the extension would not select, or not after all the history holds, it reads itself.
        if (message.run_id != run_id || (history.last_order && order <= *history.last_order)) return;
        history.messages.push_back(std::move(message));
        // Moving the mark keeps the next extension from loading the same message a second time.
        history.last_order = order;
    }
}

nlohmann::ordered_json quarn_turn_result_json(const QuarnTurnResult& turn) {
    nlohmann::ordered_json out;
    out["conversationId"] = turn.conversation_id;
    out["userMessage"] = quarn_message_json(turn.user_message);
    out["run"] = quarn_run_json(turn.run);
    // The key is present for unfinished runs too, with null as its value.
    out["assistantMessage"] = turn.assistant_message ? quarn_message_json(*turn.assistant_message) : nullptr;
    out["toolCalls"] = quarn_json_list(turn.tool_calls, quarn_tool_call_json);
    out["receipts"] = quarn_json_list(turn.receipts, quarn_receipt_json);
    return out;
}

}  // namespace orvel
