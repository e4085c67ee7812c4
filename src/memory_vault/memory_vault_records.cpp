/*
 * Encodes the vault records as JSON text, one function for each record type. Larger records embed
 * smaller ones by calling their writers and passing the finished text on through raw. The member
 * names are what the front end reads, so they must stay as they are even when a struct field is
 * renamed. Just the save reply can fail, because it includes the whole snapshot.
 */
#include "memory_vault/memory_vault_records.h"

#include "core/json_record_writer.h"
#include "snapshot/workspace_snapshot_json.h"

namespace orvel {

namespace {

// Keeps the order of items. write must return complete JSON for one element, since the pieces are
// joined without further quoting.
template <class T, class Writer>
std::string vault_record_array(const std::vector<T>& items, Writer write) {
    std::vector<std::string> elements;
    elements.reserve(items.size());
    for (const auto& item : items) elements.push_back(write(item));
    return json_array_text(elements);
}

}  // namespace

std::string MemoryFile_write_json(const MemoryFile& file) {
    return JsonRecordWriter()
        .text("path", file.path)
        .text("relativePath", file.relative_path)
        .text("content", file.content)
        .text("hash", file.hash)
        .text_list("tags", file.tags)
        .text_list("links", file.links)
        .text_list("backlinks", file.backlinks)
        .text_list("frontmatter", file.frontmatter)
        .text("source", file.source)
        .text("updatedAt", file.updated_at)
        .finish();
}

// Shares the writer with the save reply, so a loaded file and a saved one have the same shape.
std::string encode_memory_file_response(const MemoryFile& file) { return MemoryFile_write_json(file); }

std::string MemoryContextReference_write_json(const MemoryContextReference& reference) {
    return JsonRecordWriter()
        .text("title", reference.title)
        .text("path", reference.path)
        .text("reason", reference.reason)
        .text_list("tags", reference.tags)
        .text_list("links", reference.links)
        .text("updatedAt", reference.updated_at)
        .finish();
}

std::string Receipt_write_json(const Receipt& receipt) {
    return JsonRecordWriter()
        .text("id", receipt.id)
        .text("timestamp", receipt.timestamp)
        .text("action", receipt.action)
        .text("target", receipt.target)
        .text("result", receipt.result)
        .text("proof", receipt.proof)
        .finish();
}

// The two nested arrays are JSON already and go through raw; text would turn each into one quoted
// string.
std::string MemoryContextPackage_write_json(const MemoryContextPackage& package) {
    return JsonRecordWriter()
        .text("query", package.query)
        .optional_text("agentId", package.agent_id)
        .text("accessMode", package.access_mode)
        .text("summary", package.summary)
        .raw("references", vault_record_array(package.references, MemoryContextReference_write_json))
        .raw("receipts", vault_record_array(package.receipts, Receipt_write_json))
        .text_list("tags", package.tags)
        .text("generatedAt", package.generated_at)
        .finish();
}

// A snapshot error returns before anything is put together, so the caller gets a full reply or
// none.
Result<std::string> MemoryFileSaveResult_write_json(const WorkspaceSnapshot& state, const MemoryFile& file) {
    const auto snapshot = TRY(serialize_workspace_snapshot_json(state));
    return JsonRecordWriter().raw("state", snapshot).raw("file", MemoryFile_write_json(file)).finish();
}

}  // namespace orvel
