#include "memory/credential_material.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "memory/store/memory_record.h"

namespace orvel {

namespace {

bool is_token_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Whether at least `length` token characters follow position `at`.
bool token_follows(std::string_view text, std::size_t at, std::size_t length) {
    std::size_t count = 0;
    while (at + count < text.size() && is_token_character(text[at + count])) ++count;
    return count >= length;
}

bool holds_credential_material(std::string_view text) {
    if (text.find("-----BEGIN ") != std::string_view::npos) return true;
    for (std::string_view assignment : {"password=", "secret="})
        if (text.find(assignment) != std::string_view::npos) return true;
    for (auto at = text.find("Bearer "); at != std::string_view::npos; at = text.find("Bearer ", at + 1))
        if (token_follows(text, at + 7, 8)) return true;
    for (auto at = text.find("sk-"); at != std::string_view::npos; at = text.find("sk-", at + 1))
        if (token_follows(text, at + 3, 16)) return true;
    return false;
}

std::optional<std::string> locate_in(const nlohmann::json& value, const std::string& path) {
    if (value.is_string()) {
        if (holds_credential_material(value.get_ref<const std::string&>())) return path;
        return std::nullopt;
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto found = locate_in(value[i], fmt::format("{}[{}]", path, i))) return found;
        return std::nullopt;
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (holds_credential_material(it.key())) return fmt::format("{}.{}", path, it.key());
            if (auto found = locate_in(it.value(), fmt::format("{}.{}", path, it.key()))) return found;
        }
    }
    return std::nullopt;
}

nlohmann::json optional_value(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

}  // namespace

std::optional<std::string> locate_credential_material(const nlohmann::json& value) { return locate_in(value, "$"); }

Status check_memory_record_classification(const MemoryRecord& record) {
    const nlohmann::json view{{"title", record.title},
                              {"markdown", record.markdown},
                              {"data", record.data},
                              {"tags", record.tags},
                              {"links", record.links},
                              {"projectId", optional_value(record.project_id)},
                              {"threadId", optional_value(record.thread_id)},
                              {"correctionOf", optional_value(record.correction_of)},
                              {"provenanceSourceId", optional_value(record.provenance.source_id)},
                              {"provenanceEvidenceRefs", record.provenance.evidence_refs}};
    if (auto path = locate_credential_material(view))
        return fail(fmt::format("memory contains protected credential material at {}", *path));
    return {};
}

Status check_sensitive_memory_unsealed_fields(const MemoryRecord& record) {
    nlohmann::json view{{"memoryId", record.memory_id},
                        {"eventId", record.event_id},
                        {"originDeviceId", record.origin_device_id},
                        {"sourceKind", record.provenance.source_kind},
                        {"evidenceRefs", record.provenance.evidence_refs},
                        {"capturedAt", record.provenance.captured_at},
                        {"createdAt", record.created_at},
                        {"updatedAt", record.updated_at}};
    if (record.provenance.source_id) view["sourceId"] = *record.provenance.source_id;
    if (record.provenance.origin_agent_id) view["originAgentId"] = *record.provenance.origin_agent_id;
    if (auto path = locate_credential_material(view))
        return fail(fmt::format("sensitive memory has credential material outside the sealed field set at {}", *path));
    return {};
}

}  // namespace orvel
