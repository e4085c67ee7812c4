#pragma once
// Quarn conversations: creation with a sealed title, the record with a preview
// of its newest message, the lists of the owner's conversations and of one
// conversation's runs, and the one-shot conversation view.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "quarn/store/quarn_records.h"

namespace orvel {

struct QuarnStore;

inline constexpr std::string_view kQuarnDefaultConversationTitle = "New Quarn conversation";

struct QuarnConversationView {
    QuarnConversation summary;
    std::vector<QuarnMessage> messages;
    std::vector<QuarnRun> runs;
    std::vector<QuarnToolCallRecord> tool_calls;
    std::vector<QuarnReceiptRecord> receipts;
    std::vector<QuarnRunIteration> iterations;
};

// One autocommit insert; no title gives "New Quarn conversation".
Result<QuarnConversation> insert_quarn_conversation(QuarnStore& store, const std::optional<std::string>& title);

// Inserts an open conversation under a given id with a sealed title; a sealing
// error is returned as it is, an insert failure after failure_prefix.
Status write_quarn_conversation_row(QuarnStore& store, std::string_view conversation_id, std::string_view title,
                                    std::string_view failure_prefix);

// "Unable to load Quarn conversation: " and the cause (no row too).
Result<QuarnConversation> read_quarn_conversation_record(QuarnStore& store, std::string_view conversation_id);

// Most recently updated first, ties by conversation id descending; each with
// its last message, in one statement.
Result<std::vector<QuarnConversation>> list_quarn_conversations(QuarnStore& store);

inline constexpr std::int64_t kQuarnConversationPageMax = 200;

// A page of the conversation list in the order above.
struct QuarnConversationPage {
    std::vector<QuarnConversation> conversations;
    std::int64_t conversation_count = 0;     // all of the account's
    std::optional<std::string> next_cursor;  // where the next page starts; none after the last
};

// The page after `cursor` (an earlier page's next_cursor; none for the first).
// The cursor names the last row shown, so a conversation updated meanwhile
// moves to the top instead of shifting the pages under the reader.
Result<QuarnConversationPage> list_quarn_conversation_page(QuarnStore& store, const std::optional<std::string>& cursor,
                                                           std::int64_t limit);
Result<std::int64_t> count_quarn_conversations(QuarnStore& store);
// Keys conversations, conversationCount, nextCursor (null after the last page).
nlohmann::ordered_json quarn_conversation_page_json(const QuarnConversationPage& page);

// Ordered by created_at, then run_id.
Result<std::vector<QuarnRun>> list_quarn_conversation_runs(QuarnStore& store, std::string_view conversation_id);

Result<QuarnConversationView> read_quarn_conversation_view(QuarnStore& store, std::string_view conversation_id);

// The preview of a message: whole up to 240 scalar values, else 237 and "...".
std::string quarn_message_preview(std::string_view content);

nlohmann::ordered_json quarn_conversation_view_json(const QuarnConversationView& view);
// The dump of quarn_conversation_view_json, written straight to text. Nothing
// when a text in the view is not well-formed UTF-8: the value's dump then
// gives its own refusal.
std::optional<std::string> quarn_conversation_view_text(const QuarnConversationView& view);

}  // namespace orvel
