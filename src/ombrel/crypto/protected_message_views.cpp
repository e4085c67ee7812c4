/*
 * Turns stored rows into values ready to show, opening each sealed text under a binding rebuilt
 * from the row's own id and revision. Messages and cards follow the same path: an unsealed row
 * passes through only while the migration state table is absent, and a sealed one is opened and
 * laid over its plain members. Rows keep their order, and the first failure ends the call, so a
 * caller gets the whole list or an error.
 */
#include "ombrel/crypto/protected_message_views.h"

#include "ombrel/crypto/protected_continuity_field.h"

namespace orvel {

namespace {

// A row with nothing sealed shows its plain columns only before the migration began.
Status require_unmigrated_store(db::Connection& connection) {
    // The table's presence alone decides; its contents are not read. A lookup that fails returns
    // its own error instead of counting as "absent".
    if (TRY(continuity_table_exists(connection, kContinuityCryptoMigrationStateTable)))
        return continuity_crypto_failure(kContinuityVerificationFailed);
    return {};
}

// Scope and field are the same for both callers, so a message and a card with equal id and
// revision are told apart by domain alone.
ProtectedFieldBinding view_binding(std::string_view account_ref, std::string record_id, std::string domain,
                                   std::int64_t revision) {
    return ProtectedFieldBinding{.account_ref = std::string(account_ref), .scope = "continuity",
                                 .record_id = std::move(record_id), .domain = std::move(domain), .revision = revision,
                                 .device_id = std::nullopt, .field = "data"};
}

// Returns a copy, which lets callers move the object away afterwards. A missing member and a
// non-object both give null.
nlohmann::json member_or_null(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nlohmann::json(nullptr) : *found;
}

}  // namespace

std::vector<std::string> collect_json_strings(const nlohmann::json& array) {
    std::vector<std::string> strings;
    // Null or any other non-array counts as empty, and elements of other types are skipped: ["a",
    // 1, "b"] gives "a", "b".
    if (!array.is_array()) return strings;
    for (const auto& element : array)
        if (element.is_string()) strings.push_back(element.get<std::string>());
    return strings;
}

Result<std::vector<ContinuityMessageRow>> open_protected_message_rows(db::Connection& connection,
                                                                      OsKeyringKeyStore& keys,
                                                                      std::string_view account_ref,
                                                                      std::vector<ContinuityMessageRow> rows) {
    for (auto& row : rows) {
        if (!row.protected_text) {
            TRY(require_unmigrated_store(connection));
            continue;
        }
        auto opened = TRY(open_protected_continuity_json(
            keys, connection, view_binding(account_ref, row.message_id, "projection.message", row.revision),
            *row.protected_text));
        // The plain text column is never a fallback for a sealed message.
        const auto text = member_or_null(opened, "text");
        // Assigned even when the opened object has no string here, so null overwrites whatever the
        // plain column held.
        row.message["text"] = text.is_string() ? nlohmann::ordered_json(text) : nullptr;
        row.message["attachmentIds"] = collect_json_strings(member_or_null(opened, "attachmentIds"));
        // Moved last, because the two members above are read out of the same object.
        row.message["metadata"] = std::move(opened);
    }
    return rows;
}

Result<std::vector<nlohmann::json>> open_protected_card_values(db::Connection& connection, OsKeyringKeyStore& keys,
                                                               std::string_view account_ref,
                                                               std::string_view card_table,
                                                               std::vector<ContinuityCardRow> rows) {
    const bool is_rich_block = card_table == "ombrel_continuity_rich_message_blocks";
    std::vector<nlohmann::json> values;
    values.reserve(rows.size());
    for (auto& row : rows) {
        if (!row.protected_text) {
            TRY(require_unmigrated_store(connection));
            // Pushed in the row's turn, so the result at index i belongs to row i.
            values.push_back(std::move(row.value));
            continue;
        }
        auto opened = TRY(open_protected_continuity_json(
            keys, connection, view_binding(account_ref, row.card_id, "projection.card", row.revision),
            *row.protected_text));
        if (row.value.is_object()) {
            if (is_rich_block) {
                // Title and body are copied out before the whole object is moved into "block".
                row.value["title"] = member_or_null(opened, "title");
                row.value["body"] = member_or_null(opened, "body");
                row.value["block"] = std::move(opened);
            } else {
                row.value["card"] = std::move(opened);
            }
        }
        values.push_back(std::move(row.value));
    }
    return values;
}

}  // namespace orvel
