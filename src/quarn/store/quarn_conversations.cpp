/*
 * Creates, reads, lists and serializes an account's conversations, whose titles are stored sealed
 * and opened with the store's cipher. One SELECT builder serves the single read, the full list and
 * the pages, so each row brings its newest message along and one decoder turns the two into a
 * record. The whole view adds runs, iterations, messages, tool calls and receipts through further
 * queries, and leaves either as a JSON value or directly as text. The SELECTs written here all
 * filter on the owner account. Errors travel up as failed results, often through TRY, which leaves
 * the function at the first one.
 */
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

// Comparing the prefix's size with the content's shows whether anything was cut, without counting
// all of a long text. Cutting by scalar values keeps multi-byte characters whole: 300 two-byte
// characters are 600 bytes, the 240-scalar prefix is 480, so the result is 237 characters (474
// bytes) plus three dots.
std::string quarn_message_preview(std::string_view content) {
    const std::string_view whole = utf8_prefix_scalars(content, kQuarnPreviewScalars);
    if (whole.size() == content.size()) return std::string(content);
    return std::string(utf8_prefix_scalars(content, kQuarnPreviewScalars - 3)) + "...";
}

Status write_quarn_conversation_row(QuarnStore& store, std::string_view conversation_id, std::string_view title,
                                    std::string_view failure_prefix) {
    // Sealing takes the account and the conversation id along with the title, so the id must be
    // settled before this call and be the same one the row is stored under.
    auto sealed = TRY(seal_quarn_conversation_payload(store.cipher(), store.owner_account_ref, conversation_id,
                                                      ConversationPayload{std::string(title)}));
    const std::string now = quarn_timestamp_now();
    // The title column gets only the fixed text '[sealed]'; the real title is in title_ciphertext.
    // ?3 is used twice, so a new row has equal created_at and updated_at.
    if (auto inserted = store.connection.run(
            "INSERT INTO quarn_conversations (owner_account_ref, conversation_id, title, status, created_at, "
            "updated_at, title_ciphertext) VALUES (?1, ?2, '[sealed]', 'open', ?3, ?3, ?4)",
            store.owner_account_ref, conversation_id, now, sealed);
        !inserted)
        return fail(std::string(failure_prefix) + inserted.error());
    return {};
}

// A given title is validated with a limit of 180, and a refused one ends the call before anything
// is written. The default title skips that check.
Result<QuarnConversation> insert_quarn_conversation(QuarnStore& store, const std::optional<std::string>& title) {
    std::string chosen(kQuarnDefaultConversationTitle);
    if (title) chosen = TRY(validate_quarn_required_text("Conversation title", *title, 180));
    const std::string conversation_id = "quarn.conversation." + new_uuid_v4_hyphenated();
    TRY(write_quarn_conversation_row(store, conversation_id, chosen, "Unable to create Quarn conversation: "));
    // Reading the row back gives the caller the same decoded record as any later read. If this
    // read fails, its error is returned although the row has been inserted.
    return read_quarn_conversation_record(store, conversation_id);
}

namespace {

// The newest message of conversation c: the highest provider order, or, when
// no message has one, the latest row. Two probes of the provider-order index
// instead of sorting the conversation's messages.
constexpr std::string_view kNewestMessageRowid =
    "coalesce((SELECT m.rowid FROM quarn_messages m WHERE m.owner_account_ref = c.owner_account_ref "
    "AND m.conversation_id = c.conversation_id AND m.provider_order IS NOT NULL "
    "ORDER BY m.provider_order DESC, m.rowid DESC LIMIT 1), "
    "(SELECT m.rowid FROM quarn_messages m WHERE m.owner_account_ref = c.owner_account_ref "
    "AND m.conversation_id = c.conversation_id AND m.provider_order IS NULL ORDER BY m.rowid DESC LIMIT 1))";

// Conversation columns, then the newest message's (NULL when it has none).
std::string conversation_with_newest_select(std::string_view where_and_order) {
    // The order of both column lists is a contract with the row decoders, which find values by
    // position: the conversation takes columns 0 to 4, the message 5 to 12.
    std::string columns;
    for (std::string_view column : {"conversation_id", "title_ciphertext", "status", "created_at", "updated_at"})
        columns += (columns.empty() ? "c." : ", c.") + std::string(column);
    for (std::string_view column : {"message_id", "conversation_id", "run_id", "request_id", "role",
                                    "payload_ciphertext", "status", "created_at"})
        columns += ", n." + std::string(column);
    // LEFT JOIN keeps a conversation that has no messages. where_and_order goes into the SQL as it
    // is, so callers pass fixed text with placeholders and bind the values.
    return "SELECT " + columns + " FROM quarn_conversations c LEFT JOIN quarn_messages n ON n.rowid = " +
           std::string(kNewestMessageRowid) + " WHERE " + std::string(where_and_order);
}

// Index of n.message_id, the first column after the five of the conversation. Adding or removing a
// conversation column in the SELECT has to change this number too.
constexpr int kNewestMessageFirstColumn = 5;

// The row's conversation with its last message, failing as the record read does.
Result<QuarnConversation> decode_conversation_with_newest(const db::Statement& row, const QuarnStore& store) {
    auto conversation = decode_quarn_conversation_row(row, store.owner_account_ref, store.cipher());
    if (!conversation) return fail("Unable to load Quarn conversation: " + conversation.error());
    // A null message_id means that the join found no message, so the record is returned without a
    // last message time or preview.
    if (row.is_null(kNewestMessageFirstColumn)) return conversation;
    auto message = decode_quarn_message_row(row, store.owner_account_ref, store.cipher(), kNewestMessageFirstColumn);
    if (!message) return fail("Unable to load Quarn message: " + message.error());
    conversation->last_message_at = message->created_at;
    // The preview is cut from the decoded content, since the table holds only the sealed payload.
    conversation->last_message_preview = quarn_message_preview(message->content);
    return conversation;
}

// The id breaks ties between equal times, which makes the order total. The cursor condition in the
// page query compares the same two columns in the same direction; if the two differed, pages could
// skip or repeat rows. The leading space lets the text follow a WHERE clause directly.
constexpr std::string_view kConversationListOrder = " ORDER BY c.updated_at DESC, c.conversation_id DESC";

// The sort key of the last row shown, which is all that is needed to continue the list after it.
struct ConversationCursor {
    std::string updated_at;
    std::string conversation_id;
};

constexpr char kCursorSeparator = '|';

std::string write_conversation_cursor(const QuarnConversation& last) {
    return last.updated_at + kCursorSeparator + last.conversation_id;
}

Result<ConversationCursor> read_conversation_cursor(std::string_view text) {
    // A time never holds the separator; an id after it may.
    const auto separator = text.find(kCursorSeparator);
    // Both halves must be non-empty: "T", "|C" and "T|" are refused, "T|C" passes. The time is not
    // parsed here; it only serves as a bound value to compare with.
    if (separator == std::string_view::npos || separator == 0 || separator + 1 >= text.size())
        return fail("Quarn conversation cursor is invalid");
    return ConversationCursor{std::string(text.substr(0, separator)), std::string(text.substr(separator + 1))};
}

}  // namespace

// All failures before decoding carry the same prefix, including the case of no matching row, which
// is an error here and not an empty result.
Result<QuarnConversation> read_quarn_conversation_record(QuarnStore& store, std::string_view conversation_id) {
    auto statement = store.connection.prepare_cached(
        conversation_with_newest_select("c.owner_account_ref = ?1 AND c.conversation_id = ?2"));
    if (!statement) return fail("Unable to load Quarn conversation: " + statement.error());
    if (auto bound = statement->bind_all(store.owner_account_ref, conversation_id); !bound)
        return fail("Unable to load Quarn conversation: " + bound.error());
    auto found = statement->step();
    if (!found) return fail("Unable to load Quarn conversation: " + found.error());
    if (!*found) return fail("Unable to load Quarn conversation: Query returned no rows");
    return decode_conversation_with_newest(*statement, store);
}

Result<QuarnConversationPage> list_quarn_conversation_page(QuarnStore& store, const std::optional<std::string>& cursor,
                                                           std::int64_t limit) {
    // Checked before any query runs. The lower bound also guarantees that the page has a last row
    // when the loop below calls back().
    if (limit < 1 || limit > kQuarnConversationPageMax)
        return fail("Quarn conversation page size must be between 1 and " + std::to_string(kQuarnConversationPageMax));
    std::optional<ConversationCursor> after;
    if (cursor) after = TRY(read_conversation_cursor(*cursor));
    QuarnConversationPage page;
    // Counts the whole account, whatever the cursor or limit.
    page.conversation_count = TRY(count_quarn_conversations(store));
    // One row past the page says whether another page follows.
    const std::string bound = " LIMIT " + std::to_string(limit + 1);
    // After a cursor (T5, B) come the rows with an earlier time, then, within T5 itself, those
    // with an id below B. The limit is part of the SQL text, so each page size is a statement of
    // its own.
    auto statement = TRY(store.connection.prepare_cached(
        after ? conversation_with_newest_select("c.owner_account_ref = ?1 AND (c.updated_at < ?2 OR "
                                                "(c.updated_at = ?2 AND c.conversation_id < ?3))" +
                                                std::string(kConversationListOrder) + bound)
              : conversation_with_newest_select("c.owner_account_ref = ?1" + std::string(kConversationListOrder) +
                                                bound)));
    // The binds follow the chosen SQL: three placeholders with a cursor, one without.
    if (after)
        TRY(statement.bind_all(store.owner_account_ref, after->updated_at, after->conversation_id));
    else
        TRY(statement.bind_all(store.owner_account_ref));
    while (TRY(statement.step())) {
        // With limit 2 and three rows, the third step finds the page full, takes the cursor from
        // the second row and stops, leaving the third undecoded. With exactly two rows the loop
        // ends first and next_cursor stays empty.
        if (static_cast<std::int64_t>(page.conversations.size()) == limit) {
            page.next_cursor = write_conversation_cursor(page.conversations.back());
            break;
        }
        page.conversations.push_back(TRY(decode_conversation_with_newest(statement, store)));
    }
    return page;
}

Result<std::int64_t> count_quarn_conversations(QuarnStore& store) {
    return store.connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM quarn_conversations WHERE owner_account_ref = ?1", store.owner_account_ref);
}

// Reads without a limit, so the cost grows with the account. One row that fails to decode fails
// the whole list.
Result<std::vector<QuarnConversation>> list_quarn_conversations(QuarnStore& store) {
    auto statement = TRY(store.connection.prepare_cached(
        conversation_with_newest_select("c.owner_account_ref = ?1" + std::string(kConversationListOrder))));
    TRY(statement.bind_all(store.owner_account_ref));
    std::vector<QuarnConversation> conversations;
    while (TRY(statement.step())) conversations.push_back(TRY(decode_conversation_with_newest(statement, store)));
    return conversations;
}

// An unknown conversation gives an empty list, not an error.
Result<std::vector<QuarnRun>> list_quarn_conversation_runs(QuarnStore& store, std::string_view conversation_id) {
    return store.connection.query_all(
        "SELECT " + std::string(kQuarnRunColumns) +
            " FROM quarn_runs WHERE owner_account_ref = ?1 AND conversation_id = ?2 ORDER BY created_at, run_id",
        [&](const db::Statement& row) { return decode_quarn_run_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref, conversation_id);
}

namespace {

// The columns of a table read through the conversation's runs, with its alias.
std::string aliased_columns(std::string_view alias, std::string_view columns) {
    // Splits at each comma and trims the parts, so "a, b" with alias t becomes "t.a, t.b". Only
    // plain column names work: a comma inside a function call would be taken as a separator too.
    std::string out;
    std::size_t begin = 0;
    while (begin < columns.size()) {
        auto end = columns.find(',', begin);
        if (end == std::string_view::npos) end = columns.size();
        auto column = trim_unicode_whitespace(columns.substr(begin, end - begin));
        out += (out.empty() ? "" : ", ") + std::string(alias) + "." + std::string(column);
        begin = end + 1;
    }
    return out;
}

// Rows of `table` (alias t) that belong to the conversation's runs. CROSS JOIN
// keeps the conversation's runs as the outer loop, so each run's rows come from
// the by-run index instead of a walk over all of the account's rows.
std::string through_conversation_runs(std::string_view table, std::string_view columns, std::string_view order) {
    // order is inserted as written and may use r for the run and t for the table. ?1 is the
    // account and ?2 the conversation in every query built here.
    return "SELECT " + aliased_columns("t", columns) + " FROM quarn_runs r CROSS JOIN " + std::string(table) +
           " t ON t.owner_account_ref = r.owner_account_ref AND t.run_id = r.run_id "
           "WHERE r.owner_account_ref = ?1 AND r.conversation_id = ?2 ORDER BY " +
           std::string(order);
}

}  // namespace

Result<QuarnConversationView> read_quarn_conversation_view(QuarnStore& store, std::string_view conversation_id) {
    QuarnConversationView view;
    // Runs are read first because iterations, tool calls and receipts are reached only through
    // them; without runs those queries are skipped.
    view.runs = TRY(list_quarn_conversation_runs(store, conversation_id));
    if (!view.runs.empty())
        view.iterations = TRY(store.connection.query_all(
            through_conversation_runs("quarn_run_iterations", kQuarnRunIterationColumns,
                                      "r.created_at, r.run_id, t.iteration"),
            [](const db::Statement& row) { return decode_quarn_run_iteration_row(row); }, store.owner_account_ref,
            conversation_id));
    // This is where an unknown conversation fails: its run list is merely empty, but its record
    // read finds no row.
    view.summary = TRY(read_quarn_conversation_record(store, conversation_id));
    view.messages = TRY(list_quarn_conversation_messages(store, conversation_id));
    if (view.runs.empty()) return view;
    // Sorted by time across all runs, not grouped by run as the iterations are; the id settles
    // equal times.
    view.tool_calls = TRY(store.connection.query_all(
        through_conversation_runs("quarn_tool_calls", kQuarnToolCallColumns, "t.requested_at, t.tool_call_id"),
        [&](const db::Statement& row) {
            return decode_quarn_tool_call_row(row, store.owner_account_ref, store.cipher());
        },
        store.owner_account_ref, conversation_id));
    view.receipts = TRY(store.connection.query_all(
        through_conversation_runs("quarn_receipts", kQuarnReceiptColumns, "t.created_at, t.receipt_id"),
        [&](const db::Statement& row) {
            return decode_quarn_receipt_row(row, store.owner_account_ref, store.cipher());
        },
        store.owner_account_ref, conversation_id));
    return view;
}

nlohmann::ordered_json quarn_conversation_page_json(const QuarnConversationPage& page) {
    nlohmann::ordered_json out;
    out["conversations"] = quarn_json_list(page.conversations, quarn_conversation_json);
    out["conversationCount"] = page.conversation_count;
    out["nextCursor"] = page.next_cursor ? nlohmann::ordered_json(*page.next_cursor) : nlohmann::ordered_json();
    return out;
}

// quarn_conversation_view_text writes the same keys in the same order, so a change to either
// function has to be made in both.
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

std::optional<std::string> quarn_conversation_view_text(const QuarnConversationView& view) {
    // Room for the records' members and texts: one growth at most on most reads.
    std::size_t reserve = 512 + view.runs.size() * 1024 + view.iterations.size() * 384 +
                          (view.receipts.size() + view.tool_calls.size()) * 640;
    // Content length is added per message because it varies most. Two runs, three iterations, five
    // tool calls and receipts together and one message of 100 bytes reserve 512 + 2048 + 1152 +
    // 3200 + 484 = 7396 bytes.
    for (const auto& message : view.messages) reserve += 384 + message.content.size();
    QuarnRecordText text(reserve);
    // The raw pieces supply the braces, commas and quoted keys without spaces, as a compact dump
    // does. The record methods in between write the values.
    text.raw("{\"summary\":");
    text.conversation(view.summary);
    text.raw(",\"messages\":");
    text.list(view.messages, &QuarnRecordText::message);
    text.raw(",\"runs\":");
    text.list(view.runs, &QuarnRecordText::run);
    text.raw(",\"toolCalls\":");
    text.list(view.tool_calls, &QuarnRecordText::tool_call);
    text.raw(",\"receipts\":");
    text.list(view.receipts, &QuarnRecordText::receipt);
    text.raw(",\"iterations\":");
    text.list(view.iterations, &QuarnRecordText::run_iteration);
    text.raw("}");
    // finish is called on an rvalue, so text is not to be used after this.
    return std::move(text).finish();
}

}  // namespace orvel
