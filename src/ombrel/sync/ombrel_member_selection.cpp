/*
 * Keeps the member ids an account has chosen for export as one JSON array in that account's
 * 'default' row. Pairing and unpairing share one read, change and store sequence under a single
 * transaction, and differ in the list they start from when none is stored. Having no stored list
 * is kept distinct from having stored an empty one.
 */
#include "ombrel/sync/ombrel_member_selection.h"

#include <algorithm>
#include <set>

#include "account/account_authority.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/utf8.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {

namespace {

constexpr std::string_view kInvalidMemberId =
    "Ombrel member id must be a non-empty identifier of at most 128 characters";

// Malformed UTF-8 counts as a control character, so it is refused too. Stepping by whole
// characters keeps a continuation byte such as 0x85 inside a longer character from being taken for
// the control U+0085.
bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = utf8::decode_at(text, at);
        if (!decoded.valid) return true;
        if (decoded.scalar < 0x20 || (decoded.scalar >= 0x7f && decoded.scalar <= 0x9f)) return true;
        at += decoded.length;
    }
    return false;
}

using SelectionChange = void (*)(std::set<std::string>&, const std::string&);

Result<OmbrelMemberExportSelection> change_selection(WorkspaceDatabase& db, std::string_view member_id,
                                                     bool start_from_imported, SelectionChange change) {
    const auto id = TRY(validate_ombrel_member_id(member_id));
    // The write lock is taken before the list is read, so two changes at once cannot both start
    // from the same list and lose one of the ids.
    auto tx = TRY(db::Transaction::immediate(db));
    std::set<std::string> ids;
    if (auto stored = TRY(read_member_export_selection(db))) {
        ids.insert(stored->included_member_ids.begin(), stored->included_member_ids.end());
    } else if (start_from_imported) {
        // Unpairing b with a, b and c imported and nothing stored must leave a and c; from an
        // empty start it would drop them as well. A stored empty list skips this branch, so
        // imports never refill it.
        for (const auto& agent : TRY(read_ombrel_sync_state(db)).imported_agents) ids.insert(agent.id);
    }
    change(ids, id);
    auto stored = TRY(store_member_export_selection(db, {ids.begin(), ids.end()}));
    TRY(tx.commit());
    return stored;
}

}  // namespace

nlohmann::ordered_json OmbrelMemberExportSelection_to_json(const OmbrelMemberExportSelection& selection) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["scoped"] = selection.scoped;
    value["includedMemberIds"] = selection.included_member_ids;
    value["updatedAt"] = json_or_null(selection.updated_at);
    return value;
}

Result<std::string> validate_ombrel_member_id(std::string_view member_id) {
    const auto trimmed = trim_unicode_whitespace(member_id);
    // The length is counted in bytes after trimming: 64 two-byte letters fit, 65 do not.
    if (trimmed.empty() || trimmed.size() > 128 || has_control_character(trimmed))
        return fail(std::string(kInvalidMemberId));
    return std::string(trimmed);
}

// Gives no value both when nobody is signed in and when the account has no row. Unreadable stored
// JSON is an error instead, which ends a pair or unpair before it could overwrite the row.
Result<std::optional<OmbrelMemberExportSelection>> read_member_export_selection(WorkspaceDatabase& db) {
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return std::optional<OmbrelMemberExportSelection>();
    struct Row {
        std::string ids_json, updated_at;
    };
    const auto row = TRY(db.query_optional(
        "SELECT included_agent_ids_json, updated_at FROM ombrel_agent_export_scope "
        "WHERE owner_account_ref = ? AND id = 'default'",
        [](const db::Statement& r) { return Row{r.column_text(0), r.column_text(1)}; }, authority->active_account_ref));
    if (!row) return std::optional<OmbrelMemberExportSelection>();
    const auto invalid = [](std::string_view cause) {
        return fail("Stored Ombrel member export selection is invalid: " + std::string(cause));
    };
    const auto parsed = parse_json_strict(row->ids_json);
    if (!parsed) return invalid(parsed.error());
    if (!parsed->is_array()) return invalid("expected an array of strings");
    // A stored "[]" still gives a scoped selection, with no members in it.
    OmbrelMemberExportSelection selection{true, {}, row->updated_at};
    for (const auto& element : *parsed) {
        if (!element.is_string()) return invalid("expected an array of strings");
        selection.included_member_ids.push_back(element.get<std::string>());
    }
    return std::optional(std::move(selection));
}

Result<OmbrelMemberExportSelection> store_member_export_selection(WorkspaceDatabase& db,
                                                                  std::vector<std::string> member_ids) {
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(std::string(kAccountAuthoritySignInRequired));
    // Sorting comes first because unique only drops neighbours: b, a, b becomes a, b, b and then
    // a, b.
    std::sort(member_ids.begin(), member_ids.end());
    member_ids.erase(std::unique(member_ids.begin(), member_ids.end()), member_ids.end());
    const auto updated_at = now_rfc3339_utc();
    TRY(db.run("INSERT INTO ombrel_agent_export_scope (owner_account_ref, id, included_agent_ids_json, updated_at) "
               "VALUES (?, 'default', ?, ?) ON CONFLICT (owner_account_ref, id) DO UPDATE SET "
               "included_agent_ids_json = excluded.included_agent_ids_json, updated_at = excluded.updated_at",
               authority->active_account_ref, to_compact_json(nlohmann::json(member_ids)), updated_at));
    return OmbrelMemberExportSelection{true, std::move(member_ids), updated_at};
}

// With nothing stored, the first pairing leaves just this id in the list, whatever was imported.
Result<OmbrelMemberExportSelection> pair_ombrel_member(WorkspaceDatabase& db, std::string_view member_id) {
    return change_selection(db, member_id, false,
                            [](std::set<std::string>& ids, const std::string& id) { ids.insert(id); });
}

// An id that is not in the list is no error; the row is written all the same, so a first unpairing
// fixes the imported ids as the stored list.
Result<OmbrelMemberExportSelection> unpair_ombrel_member(WorkspaceDatabase& db, std::string_view member_id) {
    return change_selection(db, member_id, true,
                            [](std::set<std::string>& ids, const std::string& id) { ids.erase(id); });
}

Result<OmbrelMemberExportSelection> read_ombrel_member_export_selection(WorkspaceDatabase& db) {
    if (auto stored = TRY(read_member_export_selection(db))) return std::move(*stored);
    return OmbrelMemberExportSelection{};
}

}  // namespace orvel
