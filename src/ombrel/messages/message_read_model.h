#pragma once
// The read side of the phone conversations: summaries, messages, cards,
// receipts, attachments and contacts turned back into the records the front
// end shows. Lists are strict (a row that cannot be revealed fails the read);
// a summary instead thins out what it cannot reveal and counts it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

// A plain JSON column; text that is not JSON is {"decodeError": ...}.
nlohmann::json parse_ombrel_projection_json_text(std::string_view text);
// The string elements of a plain JSON array column; anything else is empty.
std::vector<std::string> parse_ombrel_string_list_json(std::string_view text);

// The sealed text when there is one, else the plain column, opened under
// purpose "projection.<kind>" for the account.
Result<nlohmann::json> open_ombrel_projection_json(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                   std::string_view account, std::string_view kind,
                                                   std::string_view record_id, std::int64_t revision,
                                                   const std::optional<std::string>& sealed, std::string_view plain);

// OmbrelConversationSummary; none when the conversation is missing or cannot be revealed.
// The one-conversation read of read_ombrel_conversation_summaries below.
Result<std::optional<nlohmann::ordered_json>> read_ombrel_conversation_summary(WorkspaceDatabase& db,
                                                                               OsKeyringKeyStore& keys,
                                                                               std::string_view account,
                                                                               std::string_view conversation_id,
                                                                               std::uint64_t& degraded);

// One asked conversation's summary and the rows of it that could not be revealed.
struct OmbrelConversationSummaryRead {
    std::optional<nlohmann::ordered_json> summary;
    std::uint64_t degraded = 0;
};

// The summaries of the asked conversations, in the asked order: each table is
// read once for all of them, so a workspace of a thousand conversations costs
// a few queries, not a few thousand. The first database error fails the read.
Result<std::vector<OmbrelConversationSummaryRead>> read_ombrel_conversation_summaries(
    WorkspaceDatabase& db, OsKeyringKeyStore& keys, std::string_view account,
    const std::vector<std::string>& conversation_ids, ContinuityDataKeyCache& cache);

// The summaries open each sealed document once per process: the same sealed
// text under the same binding is taken from what it opened to before, and a
// summary whose rows read back as before is the one made from them then. This
// drops them all (an authority change, tests).
void forget_revealed_summary_documents();

// OmbrelMessageProjection records in stream order.
Result<std::vector<nlohmann::ordered_json>> read_ombrel_conversation_messages_for_testing(WorkspaceDatabase& db,
                                                                              OsKeyringKeyStore& keys,
                                                                              std::string_view account,
                                                                              std::string_view conversation_id);
std::vector<std::string> collect_ombrel_message_ids(const std::vector<nlohmann::ordered_json>& messages);

// A run of a conversation's messages, the newest first chosen: the `limit`
// newest, or all, before the message `before` (live or not) or from the newest.
struct OmbrelMessagePageRequest {
    std::optional<std::string> before;
    std::optional<std::int64_t> limit;
};

struct OmbrelMessagePage {
    std::vector<nlohmann::ordered_json> messages;  // in stream order, as the whole read lists them
    bool has_earlier = false;
};

inline constexpr std::string_view kMessagePageBeforeUnknown = "before is not a message of this conversation";

Result<OmbrelMessagePage> read_ombrel_conversation_message_page(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                                std::string_view account,
                                                                std::string_view conversation_id,
                                                                const OmbrelMessagePageRequest& request);
Result<std::int64_t> count_ombrel_conversation_messages(WorkspaceDatabase& db, std::string_view account,
                                                        std::string_view conversation_id);
// Every ledger and archive event id of the given entities, in no order.
Result<std::vector<std::string>> read_ombrel_entity_event_ids(WorkspaceDatabase& db, std::string_view account,
                                                              const std::vector<std::string>& entity_ids);

// What a page holds beside its messages: the records of those messages and,
// on the newest page, those of none of the conversation's live messages, so
// the pages together hold what the whole conversation does. No ids: every one.
struct OmbrelMessagePageScope {
    std::optional<std::vector<std::string>> message_ids;
    bool newest = true;
};

// card_table: one of the three card tables; any other name is an empty list.
Result<std::vector<nlohmann::json>> read_ombrel_conversation_cards(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                                   std::string_view account,
                                                                   std::string_view card_table,
                                                                   std::string_view conversation_id,
                                                                   const OmbrelMessagePageScope& scope = {});
// The receipts the conversation's live tool cards name; with card ids only those cards.
Result<std::vector<nlohmann::json>> read_ombrel_conversation_receipts(
    WorkspaceDatabase& db, OsKeyringKeyStore& keys, std::string_view account, std::string_view conversation_id,
    const std::optional<std::vector<std::string>>& tool_card_ids = std::nullopt);
// The live attachments whose parent is one of the messages; only those are revealed.
Result<std::vector<nlohmann::json>> read_ombrel_message_attachments(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                                    std::string_view account,
                                                                    const std::vector<std::string>& message_ids);
// Sorted by display name (ASCII letters folded), then entity id; stable.
Result<std::vector<nlohmann::json>> read_ombrel_contacts_agents(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                                std::string_view account);
bool compare_ombrel_contacts_for_testing(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace orvel
