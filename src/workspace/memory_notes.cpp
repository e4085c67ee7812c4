/*
 * Stores memory notes and reads them back, turning each list of texts into a JSON array in a
 * single column. Writing encodes all seven lists before the row is touched; reading decodes them
 * again, leniently for the stored lists and strictly for direct callers of the parser. Both
 * directions match columns to fields by position, so the SQL and the C++ beside it must change
 * together.
 */
#include "workspace/memory_notes.h"

#include "core/column_types.h"
#include "core/json.h"

#include <nlohmann/json.hpp>

namespace orvel {

// Accepts nothing but an array made up wholly of strings: ["a","b"] gives two items and [] gives
// none, while ["a",1] is refused as a whole, not cut down to "a". The column name is used only in
// the error text.
Result<std::vector<std::string>> parse_text_list_json(const std::string& text, std::string_view column) {
    auto refuse = [&](const std::string& cause) {
        return fail("Unable to read " + std::string(column) + ": " + cause);
    };
    auto value = parse_json_strict(text);
    if (!value) return refuse(value.error());
    if (!value->is_array()) return refuse("expected a list of texts");
    std::vector<std::string> items;
    for (const auto& item : *value) {
        if (!item.is_string()) return refuse("expected a list of texts");
        items.push_back(item.get<std::string>());
    }
    return items;
}

namespace {

// A damaged list column reads as an empty list, so one bad note never hides the others.
std::vector<std::string> text_list_or_empty(const std::string& text, std::string_view column) {
    // The parse error is dropped, so the caller cannot tell a damaged list from an empty one.
    return parse_text_list_json(text, column).value_or(std::vector<std::string>{});
}

}  // namespace

// The JSON library throws when a string is not valid UTF-8; catching that here turns it into an
// ordinary failure.
Result<std::string> serialize_string_list_json(const std::vector<std::string>& items) {
    try {
        return nlohmann::json(items).dump();
    } catch (const nlohmann::json::exception& error) {
        return fail(error.what());
    }
}

// Each list is encoded first and a refusal returns at once, so a note with one bad text leaves the
// stored row as it was.
Status upsert_memory_note(WorkspaceDatabase& db, const MemoryNote& note) {
    const auto tags = TRY(serialize_string_list_json(note.tags));
    const auto links = TRY(serialize_string_list_json(note.links));
    const auto backlinks = TRY(serialize_string_list_json(note.backlinks));
    const auto frontmatter = TRY(serialize_string_list_json(note.frontmatter));
    const auto attachments = TRY(serialize_string_list_json(note.attachments));
    const auto project_refs = TRY(serialize_string_list_json(note.project_refs));
    const auto agent_refs = TRY(serialize_string_list_json(note.agent_refs));
    // The conflict clause relies on id being the primary key. The arguments bind to ?1 to ?14 in
    // order, so they must follow the column list exactly.
    return db.run(
        R"(INSERT INTO memory_notes
             (id, title, path, relative_path, hash, tags_json, links_json, backlinks_json, frontmatter_json,
              attachments_json, project_refs_json, agent_refs_json, source, updated_at)
           VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
           ON CONFLICT(id) DO UPDATE SET
             title = excluded.title, path = excluded.path, relative_path = excluded.relative_path,
             hash = excluded.hash, tags_json = excluded.tags_json, links_json = excluded.links_json,
             backlinks_json = excluded.backlinks_json, frontmatter_json = excluded.frontmatter_json,
             attachments_json = excluded.attachments_json, project_refs_json = excluded.project_refs_json,
             agent_refs_json = excluded.agent_refs_json, source = excluded.source, updated_at = excluded.updated_at)",
        note.id, note.title, note.path, note.relative_path, note.hash, tags, links, backlinks, frontmatter, attachments,
        project_refs, agent_refs, note.source, note.updated_at);
}

// Sorting on updated_at compares text, so it is by time only while the stamps share one format.
Result<std::vector<MemoryNote>> list_recent_memory_notes(WorkspaceDatabase& db) {
    return db.query_all(
        R"(SELECT id, title, path, relative_path, hash, tags_json, links_json, backlinks_json,
                  frontmatter_json, attachments_json, project_refs_json, agent_refs_json, source, updated_at
           FROM memory_notes
           ORDER BY updated_at DESC, title ASC
           LIMIT 200)",
        [](const db::Statement& row) -> Result<MemoryNote> {
            using namespace account_columns;
            MemoryNote note;
            note.id = TRY(text(row, 0));
            note.title = TRY(text(row, 1));
            note.path = TRY(text(row, 2));
            note.relative_path = TRY(text(row, 3));
            note.hash = TRY(text(row, 4));
            // Two kinds of failure meet here: a column that cannot be read as text fails the
            // conversion, while text that is not a valid list only empties this field.
            note.tags = text_list_or_empty(TRY(text(row, 5)), "tags_json");
            note.links = text_list_or_empty(TRY(text(row, 6)), "links_json");
            note.backlinks = text_list_or_empty(TRY(text(row, 7)), "backlinks_json");
            note.frontmatter = text_list_or_empty(TRY(text(row, 8)), "frontmatter_json");
            note.attachments = text_list_or_empty(TRY(text(row, 9)), "attachments_json");
            note.project_refs = text_list_or_empty(TRY(text(row, 10)), "project_refs_json");
            note.agent_refs = text_list_or_empty(TRY(text(row, 11)), "agent_refs_json");
            note.source = TRY(text(row, 12));
            note.updated_at = TRY(text(row, 13));
            return note;
        });
}

}  // namespace orvel
