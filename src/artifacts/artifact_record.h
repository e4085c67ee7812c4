#pragma once
// An account's artifact: a titled, kinded item with its blocks, provenance, an
// optional blob, a content hash, a revision proposed by its writer, a tombstone
// flag and a conflict state; and the JSON forms it travels in.
//
// Text forms are compact, keys in declared order, every key written (absent
// optional texts as null). Value forms order members by key. Readers accept an
// object (unknown keys skipped, a repeated key refused) or an array of the
// fields by position, nested records in either form; record texts nest at most
// 127 levels.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel::artifacts {

enum class ArtifactKind : std::uint8_t {
    file,
    document,
    attachment,
    generated_artifact,
    project_file,
    image,
    code_export,
    receipt,
    task_output,
};

// The JSON names, in variant order.
inline constexpr std::array<std::string_view, 9> kArtifactKindNames = {
    "file", "document", "attachment", "generatedArtifact", "projectFile", "image", "codeExport", "receipt", "taskOutput",
};

std::string_view artifact_kind_name(ArtifactKind kind);

struct ArtifactBlock {
    std::string block_id;
    std::string kind;
    std::string text;
    bool checked = false;
    std::map<std::string, std::string> attributes;  // byte order of keys

    bool operator==(const ArtifactBlock&) const = default;
};

struct ArtifactProvenance {
    std::string source_kind;
    std::optional<std::string> source_id;
    std::vector<std::string> source_message_ids;
    nlohmann::json metadata;  // any value; null when there is none

    bool operator==(const ArtifactProvenance&) const = default;
};

struct ArtifactRecord {
    std::string artifact_id;
    std::optional<std::string> owner_account_ref;
    ArtifactKind kind = ArtifactKind::file;
    std::string title;
    std::optional<std::string> project_id;
    std::vector<std::string> tags;
    std::optional<std::string> document_type;
    std::vector<ArtifactBlock> blocks;
    ArtifactProvenance provenance;
    std::optional<std::string> authoring_agent_id;
    std::optional<std::string> local_path;
    std::optional<std::string> blob_id;
    std::string content_hash;
    std::int64_t revision = 0;
    bool tombstone = false;
    std::string conflict_state = "clean";
    std::string created_at;
    std::string updated_at;

    bool operator==(const ArtifactRecord&) const = default;
};

// Compact text in declared order. The kind is its name in double quotes, as the
// store's kind column holds it.
std::string ArtifactKind_write_json(ArtifactKind kind);
std::string ArtifactBlock_write_json(const ArtifactBlock& block);
// "[" blocks "]", the store's blocks column.
std::string artifact_blocks_write_json(std::span<const ArtifactBlock> blocks);
// The store's tags column: a JSON array of the tag texts.
std::string artifact_tags_write_json(std::span<const std::string> tags);
std::string ArtifactProvenance_write_json(const ArtifactProvenance& provenance);
std::string ArtifactRecord_write_json(const ArtifactRecord& record);

// Value forms (members in key order).
nlohmann::json ArtifactKind_to_json_value(ArtifactKind kind);
nlohmann::json ArtifactBlock_to_json_value(const ArtifactBlock& block);
nlohmann::json ArtifactProvenance_to_json_value(const ArtifactProvenance& provenance);
nlohmann::json ArtifactRecord_to_json_value(const ArtifactRecord& record);

// Readers of whole texts; errors end with " at line L column C".
Result<ArtifactKind> ArtifactKind_deserialize(std::string_view text);
Result<ArtifactBlock> ArtifactBlock_deserialize_for_testing(std::string_view text);
Result<std::vector<ArtifactBlock>> artifact_blocks_deserialize(std::string_view text);
Result<std::vector<std::string>> artifact_tags_deserialize(std::string_view text);
Result<ArtifactProvenance> ArtifactProvenance_deserialize(std::string_view text);
Result<ArtifactRecord> ArtifactRecord_deserialize(std::string_view text);

// Readers of parsed values; a surplus array element is judged after the fields.
Result<ArtifactKind> ArtifactKind_deserialize_value(const nlohmann::json& value);
Result<ArtifactBlock> ArtifactBlock_deserialize_value(const nlohmann::json& value);
Result<ArtifactProvenance> ArtifactProvenance_deserialize_value(const nlohmann::json& value);
Result<ArtifactRecord> ArtifactRecord_deserialize_value(const nlohmann::json& value);

}  // namespace orvel::artifacts
