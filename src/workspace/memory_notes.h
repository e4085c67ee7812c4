#pragma once
// Notes of the memory vault (table memory_notes).
#include <string>
#include <vector>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct MemoryNote {
    std::string id;
    std::string title;
    std::string path;
    std::string relative_path;
    std::string hash;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::vector<std::string> backlinks;
    std::vector<std::string> frontmatter;
    std::vector<std::string> attachments;
    std::vector<std::string> project_refs;
    std::vector<std::string> agent_refs;
    std::string source;
    std::string updated_at;

    bool operator==(const MemoryNote&) const = default;
};

// The 200 most recently updated notes (ties by title); the list columns are
// stored as JSON texts.
Result<std::vector<MemoryNote>> list_recent_memory_notes(WorkspaceDatabase& db);

// Inserts the note's fourteen columns, or replaces every other column of the
// row with the same id. The lists are stored as compact JSON arrays.
Status upsert_memory_note(WorkspaceDatabase& db, const MemoryNote& note);

// A list of texts as a compact JSON array; the writer's text when it refuses one.
Result<std::string> serialize_string_list_json(const std::vector<std::string>& items);

// A JSON text holding a list of texts, as the list columns store them.
Result<std::vector<std::string>> parse_text_list_json(const std::string& text, std::string_view column);

}  // namespace orvel
