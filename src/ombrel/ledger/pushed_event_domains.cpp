#include "ombrel/ledger/pushed_event_domains.h"

namespace orvel {

// None of these owners has its tables yet: there is nothing to apply to. The
// ledger's validators still refuse Pellion and overwatch events, so those never
// get this far. The vault's lives with its export (ombrel/vault_continuity_export.cpp).
Status import_memory_continuity_events(const PushedEventBatch&) { return {}; }
Status import_project_continuity_events(const PushedEventBatch&) { return {}; }
Status import_agent_continuity_events(const PushedEventBatch&) { return {}; }
Status import_overwatch_continuity_events(const PushedEventBatch&) { return {}; }
Status materialize_pellion_continuity_event(const PushedEventBatch&) { return {}; }

Status materialize_pending_pellion_ledger_events(WorkspaceDatabase&, const CapturedAccountAuthority&,
                                                 const TrustedDeviceSession&) {
    return {};
}

Status import_artifact_continuity_event(const std::filesystem::path&, std::span<const ContinuityEventEnvelope>,
                                        std::string_view) {
    return {};
}

bool is_artifact_continuity_domain(std::string_view domain) {
    return domain == "attachments" || domain == "documents" || domain == "folvane" || domain == "files";
}

std::vector<PushedEventDomain> standard_pushed_event_domains() {
    return {
        {"vault_continuity_import", import_vault_continuity_events},
        {"memory_continuity_import", import_memory_continuity_events},
        {"project_continuity_import", import_project_continuity_events},
        {"agent_continuity_import", import_agent_continuity_events},
        {"overwatch_continuity_import", import_overwatch_continuity_events},
        {"pellion_continuity_import", materialize_pellion_continuity_event},
        {"pellion_continuity_repair",
         [](const PushedEventBatch& batch) {
             return materialize_pending_pellion_ledger_events(batch.db, batch.authority, batch.binding);
         }},
    };
}

}  // namespace orvel
