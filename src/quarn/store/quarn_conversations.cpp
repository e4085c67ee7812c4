#include "quarn/store/quarn_conversations.h"

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/text.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_run_counters.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"

namespace orvel {

namespace {

constexpr std::size_t kQuarnPreviewScalars = 240;

}  // namespace

std::string quarn_message_preview(std::string_view content) {
    const std::string_view whole = utf8_prefix_scalars(content, kQuarnPreviewScalars);
    if (whole.size() == content.size()) return std::string(content);
    return std::string(utf8_prefix_scalars(content, kQuarnPreviewScalars - 3)) + "...";
}

Status write_quarn_conversation_row(QuarnStore& store, std::string_view conversation_id, std::string_view title,
                                    std::string_view failure_prefix) {
    auto sealed = TRY(seal_quarn_conversation_payload(store.cipher(), store.owner_account_ref, conversation_id,
                                                      ConversationPayload{std::string(title)}));
    const std::string now = quarn_timestamp_now();
    if (auto inserted = store.connection.run(
            "INSERT INTO quarn_conversations (owner_account_ref, conversation_id, title, status, created_at, "
            "updated_at, title_ciphertext) VALUES (?1, ?2, '[sealed]', 'open', ?3, ?3, ?4)",
            store.owner_account_ref, conversation_id, now, sealed);
        !inserted)
        return fail(std::string(failure_prefix) + inserted.error());
    return {};
}

Result<QuarnConversation> insert_quarn_conversation(QuarnStore& store, const std::optional<std::string>& title) {
    std::string chosen(kQuarnDefaultConversationTitle);
    if (title) chosen = TRY(validate_quarn_required_text("Conversation title", *title, 180));
    const std::string conversation_id = "quarn.conversation." + new_uuid_v4_hyphenated();
    TRY(write_quarn_conversation_row(store, conversation_id, chosen, "Unable to create Quarn conversation: "));
    return read_quarn_conversation_record(store, conversation_id);
}

Result<QuarnConversation> read_quarn_conversation_record(QuarnStore& store, std::string_view conversation_id) {
    auto conversation = store.connection.query_one(
        "SELECT " + std::string(kQuarnConversationColumns) +
            " FROM quarn_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2",
        [&](const db::Statement& row) {
            return decode_quarn_conversation_row(row, store.owner_account_ref, store.cipher());
        },
        store.owner_account_ref, conversation_id);
    if (!conversation) return fail("Unable to load Quarn conversation: " + conversation.error());
    // Rows without a provider order sort last in this descending order.
    auto newest = TRY(store.connection.query_optional(
        "SELECT message_id FROM quarn_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2 "
        "ORDER BY provider_order IS NULL, provider_order DESC, rowid DESC LIMIT 1",
        [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref, conversation_id));
    if (!newest) return conversation;
    auto message = TRY(read_quarn_message(store, *newest));
    conversation->last_message_at = message.created_at;
    conversation->last_message_preview = quarn_message_preview(message.content);
    return conversation;
}

Result<std::vector<QuarnConversation>> list_quarn_conversations(QuarnStore& store) {
    auto ids = TRY(store.connection.query_all(
        "SELECT conversation_id FROM quarn_conversations WHERE owner_account_ref = ?1 "
        "ORDER BY updated_at DESC, conversation_id DESC",
        [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref));
    std::vector<QuarnConversation> conversations;
    for (const auto& id : ids) conversations.push_back(TRY(read_quarn_conversation_record(store, id)));
    return conversations;
}

Result<std::vector<QuarnRun>> list_quarn_conversation_runs(QuarnStore& store, std::string_view conversation_id) {
    return store.connection.query_all(
        "SELECT " + std::string(kQuarnRunColumns) +
            " FROM quarn_runs WHERE owner_account_ref = ?1 AND conversation_id = ?2 ORDER BY created_at, run_id",
        [&](const db::Statement& row) { return decode_quarn_run_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref, conversation_id);
}

Result<QuarnConversationView> read_quarn_conversation_view(QuarnStore& store, std::string_view conversation_id) {
    QuarnConversationView view;
    view.runs = TRY(list_quarn_conversation_runs(store, conversation_id));
    for (const auto& run : view.runs)
        for (auto& iteration : TRY(list_quarn_run_iterations(store, run.run_id)))
            view.iterations.push_back(std::move(iteration));
    view.summary = TRY(read_quarn_conversation_record(store, conversation_id));
    view.messages = TRY(list_quarn_conversation_messages(store, conversation_id));
    std::string tool_call_columns;
    for (std::string_view column : {"tool_call_id", "run_id", "provider_call_id", "tool_id", "iteration",
                                    "payload_ciphertext", "status", "requested_at", "completed_at"})
        tool_call_columns += (tool_call_columns.empty() ? "c." : ", c.") + std::string(column);
    view.tool_calls = TRY(store.connection.query_all(
        "SELECT " + tool_call_columns +
            " FROM quarn_tool_calls c JOIN quarn_runs r ON r.owner_account_ref = c.owner_account_ref "
            "AND r.run_id = c.run_id WHERE c.owner_account_ref = ?1 AND r.conversation_id = ?2 "
            "ORDER BY c.requested_at, c.tool_call_id",
        [&](const db::Statement& row) {
            return decode_quarn_tool_call_row(row, store.owner_account_ref, store.cipher());
        },
        store.owner_account_ref, conversation_id));
    view.receipts = TRY(store.connection.query_all(
        "SELECT q.receipt_id, q.run_id, q.tool_call_id, q.kind, q.status, q.payload_ciphertext, q.created_at "
        "FROM quarn_receipts q JOIN quarn_runs r ON r.owner_account_ref = q.owner_account_ref AND r.run_id = q.run_id "
        "WHERE q.owner_account_ref = ?1 AND r.conversation_id = ?2 ORDER BY q.created_at, q.receipt_id",
        [&](const db::Statement& row) {
            return decode_quarn_receipt_row(row, store.owner_account_ref, store.cipher());
        },
        store.owner_account_ref, conversation_id));
    return view;
}

nlohmann::ordered_json quarn_conversation_view_json(const QuarnConversationView& view) {
    nlohmann::ordered_json out;
    out["summary"] = quarn_conversation_json(view.summary);
    out["messages"] = quarn_json_list(view.messages, quarn_message_json);
    out["runs"] = quarn_json_list(view.runs, quarn_run_json);
    out["toolCalls"] = quarn_json_list(view.tool_calls, quarn_tool_call_json);
    out["receipts"] = quarn_json_list(view.receipts, quarn_receipt_json);
    out["iterations"] = quarn_json_list(view.iterations, quarn_run_iteration_json);
    return out;
}

}  // namespace orvel
