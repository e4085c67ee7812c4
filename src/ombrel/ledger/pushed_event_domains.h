#pragma once
// The domain owners that the events a phone pushed are handed to once the ledger
// accepted them, so the desktop's own tables follow the phone.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/pellion/pellion_materialization.h"
#include "workspace/workspace_db.h"

namespace orvel {

// One push's accepted events (accepted and replayed ids, in push order): the
// owners may meet events they applied before and must take them again calmly.
struct PushedEventBatch {
    WorkspaceDatabase& db;
    std::span<const ContinuityEventEnvelope> events;
    const CapturedAccountAuthority& authority;
    const TrustedDeviceSession& binding;
    std::string_view idempotency_key;
    // What the owners that seal rows and check times need; the push route
    // always gives both.
    OsKeyringKeyStore* data_keys = nullptr;
    const Clock* clock = nullptr;
    // Announces the turns the push queues; null while the remote-turn
    // coordinator is not installed.
    const PellionAnnouncer* announcer = nullptr;
};

Status import_vault_continuity_events(const PushedEventBatch& batch);
Status import_memory_continuity_events(const PushedEventBatch& batch);
Status import_project_continuity_events(const PushedEventBatch& batch);
Status import_agent_continuity_events(const PushedEventBatch& batch);
Status import_overwatch_continuity_events(const PushedEventBatch& batch);
// The remote-turn, activation and thread events among the batch, all or nothing.
Status materialize_pellion_continuity_event(const PushedEventBatch& batch);
// The device session's Pellion events again, so those a later change cured apply.
Status materialize_pending_pellion_ledger_events(const PushedEventBatch& batch);
// "attachments", "documents", "folvane" or "files".
bool is_artifact_continuity_domain(std::string_view domain);

struct PushedEventDomain {
    std::string_view failure_code;  // put in front of the owner's error
    std::function<Status(const PushedEventBatch&)> apply;
    // An owner that writes only this database's tables and opens no transaction
    // runs inside the push's, before it commits: its failure then rolls the
    // push back, so a retry applies it again instead of finding it held.
    bool inside_push_transaction = false;
};

// vault, memory, projects, agents, overwatch, artifacts, Pellion, then the
// Pellion repair; projects, agents, overwatch and artifacts inside the push's
// transaction.
std::vector<PushedEventDomain> standard_pushed_event_domains();

}  // namespace orvel
