#include "ombrel/doorbell/continuity_doorbell.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/background_start_hold.h"
#include "core/ids.h"
#include "core/sha256.h"
#include "core/time.h"
#include "core/worker_threads.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "platform/credential_store.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

constexpr std::string_view kDoorbellIdDomain = "vaskerune.orvel.continuity-doorbell.v1";

// Never destroyed: an exit thread left running may still read them while the process ends.
std::mutex& materialisers_mutex = *new std::mutex;
ContinuityMaterialisers& installed_materialisers = *new ContinuityMaterialisers;

ContinuityMaterialisers current_materialisers() {
    std::lock_guard lock(materialisers_mutex);
    return installed_materialisers;
}

// A thread with neither a client to ring nor a domain to materialise would only open the database.
bool anything_to_prepare() { return is_continuity_doorbell_installed() || current_materialisers().any(); }

// The thread bodies have nobody to report to, and an escaping exception would end the process.
void run_dropping_outcome(const std::function<Result<bool>()>& preparation) noexcept {
    try {
        (void)preparation();
    } catch (...) {
    }
}

void spawn_preparation(const char* name, ContinuitySyncTrigger trigger) {
    if (!anything_to_prepare()) return;
    (void)spawn_named_thread(name, [trigger] {
        wait_for_background_starts();
        run_dropping_outcome([trigger] { return prepare_continuity_sync_doorbell(trigger); });
    });
}

Status materialise_pending_events(WorkspaceDatabase& db, const ContinuityMaterialisers& materialisers) {
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return {};
    // A long export commits in batches; between two, and between two steps,
    // the commands waiting for the lock go first, and the run goes on only for
    // the same account.
    ContinuityBatchPauseScope pause([&]() -> Status {
        TRY(guard.yield_to_waiters());
        return require_unchanged_account_authority(db, *authority);
    });
    bool first = true;
    for (const auto* step : {&materialisers.vault_metadata, &materialisers.memory, &materialisers.projects,
                             &materialisers.agents, &materialisers.overwatch}) {
        if (!*step) continue;
        // The end of a step is a batch boundary too.
        if (!first) TRY(pause_between_continuity_batches());
        first = false;
        TRY((*step)(db, *authority));
    }
    return require_unchanged_account_authority(db, *authority);
}

}  // namespace

ContinuityDoorbellReason continuity_sync_trigger_reason(ContinuitySyncTrigger trigger) {
    switch (trigger) {
        case ContinuitySyncTrigger::startup: return ContinuityDoorbellReason::wake;
        case ContinuitySyncTrigger::sync_now: return ContinuityDoorbellReason::sync_requested;
        case ContinuitySyncTrigger::outbox: return ContinuityDoorbellReason::message_available;
        case ContinuitySyncTrigger::window_close:
        case ContinuitySyncTrigger::exit: return ContinuityDoorbellReason::state_changed;
    }
    return ContinuityDoorbellReason::state_changed;
}

std::string continuity_doorbell_id(std::string_view source_device_id, std::string_view wake_key) {
    std::string material(kDoorbellIdDomain);
    material.push_back('\0');
    material.append(source_device_id);
    material.push_back('\0');
    material.append(wake_key);
    return "doorbell.orvel." + sha256_hex(material).substr(0, 40);
}

void install_continuity_materialisers(ContinuityMaterialisers materialisers) {
    std::lock_guard lock(materialisers_mutex);
    installed_materialisers = std::move(materialisers);
}

ContinuityMaterialisers installed_continuity_materialisers() { return current_materialisers(); }

Result<bool> prepare_continuity_sync_doorbell(ContinuitySyncTrigger trigger, std::optional<std::string> wake_key) {
    {
        const auto root = TRY(resolve_workspace_root());
        auto db = TRY(open_workspace_db(root));
        TRY(materialise_pending_events(db, current_materialisers()));
    }
    const auto client = installed_continuity_doorbell_client();
    if (!client) return false;
    std::string device_id;
    {
        const auto root = TRY(resolve_workspace_root());
        auto db = TRY(open_workspace_db(root));
        device_id = TRY(ensure_installation_identity(db, true, *platform::credential_store())).device_id;
    }
    const auto key = wake_key ? std::move(*wake_key) : new_uuid_v4_hyphenated();
    ContinuityDoorbellRequest request;
    request.client_doorbell_id = continuity_doorbell_id(device_id, key);
    request.source_device_id = std::move(device_id);
    request.reason = continuity_sync_trigger_reason(trigger);
    request.occurred_at = now_rfc3339_utc();
    return ring_continuity_doorbell(*client, request);
}

void run_exit_continuity_sync() {
    static std::atomic<bool> started{false};
    if (started.exchange(true) || !anything_to_prepare()) return;
    (void)run_named_thread_bounded(
        "ombrel-exit-sync",
        [] { run_dropping_outcome([] { return prepare_continuity_sync_doorbell(ContinuitySyncTrigger::exit); }); },
        std::chrono::milliseconds(750), std::chrono::milliseconds(10));
}

void spawn_startup_continuity_sync() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    spawn_preparation("ombrel-startup-sync", ContinuitySyncTrigger::startup);
}

void spawn_close_continuity_sync() { spawn_preparation("ombrel-close-sync", ContinuitySyncTrigger::window_close); }

void spawn_outbox_doorbell_sync(std::string wake_key) {
    if (!anything_to_prepare()) return;
    (void)spawn_named_thread("ombrel-outbox-doorbell", [key = std::move(wake_key)]() mutable {
        run_dropping_outcome(
            [&key] { return prepare_continuity_sync_doorbell(ContinuitySyncTrigger::outbox, std::move(key)); });
    });
}

}  // namespace orvel
