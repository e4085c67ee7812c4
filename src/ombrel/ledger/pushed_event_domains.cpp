#include "ombrel/ledger/pushed_event_domains.h"

#include "ombrel/bridges/artifacts_continuity_import.h"
#include "ombrel/pellion/pellion_materialization.h"

namespace orvel {

namespace {

struct PellionPushScope {
    PellionMaterialization context;
    AccountAuthority authority;
    VerifiedPeerSession verified;
};

Result<PellionPushScope> pellion_push_scope(const PushedEventBatch& batch) {
    if (!batch.data_keys || !batch.clock) return fail("Pellion continuity import needs the continuity data key store");
    if (!batch.authority.authority) return fail(kAccountAuthoritySignInRequired);
    std::optional<PellionAnnouncer> announcer;
    if (batch.announcer) announcer.emplace(*batch.announcer);
    return PellionPushScope{PellionMaterialization{*batch.data_keys, *batch.clock, announcer},
                            *batch.authority.authority,
                            VerifiedPeerSession{batch.binding.trusted_device_id, batch.binding.session_id,
                                                batch.binding.device_binding_key_id, "sync-push"}};
}

}  // namespace

// Each owner's importer lives with its bridge: the vault's with its export
// (ombrel/vault_continuity_export.cpp), the memory's and the overwatch's with
// theirs (ombrel/memory_continuity_import.cpp, ombrel/overwatch_continuity_import.cpp),
// the projects' and agents' with theirs (ombrel/projects_continuity_bridge.cpp,
// ombrel/agents_continuity_import.cpp), the artifacts' in ombrel/artifacts_continuity_import.cpp.
Status materialize_pellion_continuity_event(const PushedEventBatch& batch) {
    const auto scope = TRY(pellion_push_scope(batch));
    TRY(materialize_pellion_continuity_event(batch.db, scope.context, scope.authority, scope.verified, batch.events));
    return {};
}

Status materialize_pending_pellion_ledger_events(const PushedEventBatch& batch) {
    const auto scope = TRY(pellion_push_scope(batch));
    TRY(materialize_pending_pellion_ledger_events(batch.db, scope.context, scope.authority, scope.verified));
    return {};
}

bool is_artifact_continuity_domain(std::string_view domain) {
    return domain == "attachments" || domain == "documents" || domain == "folvane" || domain == "files";
}

std::vector<PushedEventDomain> standard_pushed_event_domains() {
    return {
        {"vault_continuity_import", import_vault_continuity_events},
        {"memory_continuity_import", import_memory_continuity_events},
        // Both names are overloaded by their bridges' own forms.
        {"project_continuity_import",
         [](const PushedEventBatch& batch) { return import_project_continuity_events(batch); }, true},
        {"agent_continuity_import",
         [](const PushedEventBatch& batch) { return import_agent_continuity_events(batch); }, true},
        {"overwatch_continuity_import", import_overwatch_continuity_events, true},
        // Artifact records live in this database too: a failing import fails the push.
        {"artifact_continuity_import", import_artifact_continuity_events, true},
        {"pellion_continuity_import",
         [](const PushedEventBatch& batch) { return materialize_pellion_continuity_event(batch); }},
        {"pellion_continuity_repair",
         [](const PushedEventBatch& batch) { return materialize_pending_pellion_ledger_events(batch); }},
    };
}

}  // namespace orvel
