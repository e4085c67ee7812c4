#pragma once
// The records the memory vault commands hand to the front end, and their
// compact JSON forms (members in declared order, every member written).
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"
#include "workspace/receipts.h"

namespace orvel {

// One vault note as the memory editor receives it.
struct MemoryFile {
    std::string path;
    std::string relative_path;
    std::string content;
    std::string hash;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::vector<std::string> backlinks;
    std::vector<std::string> frontmatter;
    std::string source;
    std::string updated_at;
    bool operator==(const MemoryFile&) const = default;
};

// One note chosen for an agent's context, with why it was chosen.
struct MemoryContextReference {
    std::string title;
    std::string path;
    std::string reason;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::string updated_at;
    bool operator==(const MemoryContextReference&) const = default;
};

struct MemoryContextPackage {
    std::string query;
    std::optional<std::string> agent_id;
    std::string access_mode;
    std::string summary;
    std::vector<MemoryContextReference> references;
    std::vector<Receipt> receipts;
    std::vector<std::string> tags;
    std::string generated_at;
};

std::string MemoryFile_write_json(const MemoryFile& file);
// The whole reply of read_memory_file: the file object alone.
std::string encode_memory_file_response(const MemoryFile& file);
std::string MemoryContextReference_write_json(const MemoryContextReference& reference);
std::string Receipt_write_json(const Receipt& receipt);
std::string MemoryContextPackage_write_json(const MemoryContextPackage& package);
// {"state": <snapshot>, "file": <file>}; the snapshot writer's error when it refuses.
Result<std::string> MemoryFileSaveResult_write_json(const WorkspaceSnapshot& state, const MemoryFile& file);

}  // namespace orvel
