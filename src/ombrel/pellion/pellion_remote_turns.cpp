#include "ombrel/pellion/pellion_remote_turns.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "account/account_authority.h"
#include "core/background_start_hold.h"
#include "core/worker_threads.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/pellion/pellion_materialization.h"
#include "ombrel/pellion/pellion_remote_pass.h"
#include "ombrel/pellion/pellion_revocation.h"
#include "ombrel/pellion/pellion_terminal_authority.h"
#include "ombrel/pellion/pellion_terminal_persistence.h"
#include "ombrel/pellion/pellion_turn_events.h"
#include "platform/credential_store.h"
#include "workspace/workspace_paths.h"

namespace orvel {
namespace {

RemoteTurnCoordinatorFlags coordinator_flags;
std::mutex coordinator_mutex;
std::shared_ptr<PellionRuntime> coordinator_runtime;
std::shared_ptr<PellionRemoteTurnHost> coordinator_host;

std::mutex launched_mutex;
std::set<std::string, std::less<>> launched_requests;

RemoteTurnCoordinatorHooks coordinator_hooks(std::shared_ptr<PellionRemoteTurnHost> host) {
    RemoteTurnCoordinatorHooks hooks;
    hooks.drive_pass = [host] {
        if (!host) return Result<bool>(fail("Pellion runtime host is not available to the remote-turn coordinator"));
        return drive_pellion_remote_turn_queue(*host);
    };
    hooks.wake = wake_pellion_remote_turn_coordinator;
    hooks.schedule_retry = [](std::chrono::milliseconds delay) {
        (void)spawn_named_thread("pellion-remote-turn-retry", [delay] {
            std::this_thread::sleep_for(delay);
            wake_pellion_remote_turn_coordinator();
        });
    };
    hooks.redact = [host](std::string_view text) { return host ? host->redact_text(text) : std::string(text); };
    hooks.write_error_line = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
    return hooks;
}

struct RunningTurn {
    std::string request_id;
    std::string conversation_id;
    std::string lifecycle_id;
    std::optional<std::string> model_id;
    std::string session_id;
    std::optional<std::string> runtime_id;
    PellionTurnIdentity identity() const { return {request_id, conversation_id, lifecycle_id}; }
};

Result<std::vector<RunningTurn>> read_running_turns(WorkspaceDatabase& db, std::string_view account,
                                                    std::string_view condition) {
    return db.query_all(
        "SELECT request_id, conversation_id, lifecycle_id, model_id, orvel_session_id, runtime_id"
        " FROM pellion_remote_turns WHERE owner_account_ref=?1 AND state='running'" +
            std::string(condition) + " ORDER BY started_at ASC, request_id ASC",
        [](const db::Statement& row) {
            return RunningTurn{row.column_text(0), row.column_text(1), row.column_text(2),
                               row.column_optional_text(3), row.column_text(4), row.column_optional_text(5)};
        },
        account);
}

// A turn this process still runs whose trust went stale is stopped before the
// phone is told it was cancelled: the agent must not keep working on it.
Status stop_stale_live_turns(WorkspaceDatabase& db, const AccountAuthority& authority, PellionRemoteTurnHost* host,
                             const std::vector<RunningTurn>& turns, std::string_view now) {
    if (!host) return {};
    for (const auto& turn : turns) {
        if (!is_pellion_remote_turn_launched_here(turn.request_id)) continue;
        const auto flags = TRY(read_pellion_turn_execution_authority(db, authority, turn.request_id, "running", now));
        if (!flags || flags->all_current()) continue;
        TRY(host->set_cancellation_fence(authority.active_account_ref, turn.session_id, turn.request_id));
        TRY(host->stop_turn_for_revoked_trust(authority.active_account_ref, turn.session_id, turn.request_id));
        note_pellion_remote_turn_ended(turn.request_id);
    }
    return {};
}

Status repair_authority(WorkspaceDatabase& db, const PellionEventAuthor& author, PellionRemoteTurnHost* host,
                        std::string_view now, const PellionDoorbell& ring) {
    const auto& account = author.authority.active_account_ref;
    TRY(stop_stale_live_turns(db, author.authority, host, TRY(read_running_turns(db, account, "")), now));
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun)
        return fail("Unable to begin Pellion startup authority repair: " + begun.error());
    std::vector<std::string> ended;
    auto body = [&]() -> Status {
        TRY(require_unchanged_account_authority(db, author.authority));
        for (const auto& turn : TRY(read_running_turns(db, account, ""))) {
            auto stale = TRY(classify_pellion_turn_terminal_authority(db, author, turn.identity(), turn.model_id,
                                                                      "running", now));
            if (stale) ended.push_back(std::move(*stale));
        }
        TRY(require_unchanged_account_authority(db, author.authority));
        return commit_pellion_step(db, "Unable to commit startup authority repair: ");
    };
    auto result = body();
    roll_back_if_open(db);
    TRY(result);
    for (auto& event_id : ended) ring(std::move(event_id));
    return {};
}

Status sweep_runtime_terminals(WorkspaceDatabase& db, const PellionEventAuthor& author, PellionRemoteTurnHost* host,
                               const PellionDoorbell& ring) {
    if (!host) return {};
    const auto& account = author.authority.active_account_ref;
    const auto turns = TRY(read_running_turns(
        db, account, " AND protected_terminal_json IS NULL AND runtime_id IS NOT NULL AND model_id IS NOT NULL"));
    for (const auto& turn : turns) {
        if (is_pellion_remote_turn_launched_here(turn.request_id)) continue;
        auto terminal = TRY(host->find_runtime_terminal(account, turn.request_id, turn.session_id, *turn.runtime_id,
                                                        *turn.model_id));
        if (terminal) TRY(store_pellion_remote_terminal(db, author, *terminal, ring));
    }
    return {};
}

Status sweep_interrupted(WorkspaceDatabase& db, const PellionEventAuthor& author, std::string_view now,
                         const PellionDoorbell& ring) {
    const auto& account = author.authority.active_account_ref;
    for (const auto& turn : TRY(read_running_turns(db, account, " AND protected_terminal_json IS NULL"))) {
        // Still at work in this process (a sign-in repair): its outcome will come.
        if (is_pellion_remote_turn_launched_here(turn.request_id)) continue;
        if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun)
            return fail("Unable to begin interrupted status: " + begun.error());
        auto body = [&]() -> Status {
            const auto receipt = TRY(append_pellion_turn_status_event(db, author, turn.identity(), turn.model_id,
                                                                      "interrupted_by_restart",
                                                                      kPellionInterruptedSummary));
            TRY(db.run("UPDATE pellion_remote_turns SET state='interrupted_by_restart', terminal_receipt_id=?1,"
                       " terminal_at=?2, updated_at=?2, error_summary='Interrupted when ORVEL OS restarted'"
                       " WHERE owner_account_ref=?3 AND request_id=?4 AND state='running'"
                       " AND protected_terminal_json IS NULL",
                       receipt, now, account, turn.request_id));
            if (db.changes() != 1) return fail("Pellion running turn changed during startup repair");
            return commit_pellion_step(db, "Unable to commit interrupted status: ");
        };
        auto result = body();
        roll_back_if_open(db);
        TRY(result);
        ring(pellion_turn_status_event_id(account, turn.request_id, "interrupted_by_restart"));
    }
    return {};
}

Status catch_up_ledger(WorkspaceDatabase& db, const AccountAuthority& authority, OsKeyringKeyStore& data_keys,
                       const Clock& clock, std::optional<PellionAnnouncer> announcer, std::string_view now) {
    const auto sessions = TRY(db.query_all(
        "SELECT s.session_id, td.device_id, s.device_binding_key_id FROM ombrel_device_sessions s"
        " JOIN ombrel_trusted_devices td ON td.owner_account_ref=s.owner_account_ref AND td.trust_id=s.trust_id"
        " WHERE s.owner_account_ref=?1 AND td.state='trusted' AND td.revoked_at IS NULL AND s.revoked_at IS NULL"
        " AND julianday(s.expires_at)>julianday(?2) ORDER BY s.issued_at DESC",
        [](const db::Statement& row) {
            return VerifiedPeerSession{row.column_text(1), row.column_text(0), row.column_text(2), "startup-repair"};
        },
        authority.active_account_ref, now));
    const PellionMaterialization context{data_keys, clock, announcer};
    TRY(materialize_pending_pellion_ledger_events(db, context, authority, std::span<const VerifiedPeerSession>(sessions)));
    return {};
}

}  // namespace

Status repair_pellion_remote_turns(WorkspaceDatabase& db, PellionRemoteTurnHost* host, OsKeyringKeyStore& signing_keys,
                                   OsKeyringKeyStore& data_keys, const Clock& clock, const PellionDoorbell& ring) {
    const auto identity = TRY(read_installation_identity(db));
    std::optional<InstallationSigningKey> key;
    if (identity) key.emplace(TRY(with_installation_signing_key(*identity, signing_keys)));
    if (!TRY(read_current_account_authority(db))) return {};
    if (identity && host)
        while (TRY(settle_next_pellion_cancellation_pending(db, *host, *identity, *key, data_keys, clock, ring))) {
        }
    const auto now = now_rfc3339_utc(clock);
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return {};
    std::optional<PellionAnnouncer> announcer;
    if (identity) {
        const PellionEventAuthor author{*authority, *identity, *key, data_keys, clock};
        TRY(repair_authority(db, author, host, now, ring));
        TRY(sweep_runtime_terminals(db, author, host, ring));
        TRY(sweep_interrupted(db, author, now, ring));
        if (is_pellion_remote_turn_coordinator_installed()) announcer.emplace(PellionAnnouncer{*identity, *key});
    }
    return catch_up_ledger(db, *authority, data_keys, clock, announcer, now);
}

Status repair_pellion_remote_turns_at_startup(WorkspaceDatabase& db, PellionRuntime& runtime) {
    // The host is only borrowed for the repair: the runtime outlives it.
    auto host = make_pellion_remote_turn_host(std::shared_ptr<PellionRuntime>(std::shared_ptr<PellionRuntime>{}, &runtime));
    const auto credentials = platform::credential_store();
    InstallationSigningKeyStore signing_keys(*credentials);
    ContinuityDataKeyStore data_keys(credentials, true);
    return repair_pellion_remote_turns(db, host.get(), signing_keys, data_keys, system_clock());
}

Status install_pellion_remote_turn_coordinator(std::shared_ptr<PellionRuntime> runtime) {
    {
        std::lock_guard lock(coordinator_mutex);
        if (coordinator_runtime) return fail("Pellion remote turn coordinator is already installed");
        coordinator_host = make_pellion_remote_turn_host(runtime);
        coordinator_runtime = std::move(runtime);
    }
    wake_pellion_remote_turn_coordinator();
    return {};
}

bool is_pellion_remote_turn_coordinator_installed() {
    std::lock_guard lock(coordinator_mutex);
    return coordinator_runtime != nullptr;
}

std::shared_ptr<PellionRemoteTurnHost> installed_pellion_remote_turn_host() {
    std::lock_guard lock(coordinator_mutex);
    return coordinator_host;
}

void wake_pellion_remote_turn_coordinator() {
    // Remembered also before the install: the install's own wake then runs the pass.
    coordinator_flags.wake_pending.store(true);
    std::shared_ptr<PellionRemoteTurnHost> host;
    {
        std::lock_guard lock(coordinator_mutex);
        if (!coordinator_runtime) return;
        host = coordinator_host;
    }
    wake_remote_turn_coordinator(coordinator_flags, [host] {
        return spawn_named_thread("pellion-remote-turn", [host] {
            wait_for_background_starts();
            run_remote_turn_coordinator_pass(coordinator_flags, coordinator_hooks(host));
        });
    });
}

Result<bool> drive_pellion_remote_turn_queue(PellionRemoteTurnHost& host) {
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    const auto credentials = platform::credential_store();
    InstallationSigningKeyStore signing_keys(*credentials);
    const auto identity = TRY(ensure_installation_identity(db, true, signing_keys));
    const auto key = TRY(with_installation_signing_key(identity, signing_keys));
    ContinuityDataKeyStore data_keys(credentials, true);
    const PellionPassContext context{[root] { return open_workspace_db(root); }, identity, key, data_keys,
                                     system_clock(), host};
    return run_pellion_remote_turn_pass(context);
}

void note_pellion_remote_turn_launched(std::string_view request_id) {
    std::lock_guard lock(launched_mutex);
    launched_requests.emplace(request_id);
}

void note_pellion_remote_turn_ended(std::string_view request_id) {
    std::lock_guard lock(launched_mutex);
    if (auto found = launched_requests.find(request_id); found != launched_requests.end()) launched_requests.erase(found);
}

bool is_pellion_remote_turn_launched_here(std::string_view request_id) {
    std::lock_guard lock(launched_mutex);
    return launched_requests.contains(request_id);
}

}  // namespace orvel
