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
    // The message as its plain columns read; a sealed row's "text",
    // "attachmentIds" and "metadata" are replaced by what the seal holds.
    nlohmann::ordered_json message = nlohmann::ordered_json::object();
    std::string message_id;
    std::int64_t revision = 0;
    std::optional<std::string> protected_text;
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

// The string elements of an array, in order.
std::vector<std::string> collect_json_strings(const nlohmann::json& array);

}  // namespace orvel
