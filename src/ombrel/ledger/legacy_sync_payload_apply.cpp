#include "ombrel/ledger/legacy_sync_payload_apply.h"

#include "core/text.h"
#include "ombrel/ledger/orvel_node_memory.h"
#include "ombrel/ledger/sync_import_redaction.h"
#include "ombrel/ombrel_devices.h"
#include "ombrel/ombrel_sync_state.h"

namespace orvel {

namespace {

Status apply_device(WorkspaceDatabase& db, const OmbrelDeviceInput& input, std::string_view account_ref,
                    std::string_view now) {
    const auto id = non_empty_trimmed(input.id);
    if (!id) return {};
    OmbrelDeviceRecord device{std::string(account_ref),
                              *id,
                              non_empty_trimmed(input.label).value_or(*id),
                              non_empty_trimmed(input.platform).value_or("android"),
                              non_empty_trimmed(input.device_fingerprint_hash),
                              non_empty_trimmed(input.status).value_or("paired"),
                              std::nullopt,
                              std::string(now),
                              input.metadata ? redact_sensitive_json(*input.metadata) : nlohmann::json::object()};
    return upsert_ombrel_device(db, device, RevokedDeviceStatus::keep);
}

Status apply_node_memory(WorkspaceDatabase& db, const OmbrelOrvelNodeMemoryInput& memory, std::string_view now) {
    if (memory.summary_md || memory.detailed) {
        OmbrelOrvelNodeMemory summary;
        summary.summary_md = redact_secret_lines(memory.summary_md.value_or(""));
        summary.detailed = memory.detailed ? redact_sensitive_json(*memory.detailed) : nlohmann::json::object();
        summary.updated_at = std::string(now);
        TRY(upsert_ombrel_orvel_node_summary(db, summary));
    }
    for (const auto& node : memory.nodes.value_or(std::vector<OmbrelOrvelNodeNodeInput>{}))
        TRY(upsert_orvel_node_graph_node(db, normalize_orvel_node_graph_node(node, now)));
    for (const auto& edge : memory.edges.value_or(std::vector<OmbrelOrvelNodeEdgeInput>{}))
        TRY(upsert_orvel_node_edge(db, normalize_orvel_node_edge(edge, now)));
    for (const auto& event : memory.events.value_or(std::vector<OmbrelOrvelNodeEventInput>{}))
        TRY(upsert_ombrel_orvel_node_event(db, normalize_orvel_node_event(event, now)));
    return {};
}

}  // namespace

Status apply_ombrel_legacy_sync_payload(WorkspaceDatabase& db, const OmbrelSyncImportPayload& payload,
                                        std::string_view account_ref, const Clock& clock) {
    const auto now = now_rfc3339_utc(clock);
    if (payload.device) TRY(apply_device(db, *payload.device, account_ref, now));
    for (const auto& domain : payload.domains.value_or(std::vector<OmbrelSyncDomain>{}))
        TRY(insert_ombrel_sync_domain(db, domain, true));
    if (payload.orvel_node_memory) TRY(apply_node_memory(db, *payload.orvel_node_memory, now));
    // Messages first, then receipts, each numbered from 0.
    for (const auto& [items, kind] : {std::pair{&payload.messages, "message"}, std::pair{&payload.receipts, "receipt"}}) {
        std::int64_t index = 0;
        for (const auto& item : items->value_or(std::vector<nlohmann::json>{}))
            TRY(upsert_ombrel_orvel_node_event(db, legacy_sync_item_to_node_event(item, kind, index++, now)));
    }

    auto state = TRY(read_ombrel_sync_state(db));
    if (payload.bridge_base_url) state.bridge_base_url = payload.bridge_base_url;
    if (payload.sync_mode) state.sync_mode = *payload.sync_mode;
    if (payload.pairing_status) state.pairing_status = *payload.pairing_status;
    if (payload.status) state.status = redact_secret_text(*payload.status);
    if (payload.conversation_count) state.synced_conversation_count = *payload.conversation_count;
    state.last_sync_at = now;
    state.updated_at = now;
    return save_ombrel_sync_state(db, state);
}

}  // namespace orvel
