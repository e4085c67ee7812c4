#include "artifacts/artifact_content_hash.h"

#include "core/canonical_json.h"

namespace orvel::artifacts {

namespace {

nlohmann::json nullable_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json artifact_content_object(const ArtifactRecord& record) {
    nlohmann::json blocks = nlohmann::json::array();
    for (const auto& block : record.blocks) blocks.push_back(ArtifactBlock_to_json_value(block));
    const auto& provenance = record.provenance;
    return {
        {"authoringAgentId", nullable_text(record.authoring_agent_id)},
        {"blobId", nullable_text(record.blob_id)},
        {"blocks", std::move(blocks)},
        {"documentType", nullable_text(record.document_type)},
        {"kind", ArtifactKind_to_json_value(record.kind)},
        {"localPath", nullable_text(record.local_path)},
        {"projectId", nullable_text(record.project_id)},
        {"provenance",
         {{"metadata", canonicalize_json_value(provenance.metadata)},
          {"sourceId", nullable_text(provenance.source_id)},
          {"sourceKind", provenance.source_kind},
          {"sourceMessageIds", provenance.source_message_ids}}},
        {"tags", record.tags},
        {"title", record.title},
        {"tombstone", record.tombstone},
    };
}

Result<std::string> compute_artifact_content_hash(const ArtifactRecord& record) {
    return canonical_json_sha256_hex(artifact_content_object(record));
}

}  // namespace orvel::artifacts
