#include "artifacts/artifact_record.h"

#include <fmt/format.h>

#include "core/canonical_json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel::artifacts {

namespace {

constexpr std::string_view kRecordName = "ArtifactRecord";
constexpr std::string_view kBlockName = "ArtifactBlock";
constexpr std::string_view kProvenanceName = "ArtifactProvenance";

std::string attributes_write_json(const std::map<std::string, std::string>& attributes) {
    JsonRecordWriter writer;
    for (const auto& [key, value] : attributes) writer.text(key, value);
    return writer.finish();
}

nlohmann::json optional_value(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A field whose absence is none in both forms (the record's owner).
TextField defaulted_optional_text_field(std::string_view key, std::optional<std::string>& target) {
    auto field = optional_text_field(key, target);
    field.presence = FieldPresence::defaulted;
    return field;
}

ValueField value_defaulted_optional_text_field(std::string_view key, std::optional<std::string>& target) {
    auto field = value_optional_text_field(key, target);
    field.presence = FieldPresence::defaulted;
    return field;
}

// From text a kind is a string or a one-member object; any other token is not a value.
Result<ArtifactKind> read_kind(JsonTextReader& reader) {
    const auto next = reader.peek();
    if (next != '"' && next != '{') return reader.failure(next ? "expected value" : "EOF while parsing a value");
    return static_cast<ArtifactKind>(TRY(reader.read_variant(kArtifactKindNames)));
}

Status read_block_fields(JsonTextReader& reader, ArtifactBlock& block) {
    TextField fields[] = {
        text_field("blockId", block.block_id),
        text_field("kind", block.kind),
        text_field("text", block.text),
        bool_field("checked", block.checked, false),
        text_map_field("attributes", block.attributes),
    };
    return read_text_record(reader, kBlockName, fields);
}

Result<std::vector<ArtifactBlock>> read_blocks(JsonTextReader& reader) {
    TRY(reader.begin_array());
    std::vector<ArtifactBlock> blocks;
    for (bool first = true; TRY(reader.next_element(first)); first = false) {
        ArtifactBlock block;
        TRY(read_block_fields(reader, block));
        blocks.push_back(std::move(block));
    }
    reader.leave();
    return blocks;
}

Status read_provenance_fields(JsonTextReader& reader, ArtifactProvenance& provenance) {
    TextField fields[] = {
        text_field("sourceKind", provenance.source_kind),
        optional_text_field("sourceId", provenance.source_id),
        text_list_field("sourceMessageIds", provenance.source_message_ids),
        json_field("metadata", provenance.metadata),
    };
    return read_text_record(reader, kProvenanceName, fields);
}

Status read_record_fields(JsonTextReader& reader, ArtifactRecord& record) {
    TextField fields[] = {
        text_field("artifactId", record.artifact_id),
        defaulted_optional_text_field("ownerAccountRef", record.owner_account_ref),
        {"kind", FieldPresence::required,
         [&record](JsonTextReader& r) -> Status {
             record.kind = TRY(read_kind(r));
             return {};
         },
         {}},
        text_field("title", record.title),
        optional_text_field("projectId", record.project_id),
        text_list_field("tags", record.tags),
        optional_text_field("documentType", record.document_type),
        {"blocks", FieldPresence::defaulted,
         [&record](JsonTextReader& r) -> Status {
             record.blocks = TRY(read_blocks(r));
             return {};
         },
         [&record] { record.blocks.clear(); }},
        {"provenance", FieldPresence::required,
         [&record](JsonTextReader& r) { return read_provenance_fields(r, record.provenance); }, {}},
        optional_text_field("authoringAgentId", record.authoring_agent_id),
        optional_text_field("localPath", record.local_path),
        optional_text_field("blobId", record.blob_id),
        text_field("contentHash", record.content_hash),
        i64_field("revision", record.revision),
        bool_field("tombstone", record.tombstone, false),
        {"conflictState", FieldPresence::defaulted,
         [&record](JsonTextReader& r) -> Status {
             record.conflict_state = TRY(r.read_text());
             return {};
         },
         [&record] { record.conflict_state = "clean"; }},
        text_field("createdAt", record.created_at),
        text_field("updatedAt", record.updated_at),
    };
    return read_text_record(reader, kRecordName, fields);
}

template <class T, class Read>
Result<T> read_whole(std::string_view text, Read read) {
    T out{};
    TRY(read_whole_text(
        text, [&](JsonTextReader& reader) -> Status { return read(reader, out); }, kWireRecordMaxDepth));
    return out;
}

}  // namespace

std::string_view artifact_kind_name(ArtifactKind kind) { return kArtifactKindNames[static_cast<std::size_t>(kind)]; }

std::string ArtifactKind_write_json(ArtifactKind kind) {
    std::string out;
    append_json_string(out, artifact_kind_name(kind));
    return out;
}

std::string ArtifactBlock_write_json(const ArtifactBlock& block) {
    return JsonRecordWriter()
        .text("blockId", block.block_id)
        .text("kind", block.kind)
        .text("text", block.text)
        .boolean("checked", block.checked)
        .raw("attributes", attributes_write_json(block.attributes))
        .finish();
}

std::string artifact_blocks_write_json(std::span<const ArtifactBlock> blocks) {
    std::vector<std::string> texts;
    texts.reserve(blocks.size());
    for (const auto& block : blocks) texts.push_back(ArtifactBlock_write_json(block));
    return json_array_text(texts);
}

std::string artifact_tags_write_json(std::span<const std::string> tags) {
    std::string out = "[";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, tags[i]);
    }
    out.push_back(']');
    return out;
}

std::string ArtifactProvenance_write_json(const ArtifactProvenance& provenance) {
    return JsonRecordWriter()
        .text("sourceKind", provenance.source_kind)
        .optional_text("sourceId", provenance.source_id)
        .text_list("sourceMessageIds", provenance.source_message_ids)
        .value("metadata", provenance.metadata)
        .finish();
}

std::string ArtifactRecord_write_json(const ArtifactRecord& record) {
    return JsonRecordWriter()
        .text("artifactId", record.artifact_id)
        .optional_text("ownerAccountRef", record.owner_account_ref)
        .raw("kind", ArtifactKind_write_json(record.kind))
        .text("title", record.title)
        .optional_text("projectId", record.project_id)
        .text_list("tags", record.tags)
        .optional_text("documentType", record.document_type)
        .raw("blocks", artifact_blocks_write_json(record.blocks))
        .raw("provenance", ArtifactProvenance_write_json(record.provenance))
        .optional_text("authoringAgentId", record.authoring_agent_id)
        .optional_text("localPath", record.local_path)
        .optional_text("blobId", record.blob_id)
        .text("contentHash", record.content_hash)
        .integer("revision", record.revision)
        .boolean("tombstone", record.tombstone)
        .text("conflictState", record.conflict_state)
        .text("createdAt", record.created_at)
        .text("updatedAt", record.updated_at)
        .finish();
}

nlohmann::json ArtifactKind_to_json_value(ArtifactKind kind) { return std::string(artifact_kind_name(kind)); }

nlohmann::json ArtifactBlock_to_json_value(const ArtifactBlock& block) {
    nlohmann::json attributes = nlohmann::json::object();
    for (const auto& [key, value] : block.attributes) attributes[key] = value;
    return {{"blockId", block.block_id},
            {"kind", block.kind},
            {"text", block.text},
            {"checked", block.checked},
            {"attributes", std::move(attributes)}};
}

nlohmann::json ArtifactProvenance_to_json_value(const ArtifactProvenance& provenance) {
    return {{"sourceKind", provenance.source_kind},
            {"sourceId", optional_value(provenance.source_id)},
            {"sourceMessageIds", provenance.source_message_ids},
            {"metadata", provenance.metadata}};
}

nlohmann::json ArtifactRecord_to_json_value(const ArtifactRecord& record) {
    nlohmann::json blocks = nlohmann::json::array();
    for (const auto& block : record.blocks) blocks.push_back(ArtifactBlock_to_json_value(block));
    nlohmann::json out = nlohmann::json::object();
    out["artifactId"] = record.artifact_id;
    out["ownerAccountRef"] = optional_value(record.owner_account_ref);
    out["kind"] = ArtifactKind_to_json_value(record.kind);
    out["title"] = record.title;
    out["projectId"] = optional_value(record.project_id);
    out["tags"] = record.tags;
    out["documentType"] = optional_value(record.document_type);
    out["blocks"] = std::move(blocks);
    out["provenance"] = ArtifactProvenance_to_json_value(record.provenance);
    out["authoringAgentId"] = optional_value(record.authoring_agent_id);
    out["localPath"] = optional_value(record.local_path);
    out["blobId"] = optional_value(record.blob_id);
    out["contentHash"] = record.content_hash;
    out["revision"] = record.revision;
    out["tombstone"] = record.tombstone;
    out["conflictState"] = record.conflict_state;
    out["createdAt"] = record.created_at;
    out["updatedAt"] = record.updated_at;
    return out;
}

Result<ArtifactKind> ArtifactKind_deserialize(std::string_view text) {
    return read_whole<ArtifactKind>(text, [](JsonTextReader& reader, ArtifactKind& kind) -> Status {
        kind = TRY(read_kind(reader));
        return {};
    });
}

Result<ArtifactBlock> ArtifactBlock_deserialize_for_testing(std::string_view text) {
    return read_whole<ArtifactBlock>(text, read_block_fields);
}

Result<std::vector<ArtifactBlock>> artifact_blocks_deserialize(std::string_view text) {
    return read_whole<std::vector<ArtifactBlock>>(
        text, [](JsonTextReader& reader, std::vector<ArtifactBlock>& blocks) -> Status {
            blocks = TRY(read_blocks(reader));
            return {};
        });
}

Result<std::vector<std::string>> artifact_tags_deserialize(std::string_view text) {
    return read_whole<std::vector<std::string>>(
        text, [](JsonTextReader& reader, std::vector<std::string>& tags) -> Status {
            tags = TRY(reader.read_text_list());
            return {};
        });
}

Result<ArtifactProvenance> ArtifactProvenance_deserialize(std::string_view text) {
    return read_whole<ArtifactProvenance>(text, read_provenance_fields);
}

Result<ArtifactRecord> ArtifactRecord_deserialize(std::string_view text) {
    return read_whole<ArtifactRecord>(text, read_record_fields);
}

Result<ArtifactKind> ArtifactKind_deserialize_value(const nlohmann::json& value) {
    return static_cast<ArtifactKind>(TRY(value_variant(value, kArtifactKindNames)));
}

Result<ArtifactBlock> ArtifactBlock_deserialize_value(const nlohmann::json& value) {
    ArtifactBlock block;
    ValueField fields[] = {
        value_text_field("blockId", block.block_id),
        value_text_field("kind", block.kind),
        value_text_field("text", block.text),
        value_bool_field("checked", block.checked, false),
        value_text_map_field("attributes", block.attributes),
    };
    TRY(read_value_record(value, kBlockName, fields, false, true));
    return block;
}

Result<ArtifactProvenance> ArtifactProvenance_deserialize_value(const nlohmann::json& value) {
    ArtifactProvenance provenance;
    ValueField fields[] = {
        value_text_field("sourceKind", provenance.source_kind),
        value_optional_text_field("sourceId", provenance.source_id),
        value_text_list_field("sourceMessageIds", provenance.source_message_ids),
        value_json_field("metadata", provenance.metadata),
    };
    TRY(read_value_record(value, kProvenanceName, fields, false, true));
    return provenance;
}

Result<ArtifactRecord> ArtifactRecord_deserialize_value(const nlohmann::json& value) {
    ArtifactRecord record;
    ValueField fields[] = {
        value_text_field("artifactId", record.artifact_id),
        value_defaulted_optional_text_field("ownerAccountRef", record.owner_account_ref),
        value_record_field("kind", record.kind, ArtifactKind_deserialize_value),
        value_text_field("title", record.title),
        value_optional_text_field("projectId", record.project_id),
        value_text_list_field("tags", record.tags),
        value_optional_text_field("documentType", record.document_type),
        {"blocks", FieldPresence::defaulted,
         [&record](const nlohmann::json& v) -> Status {
             record.blocks = TRY(value_list(v, ArtifactBlock_deserialize_value));
             return {};
         },
         [&record] { record.blocks.clear(); }},
        value_record_field("provenance", record.provenance, ArtifactProvenance_deserialize_value),
        value_optional_text_field("authoringAgentId", record.authoring_agent_id),
        value_optional_text_field("localPath", record.local_path),
        value_optional_text_field("blobId", record.blob_id),
        value_text_field("contentHash", record.content_hash),
        value_i64_field("revision", record.revision),
        value_bool_field("tombstone", record.tombstone, false),
        {"conflictState", FieldPresence::defaulted,
         [&record](const nlohmann::json& v) -> Status {
             record.conflict_state = TRY(value_text(v));
             return {};
         },
         [&record] { record.conflict_state = "clean"; }},
        value_text_field("createdAt", record.created_at),
        value_text_field("updatedAt", record.updated_at),
    };
    TRY(read_value_record(value, kRecordName, fields, false, true));
    return record;
}

}  // namespace orvel::artifacts
