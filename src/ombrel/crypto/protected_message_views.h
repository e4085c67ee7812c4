#pragma once
// What the companion shows of sealed message projections: the protected object
// of each message or card folded over what its plain columns held. Once the
// crypto migration has begun, a row without a sealed value is damage, never
// shown from its plain columns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

struct ContinuityMessageRow {
    std::string message_id;
    std::optional<std::string> text;
    std::vector<std::string> attachment_ids;
    nlohmann::json metadata = nlohmann::json::object();
    std::int64_t revision = 0;
    std::optional<std::string> protected_text;
    // The reader's other columns, passed through unchanged.
    nlohmann::json passthrough = nlohmann::json::object();
};

struct ContinuityCardRow {
    std::string card_id;
    nlohmann::json value;
    std::int64_t revision = 0;
    std::optional<std::string> protected_text;
};

Result<std::vector<ContinuityMessageRow>> open_protected_message_rows(db::Connection& connection,
                                                                      OsKeyringKeyStore& keys,
                                                                      std::string_view account_ref,
                                                                      std::vector<ContinuityMessageRow> rows);

// card_table: ombrel_continuity_rich_message_blocks, _tool_cards or _active_thinking_cards.
Result<std::vector<nlohmann::json>> open_protected_card_values(db::Connection& connection, OsKeyringKeyStore& keys,
                                                               std::string_view account_ref,
                                                               std::string_view card_table,
                                                               std::vector<ContinuityCardRow> rows);

// The attachments whose string "parentId" is one of the message ids, in order.
std::vector<nlohmann::json> keep_attachments_of_messages(const std::vector<nlohmann::json>& attachments,
                                                         const std::vector<std::string>& message_ids);

// The string elements of an array, in order.
std::vector<std::string> collect_json_strings(const nlohmann::json& array);

}  // namespace orvel
