#include "ombrel/doorbell/continuity_doorbell.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/background_start_hold.h"
#include "core/busy_waiters.h"
#include "core/ids.h"
#include "core/process_exit.h"
#include "core/sha256.h"
#include "core/time.h"
#include "core/worker_threads.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "platform/credential_store.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

constexpr std::string_view kDoorbellIdDomain = "vaskerune.orvel.continuity-doorbell.v1";
// The kernel's scheduling attributes (sched_setattr(2)); glibc has no wrapper.
struct SchedulingAttributes {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;  // for a batch thread: the longest turn on the processor it asks for
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
};
// The longest turn on the processor a sync thread takes while others want it.
constexpr std::chrono::nanoseconds kSyncThreadTurn{std::chrono::microseconds(100)};
// The longest a pass waits for the writers it woke to try the database again.
constexpr std::chrono::milliseconds kLongestWriterWake{100};

// Never destroyed: an exit thread left running may still read them while the process ends.
std::mutex& materialisers_mutex = *new std::mutex;
ContinuityMaterialisers& installed_materialisers = *new ContinuityMaterialisers;

ContinuityMaterialisers current_materialisers() {
    std::lock_guard lock(materialisers_mutex);
    return installed_materialisers;
}

// A thread with neither a client to ring nor a domain to materialise would only open the database.
bool anything_to_prepare() { return is_continuity_doorbell_installed() || current_materialisers().any(); }

const char* thread_name(ContinuitySyncTrigger trigger) {
    switch (trigger) {
        case ContinuitySyncTrigger::startup: return "ombrel-startup-sync";
        case ContinuitySyncTrigger::window_close: return "ombrel-close-sync";
        case ContinuitySyncTrigger::outbox: return "ombrel-outbox-doorbell";
        case ContinuitySyncTrigger::exit: return "ombrel-exit-sync";
        // Only when a sync asked for by the command waited behind another pass.
        case ContinuitySyncTrigger::sync_now: return "ombrel-sync-now";
    }
    return "ombrel-outbox-doorbell";
}

Status start_sync_thread(const ContinuitySyncAsk& first, std::function<void()> body) {
    // A pass begun by the start or a close waits for the start to be ready; an outbox or exit pass never waits.
    const bool waits_for_start =
        first.trigger == ContinuitySyncTrigger::startup || first.trigger == ContinuitySyncTrigger::window_close;
    return spawn_named_thread(thread_name(first.trigger), [waits_for_start, body = std::move(body)] {
        // A long export must not take the processor from the commands the user
        // waits for: a batch thread whose turns on the processor are short. It
        // never takes the processor from a command as it wakes (the lock a
        // command let go of), and a command that lost the processor to it waits
        // one short turn, not a whole slice, before it goes on. Its weight stays
        // the commands' own: it holds the account lock and the database between
        // its batches, and a command waiting for them waits for its progress, so
        // a lower one would let any busy program on its core stretch that wait
        // many times over (a nice value, once raised, cannot be lowered again
        // while it holds them).
        SchedulingAttributes batch{};
        batch.size = sizeof batch;
        batch.sched_policy = SCHED_BATCH;
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        batch.sched_nice = errno == 0 ? nice : 0;
        batch.sched_runtime = static_cast<std::uint64_t>(kSyncThreadTurn.count());
        (void)::syscall(SYS_sched_setattr, 0, &batch, 0);
        if (waits_for_start) wait_for_background_starts();
        body();
    });
}

std::atomic<bool> exit_begun{false};
// How long the exit waits for its pass.
std::atomic<std::int64_t> exit_wait_ms{750};

// Never destroyed, as the materialisers: a pass may outlive the exit.
ContinuitySyncFlight& sync_flight() {
    static auto* flight = new ContinuitySyncFlight(run_continuity_sync_pass, start_sync_thread);
    return *flight;
}

Status materialise_pending_events(WorkspaceDatabase& db, const ContinuityMaterialisers& materialisers) {
    // Shared, and one batch at a time: the lock serves its waiters in turn, so
    // a command waiting for it has it before the next hold, waits for one batch
    // at most, never for the whole export. Every hold after the first goes on
    // only for the same account.
    std::optional<AccountAuthorityReadGuard> hold;
    hold.emplace(TRY(lock_account_authority_for_reading()));
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return {};
    // A pass running at the quit ends its batch and goes no further: what it
    // committed stays, the rest stays pending for a later pass. The exit's own
    // pass begins after the mark and is not stopped.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    const StopAtExit stop_at_exit([stopped] { stopped->store(true); }, StopAtExit::AfterMark::runs_on);
    // The pass's batches sign with one read of the key; every batch still checks the authority.
    InstallationSigningKeyHold signing_key;
    ContinuityBatchPauseScope pause(ContinuityBatchHandOver{
        .release = [&] { hold.reset(); },
        .retake = [&]() -> Status {
            if (stopped->load()) return fail(std::string(kContinuitySyncStoppedAtExit));
            hold.emplace(TRY(lock_account_authority_for_reading()));
            return require_unchanged_account_authority(db, *authority);
        },
        .is_awaited = [&] {
            return stopped->load() || account_authority_lock_waiters() > 0 || db::busy_waiters(db.handle()) > 0;
        },
        .let_writers_in = [&] {
            // A writer woken by the batch's commit but not yet running would find the database taken again.
            db::let_busy_waiters_in(db.handle(), kLongestWriterWake);
        }});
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

Result<std::vector<Result<bool>>> materialise_and_ring(const std::vector<ContinuitySyncAsk>& asks) {
    {
        const auto root = TRY(resolve_workspace_root());
        auto db = TRY(open_workspace_db(root));
        TRY(materialise_pending_events(db, current_materialisers()));
    }
    std::vector<Result<bool>> answers(asks.size(), Result<bool>(false));
    const auto client = installed_continuity_doorbell_client();
    if (!client) return answers;
    std::string device_id;
    {
        const auto root = TRY(resolve_workspace_root());
        auto db = TRY(open_workspace_db(root));
        device_id = TRY(ensure_installation_identity(db, true, *platform::credential_store())).device_id;
    }
    // The phone's pull after one ring finds every change of the pass, so asks
    // of one reason share a ring; a ring per ask would grow with the writes.
    std::vector<bool> rung(asks.size(), false);
    for (std::size_t i = 0; i < asks.size(); ++i) {
        if (rung[i]) continue;
        const auto reason = continuity_sync_trigger_reason(asks[i].trigger);
        std::size_t last = i;
        for (std::size_t j = i; j < asks.size(); ++j)
            if (continuity_sync_trigger_reason(asks[j].trigger) == reason) last = j;
        const auto key = asks[last].wake_key ? *asks[last].wake_key : new_uuid_v4_hyphenated();
        ContinuityDoorbellRequest request;
        request.client_doorbell_id = continuity_doorbell_id(device_id, key);
        request.source_device_id = device_id;
        request.reason = reason;
        request.occurred_at = now_rfc3339_utc();
        const auto answer = ring_continuity_doorbell(*client, request);
        for (std::size_t j = i; j < asks.size(); ++j)
            if (continuity_sync_trigger_reason(asks[j].trigger) == reason) {
                answers[j] = answer;
                rung[j] = true;
            }
    }
    return answers;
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

std::vector<Result<bool>> run_continuity_sync_pass(const std::vector<ContinuitySyncAsk>& asks) {
    auto answers = materialise_and_ring(asks);
    if (!answers) return std::vector<Result<bool>>(asks.size(), Result<bool>(fail(answers.error())));
    return std::move(*answers);
}

Result<bool> prepare_continuity_sync_doorbell(ContinuitySyncTrigger trigger, std::optional<std::string> wake_key) {
    return sync_flight().run_or_wait({trigger, std::move(wake_key)});
}

std::size_t continuity_sync_asks_kept_for_testing() { return sync_flight().kept(); }

void set_continuity_exit_wait_for_testing(std::chrono::milliseconds longest) { exit_wait_ms = longest.count(); }

bool continuity_exit_begun() { return exit_begun.load(); }

void run_exit_continuity_sync() {
    if (exit_begun.exchange(true) || !anything_to_prepare()) return;
    const auto answer = sync_flight().ask({ContinuitySyncTrigger::exit, std::nullopt});
    // A pass still running then is left to finish on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(exit_wait_ms.load());
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
    }
}

void spawn_startup_continuity_sync() {
    static std::atomic<bool> started{false};
    if (started.exchange(true) || !anything_to_prepare()) return;
    (void)sync_flight().ask({ContinuitySyncTrigger::startup, std::nullopt});
}

void spawn_close_continuity_sync() {
    if (!anything_to_prepare()) return;
    (void)sync_flight().ask({ContinuitySyncTrigger::window_close, std::nullopt});
}

void spawn_outbox_doorbell_sync(std::string wake_key) {
    if (!anything_to_prepare()) return;
    (void)sync_flight().ask({ContinuitySyncTrigger::outbox, std::move(wake_key)});
}

}  // namespace orvel
