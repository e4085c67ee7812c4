#include "ombrel/bridges/memory_continuity_import.h"

#include "account/account_reference.h"
#include "core/text.h"
#include "memory/session/captured_memory_services.h"
#include "ombrel/continuity_bridges.h"
#include "ombrel/ledger/pushed_event_domains.h"

namespace orvel {

namespace memory_continuity_import {

constexpr std::string_view kMemoryDomain = "memory";

Result<std::string> required_text(const nlohmann::json& data, const char* key) {
    const auto found = data.find(key);
    if (found == data.end() || !found->is_string())
        return fail(std::string("continuity memory requires payload.data.") + key);
    const auto& text = found->get_ref<const std::string&>();
    if (trim_unicode_whitespace(text).empty())
        return fail(std::string("continuity memory requires non-empty payload.data.") + key);
    return text;
}

// String elements in order; anything else, or no array at all, contributes nothing.
std::vector<std::string> text_list(const nlohmann::json& data, const char* key) {
    std::vector<std::string> out;
    const auto found = data.find(key);
    if (found == data.end() || !found->is_array()) return out;
    for (const auto& element : *found)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

std::optional<std::string> optional_text(const nlohmann::json& data, const char* key) {
    const auto found = data.find(key);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

const nlohmann::json& member_or_null(const nlohmann::json& data, const char* key) {
    static const nlohmann::json null_value;
    const auto found = data.find(key);
    return found == data.end() ? null_value : *found;
}

}  // namespace memory_continuity_import

Result<MemoryRecord> read_memory_continuity_import_record(const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    if (!data.is_object()) return fail("continuity memory payload data must be an object");
    MemoryRecord record;
    record.memory_id = TRY(memory_continuity_import::required_text(data, "memoryId"));
    if (record.memory_id != envelope.entity_id || record.memory_id != envelope.payload.entity_id)
        return fail("continuity memory identifiers do not match: entityId=" + envelope.entity_id +
                    ", memoryId=" + record.memory_id);
    const auto expected_type = envelope.tombstone ? "memory.tombstoned" : "memory.upserted";
    if (envelope.payload.event_type != expected_type)
        return fail("continuity memory tombstone operation does not match payload");
    const auto kind = memory_kind_from_text(TRY(memory_continuity_import::required_text(data, "canonicalKind")));
    if (!kind) return fail("continuity memory canonicalKind is not supported");
    record.kind = *kind;
    auto provenance = MemoryProvenance_deserialize_value(memory_continuity_import::member_or_null(data, "provenance"));
    if (!provenance) return fail("continuity memory provenance is invalid");
    if (provenance->origin_device_id != envelope.origin.device_id || provenance->origin_agent_id != "quarn")
        return fail("continuity memory provenance does not match the trusted event origin");
    record.provenance = std::move(*provenance);
    const auto& state = memory_continuity_import::member_or_null(data, "assertionState");
    const auto assertion =
        state.is_null() ? Result<MemoryAssertionState>(fail("null")) : MemoryAssertionState_deserialize_value(state);
    if (!assertion) return fail("continuity memory assertionState is invalid");
    record.assertion_state = *assertion;
    record.title = TRY(memory_continuity_import::required_text(data, "title"));
    const auto markdown = data.find("markdown");
    if (markdown == data.end() || !markdown->is_string())
        return fail("continuity memory requires payload.data.markdown");
    record.markdown = markdown->get<std::string>();
    record.data = memory_continuity_import::member_or_null(data, "data");
    record.tags = memory_continuity_import::text_list(data, "tags");
    record.links = memory_continuity_import::text_list(data, "links");
    record.project_id = memory_continuity_import::optional_text(data, "projectId");
    record.thread_id = memory_continuity_import::optional_text(data, "threadId");
    const auto confidence = data.find("confidence");
    if (confidence == data.end() || !confidence->is_number())
        return fail("continuity memory requires numeric payload.data.confidence");
    record.confidence = confidence->get<double>();
    record.fresh_until = memory_continuity_import::optional_text(data, "freshUntil");
    record.correction_of = memory_continuity_import::optional_text(data, "correctionOf");
    record.created_at = TRY(memory_continuity_import::required_text(data, "createdAt"));
    record.updated_at = TRY(memory_continuity_import::required_text(data, "updatedAt"));

    record.field_classification = MemoryFieldClassification::standard;
    record.revision = envelope.revision;
    record.tombstone = envelope.tombstone;
    record.hlc = HybridLogicalClock{envelope.hlc.wall_time, envelope.hlc.counter, envelope.hlc.node_id};
    record.origin_device_id = envelope.origin.device_id;
    record.event_id = envelope.event_id;
    return record;
}

Status import_memory_continuity_events(WorkspaceDatabase& db, MemoryCommandState* bridge,
                                       std::span<const ContinuityEventEnvelope> envelopes,
                                       const AccountAuthority& authority) {
    TRY(require_unchanged_account_authority(db, authority));
    if (!bridge) return {};
    const auto& account_ref = authority.active_account_ref;
    TRY(parse_account_authority_ref(account_ref));
    for (const auto& envelope : envelopes) {
        if (envelope.payload.domain != memory_continuity_import::kMemoryDomain) continue;
        if (envelope.origin.account_ref != account_ref)
            return fail("account_authority_denied: memory event account does not match the active memory authority");
        auto record = TRY(read_memory_continuity_import_record(envelope));
        TRY(import_continuity_memory_record(*bridge, account_ref, std::move(record)));
    }
    return {};
}

// The memory part of an accepted push, through the installed bridge.
Status import_memory_continuity_events(const PushedEventBatch& batch) {
    if (!batch.authority.authority) return fail(kAccountAuthoritySignInRequired);
    const auto bridge = installed_memory_continuity_bridge();
    return import_memory_continuity_events(batch.db, bridge.get(), batch.events, *batch.authority.authority);
}

}  // namespace orvel
