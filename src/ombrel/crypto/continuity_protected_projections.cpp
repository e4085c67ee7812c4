/*
 * Moves the display data of the projection tables into one sealed value per row, and later checks
 * that it stayed there. Resealing reads a row, folds its plain columns into one JSON object, seals
 * that under the row's binding, then stores the result and blanks the plain columns in a single
 * UPDATE. Checking rebuilds the same binding from the row. The plaintext counts all come from one
 * list of conditions, which has to agree with the blank values that resealing leaves behind.
 */
#include "ombrel/crypto/continuity_protected_projections.h"

#include <algorithm>

#include <vector>

#include "core/json.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/continuity_projection_tables.h"
#include "ombrel/crypto/continuity_row_records.h"
#include "ombrel/crypto/protected_continuity_field.h"

namespace orvel {

namespace {


// A plain column folded into the sealed object under its member name.
struct FoldedColumn {
    std::string_view column;
    std::string_view member;
    // When set, the column holds JSON text and is parsed first, so '["a1"]' becomes a list in the
    // sealed object and not a string that contains JSON.
    bool is_json_list = false;
};

// Must name every column that the table's scrub_assignments blank besides its source column, or
// the text in it is lost when the row is resealed. The tables under default blank just their
// source column, so they have nothing to fold.
std::vector<FoldedColumn> folded_columns(ContinuityProjectionTable table) {
    switch (table) {
        case ContinuityProjectionTable::contacts_agents: return {{"display_name", "displayName"}};
        case ContinuityProjectionTable::messages:
            return {{"text", "text"}, {"attachment_ids_json", "attachmentIds", true}};
        case ContinuityProjectionTable::rich_message_blocks: return {{"title", "title"}, {"body", "body"}};
        case ContinuityProjectionTable::attachments: return {{"title", "title"}, {"file_name", "fileName"}};
        case ContinuityProjectionTable::receipt_projection:
            return {{"summary", "summary"}, {"artifact_ids_json", "artifactIds", true}};
        default: return {};
    }
}

Status fold_plain_columns(db::Connection& connection, const ContinuityProjectionTableInfo& info, std::int64_t rowid,
                          nlohmann::json& object) {
    const auto columns = folded_columns(info.table);
    if (columns.empty()) return {};
    // For messages this gives "SELECT text, attachment_ids_json FROM ombrel_continuity_messages
    // WHERE rowid = ?1"; the values come back in the order of the folded columns, and the loop
    // below relies on that.
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + std::string(columns[i].column);
    sql += " FROM " + std::string(info.name) + " WHERE rowid = ?1";
    auto values = connection.query_one(
        sql,
        [&](const db::Statement& r) {
            std::vector<std::optional<std::string>> read;
            for (std::size_t i = 0; i < columns.size(); ++i) read.push_back(r.column_optional_text(static_cast<int>(i)));
            return read;
        },
        rowid);
    if (!values) return continuity_storage_unavailable();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& value = (*values)[i];
        // A NULL column adds no member, while an empty text is still passed on, so the two remain
        // distinct in the sealed object.
        if (!value) continue;
        nlohmann::json member = *value;
        if (columns[i].is_json_list) {
            auto parsed = parse_json_strict(*value);
            // Unreadable list text stops the resealing; the row still has its plain columns at
            // this point.
            if (!parsed) return continuity_storage_unavailable();
            member = std::move(*parsed);
        }
        insert_json_member_if_missing(object, columns[i].member, member);
    }
    return {};
}

// NULL and the empty text are treated alike, as in the no_provenance condition further down.
bool is_blank(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

// Opens no transaction of its own: when a row fails, the rows updated before it stay resealed
// unless the caller rolls back.
Status reseal_continuity_projection_tables(db::Connection& connection, ContinuityDataKeyStore& keys) {
    for (const auto& info : kContinuityProjectionTables) {
        const auto rows = TRY(read_continuity_rows<PlainProjectionRow>(connection, PlainProjectionRow::sql(info)));
        // Blanking and storing share one statement, so a row cannot lose its plain data without
        // gaining the sealed text. For conversations it reads "UPDATE
        // ombrel_continuity_conversations SET metadata_json = '{}', protected_json = ?1 WHERE
        // rowid = ?2".
        const std::string update = "UPDATE " + std::string(info.name) + " SET " +
                                   std::string(info.scrub_assignments) + ", protected_json = ?1 WHERE rowid = ?2";
        for (const auto& row : rows) {
            // The origin device is part of the binding, so a row without one cannot be sealed; it
            // fails the run and is not skipped.
            if (is_blank(row.origin_device_id)) return continuity_verification_failed();
            // The source column must hold an object, because the folded columns become members of
            // it.
            auto object = parse_json_strict(row.json_text);
            if (!object || !object->is_object()) return continuity_storage_unavailable();
            // Has to come before the update below, which blanks the very columns this reads.
            TRY(fold_plain_columns(connection, info, row.rowid, *object));
            auto sealed = TRY(seal_legacy_field_at_rest(
                connection, keys, projection_binding(info.table, row.id, row.revision, *row.origin_device_id),
                to_compact_json(*object)));
            if (!connection.run(update, sealed, row.rowid)) return continuity_storage_unavailable();
        }
    }

    for (const auto& row : TRY(read_continuity_rows<PlainParticipantRow>(connection, PlainParticipantRow::sql))) {
        if (is_blank(row.origin_device_id)) return continuity_verification_failed();
        // Sealed as stored, byte for byte.
        auto sealed = TRY(seal_legacy_field_at_rest(
            connection, keys,
            participant_binding(row.conversation_id, row.participant_id, row.revision, *row.origin_device_id),
            row.participant_json));
        if (!connection.run("UPDATE ombrel_continuity_conversation_participants SET participant_json = '{}', "
                            "protected_json = ?1 WHERE rowid = ?2",
                            sealed, row.rowid))
            return continuity_storage_unavailable();
    }
    return {};
}

Status verify_continuity_projection_bindings(db::Connection& connection, ContinuityDataKeyStore& keys,
                                             ProtectedFieldCounts& counts) {
    for (const auto& info : kContinuityProjectionTables) {
        TRY(for_each_continuity_record<ProjectionCheckRow>(
            connection, ProjectionCheckRow::sql(info), [&](const ProjectionCheckRow& row) -> Status {
                // The source entity is not part of the binding but is required all the same. A row
                // lacking either id is an error here, not an addition to the plaintext count.
                if (is_blank(row.source_entity_id) || is_blank(row.origin_device_id))
                    return continuity_verification_failed();
                return verify_legacy_protected_json(
                    connection, keys, projection_binding(info.table, row.id, row.revision, *row.origin_device_id),
                    row.protected_json, counts);
            }));
    }
    return for_each_continuity_record<ParticipantCheckRow>(
        connection, ParticipantCheckRow::sql, [&](const ParticipantCheckRow& row) -> Status {
            if (is_blank(row.source_entity_id) || is_blank(row.origin_device_id))
                return continuity_verification_failed();
            return verify_legacy_protected_json(
                connection, keys,
                participant_binding(row.conversation_id, row.participant_id, row.revision, *row.origin_device_id),
                row.protected_json, counts);
        });
}

namespace {

// Each table with the condition that finds its plain or unattributed rows.
std::vector<std::pair<std::string_view, std::string>> plaintext_conditions() {
    // Each condition is the opposite of what scrubbing leaves: a resealed message has text NULL,
    // attachment_ids_json '[]' and metadata_json '{}', and so matches nothing. A column newly
    // added to scrub_assignments needs its test here too.
    constexpr std::pair<std::string_view, std::string_view> plain[] = {
        {"ombrel_continuity_contacts_agents", "display_name IS NOT NULL OR profile_json <> '{}'"},
        {"ombrel_continuity_conversations", "metadata_json <> '{}'"},
        {"ombrel_continuity_conversation_participants", "participant_json <> '{}'"},
        {"ombrel_continuity_messages", "text IS NOT NULL OR attachment_ids_json <> '[]' OR metadata_json <> '{}'"},
        {"ombrel_continuity_rich_message_blocks", "title IS NOT NULL OR body IS NOT NULL OR block_json <> '{}'"},
        {"ombrel_continuity_tool_cards", "card_json <> '{}'"},
        {"ombrel_continuity_active_thinking_cards", "card_json <> '{}'"},
        {"ombrel_continuity_attachments", "title IS NOT NULL OR file_name IS NOT NULL OR metadata_json <> '{}'"},
        {"ombrel_continuity_receipt_projection",
         "summary IS NOT NULL OR artifact_ids_json <> '[]' OR metadata_json <> '{}'"},
        {"ombrel_continuity_blob_manifests", "file_name IS NOT NULL"},
    };
    std::vector<std::pair<std::string_view, std::string>> conditions;
    for (const auto& [table, where] : plain) conditions.emplace_back(table, std::string(where));
    constexpr std::string_view no_provenance =
        "source_entity_id IS NULL OR source_entity_id = '' OR origin_device_id IS NULL OR origin_device_id = ''";
    // These are second entries for tables already listed above, so a row that holds plain data and
    // also lacks its origin device counts as 2.
    for (const auto& info : kContinuityProjectionTables) conditions.emplace_back(info.name, std::string(no_provenance));
    conditions.emplace_back(kContinuityParticipantsTable, std::string(no_provenance));
    return conditions;
}

std::string count_sql() {
    std::string text = "SELECT 0";
    for (const auto& [table, where] : plaintext_conditions())
        text += " + (SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + where + ")";
    return text;
}

Result<std::int64_t> count_with(db::Connection& connection, const std::string& sql) {
    auto count = connection.query_scalar<std::int64_t>(sql);
    if (!count) return continuity_storage_unavailable();
    return *count;
}

}  // namespace

Result<std::int64_t> count_plaintext_continuity_fields(db::Connection& connection) {
    // The conditions are fixed, so the text is built once and reused.
    static const std::string sql = count_sql();
    return count_with(connection, sql);
}

// The same conditions as a per-row number, for a query that already walks the table: a messages
// row yields 0, 1 or 2, and the sum over its rows equals that table's share of the whole count. A
// table without conditions gives an empty string.
std::string plaintext_continuity_row_count(std::string_view table) {
    std::string expression;
    for (const auto& [named, where] : plaintext_conditions()) {
        if (named != table) continue;
        if (!expression.empty()) expression += " + ";
        // A condition that is NULL counts nothing, as in the WHERE of the whole count.
        expression += "(CASE WHEN " + where + " THEN 1 ELSE 0 END)";
    }
    return expression;
}

Result<std::int64_t> count_plaintext_continuity_fields_outside(db::Connection& connection,
                                                               std::span<const std::string_view> tables) {
    // Built on every call because it depends on the given tables; with none given it is the same
    // count as count_plaintext_continuity_fields.
    std::string sql = "SELECT 0";
    for (const auto& [table, where] : plaintext_conditions())
        if (std::find(tables.begin(), tables.end(), table) == tables.end())
            sql += " + (SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + where + ")";
    return count_with(connection, sql);
}

// Takes "cardId" when it is a non-empty string. Data that is not an object, a missing member,
// {"cardId": 7} and {"cardId": ""} all give the fallback.
std::string continuity_card_id_or(const nlohmann::json& data, std::string_view fallback) {
    if (data.is_object())
        if (auto found = data.find("cardId");
            found != data.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
            return found->get<std::string>();
    return std::string(fallback);
}

}  // namespace orvel
