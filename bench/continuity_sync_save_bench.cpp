// What a command waits for behind a continuity sync, on a workspace of N stored
// events (a quarter memory records, the rest Overwatch events, all exported by
// an earlier sync) beside an empty one:
// - a sync of what one memory write and one Overwatch report left pending,
//   then a document save (the lock, the authority, one row written), which is
//   what a save asked for as the sync starts waits for;
// - the longest a trivial command waits for the lock while a first sync of
//   2,000 pending events runs, beside that sync's whole length;
// - the Overwatch append to a work of 10,000 or 20,000 events beside one to a
//   fresh work;
// - saves, appends to a fresh work and trivial commands while a sync exports
//   10,000 or 50,000 Overwatch events, beside the same on an empty workspace,
//   and the most sync threads alive meanwhile;
// - a sync draining 2,000 or 20,000 Overwatch events never exported, its keys
//   in the Secret Service, alone (its wall time beside the process's CPU time)
//   and with an append once a second beside it (beside the append alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include "account/account_authority.h"
#include "account/account_state.h"
#include "core/database.h"
#include "core/ids.h"
#include "core/time.h"
#include "core/worker_threads.h"
#include "memory/memory_command_state.h"
#include "memory/session/operator_memory_write.h"
#include "memory/store/memory_command_inputs.h"
#include "ombrel/bridges/agents_continuity_export.h"
#include "ombrel/bridges/memory_continuity_export.h"
#include "ombrel/bridges/overwatch_continuity_export.h"
#include "ombrel/bridges/projects_continuity_bridge.h"
#include "ombrel/bridges/vault_continuity_export.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "overwatch/overwatch_schema.h"
#include "overwatch/overwatch_work_events.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"
#include "workspace/receipts.h"
#include "workspace/workspace_db.h"

namespace {

using namespace orvel;
namespace fs = std::filesystem;

const WorkAuthority kObserver{WorkAuthorityKind::runtime_observer, "observer.bench"};

void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

template <class T>
T must(Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    return std::move(*result);
}

void must(Status status, const char* what) {
    if (!status) die(std::string(what) + ": " + status.error());
}

// The memory state the installed memory step exports from: the bridge slot
// keeps its first install, and every workspace here has its own.
std::shared_ptr<MemoryCommandState>& current_memory() {
    static std::shared_ptr<MemoryCommandState> memory;
    return memory;
}

void install_materialisers() {
    ContinuityMaterialisers materialisers;
    materialisers.vault_metadata = vault_metadata_materialiser();
    materialisers.memory = [](WorkspaceDatabase& db, const AccountAuthority& authority) -> Status {
        const auto credentials = platform::credential_store();
        ContinuityDataKeyStore data_keys(credentials);
        InstallationSigningKeyStore signing_keys(*credentials);
        TRY(materialize_memory_continuity_events(db, current_memory().get(), {data_keys, signing_keys}, authority));
        return {};
    };
    materialisers.projects = projects_materialiser();
    materialisers.agents = agents_materialiser();
    materialisers.overwatch = overwatch_continuity_materialiser();
    install_continuity_materialisers(std::move(materialisers));
}

struct Workspace {
    fs::path root;
    WorkspaceDatabase db;
    std::shared_ptr<MemoryCommandState> memory;
    int written = 0;

    // In the OS credential store where one answers (scripts/bench gives these a private
    // keyring), as the app's drain reads it; in memory elsewhere.
    enum class Keys { in_memory, in_the_os_store };

    explicit Workspace(const std::string& name, Keys keys = Keys::in_memory) {
        root = fs::temp_directory_path() / fmt::format("orvel-sync-save-bench-{}-{}", name, ::getpid());
        // One store for every workspace here: the benchmarks interleave, and each workspace's keys stay in it.
        static const auto credentials = std::make_shared<platform::MemoryCredentialStore>();
        static const auto os_store = [] {
            std::shared_ptr<platform::CredentialStore> store = std::make_shared<platform::SecretServiceCredentialStore>();
            if (!store->open()) store = credentials;
            return store;
        }();
        const std::shared_ptr<platform::CredentialStore> store = keys == Keys::in_memory ? credentials : os_store;
        db = bench::open_signed_in_workspace(root, store);
        ::setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
        must(migrate_overwatch_schema(db), "overwatch schema");
        const auto identity = must(ensure_installation_identity(db, true, *store), "identity");
        memory = must(create_memory_command_state(
                          root / "system" / "memory", root / "system" / "orvel.db", identity.device_id,
                          identity.runtime_id, [] { return lock_account_authority_transition(); },
                          [](std::string_view account_ref) -> Status {
                              if (account_ref != "account.42") return fail("memory authorization denied");
                              return {};
                          }),
                      "memory state");
        auto guard = must(lock_account_authority_transition(), "lock");
        must(switch_memory_account_session(*memory, 42), "memory session");
    }
    ~Workspace() {
        if (current_memory() == memory) current_memory().reset();
        memory.reset();
        db = WorkspaceDatabase();
        fs::remove_all(root);
    }
    void make_current() {
        ::setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
        current_memory() = memory;
    }

    void write_memory_record() {
        const auto n = written++;
        const nlohmann::json mutation = {{"memoryId", nullptr},
                                         {"kind", "task"},
                                         {"title", fmt::format("Remember item {}", n)},
                                         {"markdown", "Water the plants on the balcony before the weekend."},
                                         {"data", {{"n", n}}},
                                         {"fieldClassification", "standard"},
                                         {"tags", {"home"}},
                                         {"links", nlohmann::json::array()},
                                         {"projectId", nullptr},
                                         {"threadId", nullptr},
                                         {"confidence", 0.9},
                                         {"freshUntil", nullptr},
                                         {"assertionState", "active"},
                                         {"correctionOf", nullptr},
                                         {"tombstone", false},
                                         {"expectedRevision", 0}};
        auto input = must(MemoryRecordMutation_deserialize_value(mutation), "memory mutation");
        must(with_active_memory_session(*memory,
                                        [&](ActiveMemorySession& session) {
                                            return write_session_memory_record(session, input);
                                        }),
             "memory write");
    }
    // One report through the log, then `count - 1` copies of its row under
    // their own keys and sequences: a long work made without folding it at
    // every step (the log before the stored fold took the square of the work).
    void copy_overwatch_events(const std::string& work, int count) {
        append_overwatch_events(1, 1, work);
        must(db.run("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                    "INSERT INTO overwatch_work_events (owner_account_ref, work_id, event_id, idempotency_key, "
                    "local_sequence, occurred_at, received_at, event_kind, payload_json, authority_kind, "
                    "authority_id, redaction_count, request_hash, terminal_receipt_json) "
                    "SELECT e.owner_account_ref, e.work_id, e.event_id || '.' || n.i, e.idempotency_key || '.' || n.i, "
                    "n.i, e.occurred_at, e.received_at, e.event_kind, e.payload_json, e.authority_kind, "
                    "e.authority_id, e.redaction_count, e.request_hash, e.terminal_receipt_json "
                    "FROM overwatch_work_events e, n WHERE e.local_sequence = 1",
                    static_cast<std::int64_t>(count)),
             "copy events");
        must(db.run("UPDATE overwatch_account_sequences SET last_sequence = ?1", static_cast<std::int64_t>(count)),
             "sequence");
    }
    // Reports of `works` units of work in turn, in one transaction.
    void append_overwatch_events(int count, int works, const std::string& prefix = "work") {
        auto transaction = must(db::Transaction::immediate(db), "begin");
        for (int i = 0; i < count; ++i) {
            const auto n = written++;
            AppendWorkEventRequest request{fmt::format("{}.{}", prefix, i % works), fmt::format("key.{}", n),
                                           std::nullopt, kObserver.id,
                                           WorkEventBody{WorkEventBody::LifecycleObserved{
                                               i % 2 ? WorkLifecycle::active : WorkLifecycle::waiting,
                                               fmt::format("step {} of the build", n)}}};
            must(append_work_event(db, "account.42", request, kObserver), "overwatch append");
        }
        must(transaction.commit(), "commit");
    }
    void sync() {
        make_current();
        must(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now), "sync");
    }
    // Lock, authority, one row in an immediate transaction: what a document save does around its write.
    void save() {
        auto guard = must(lock_account_authority_transition(), "lock");
        auto saving = must(open_workspace_db(root), "open");
        const auto authority = must(require_account_authority(saving), "authority");
        auto transaction = must(db::Transaction::immediate(saving), "begin");
        Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Save Document", "bench", "saved", ""};
        must(insert_receipt(saving, receipt), "receipt");
        must(require_unchanged_account_authority(saving, authority), "authority");
        must(transaction.commit(), "commit");
    }
    // Every exported event forgotten, so the next sync finds all of them pending.
    void forget_exports() {
        must(db.execute("DELETE FROM ombrel_continuity_ledger; DELETE FROM ombrel_continuity_entities; "
                        "DELETE FROM ombrel_continuity_conflicts;"),
             "forget");
    }
};

// A workspace holding `stored` exported events, made once per size.
Workspace& seasoned(int stored) {
    static std::map<int, std::unique_ptr<Workspace>> made;
    auto& slot = made[stored];
    if (!slot) {
        install_materialisers();
        slot = std::make_unique<Workspace>(fmt::format("seasoned-{}", stored));
        for (int i = 0; i < stored / 4; ++i) slot->write_memory_record();
        slot->append_overwatch_events(stored - stored / 4, 40);
        slot->sync();
    }
    return *slot;
}

void BM_SaveAfterSync(benchmark::State& state) {
    auto& workspace = seasoned(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        workspace.write_memory_record();
        workspace.append_overwatch_events(1, 1, "work.new");
        state.ResumeTiming();
        workspace.sync();
        workspace.save();
    }
}
BENCHMARK(BM_SaveAfterSync)
    ->Arg(0)
    ->Arg(500)
    ->Arg(5000)
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A trivial command (the lock and nothing else) asked for every 2 ms while a
// first sync of 1,000 memory records and 1,000 Overwatch events runs: its
// longest wait beside the sync's length.
void BM_LongestWaitDuringAFirstSync(benchmark::State& state) {
    install_materialisers();
    Workspace workspace("first-sync");
    for (int i = 0; i < 1000; ++i) workspace.write_memory_record();
    workspace.append_overwatch_events(1000, 10);
    double longest = 0, length = 0;
    for (auto _ : state) {
        state.PauseTiming();
        workspace.forget_exports();
        state.ResumeTiming();
        std::atomic<bool> done{false};
        double longest_wait = 0;
        std::thread command([&] {
            while (!done.load()) {
                const auto asked = std::chrono::steady_clock::now();
                { auto guard = must(lock_account_authority_transition(), "lock"); }
                longest_wait = std::max(
                    longest_wait, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto started = std::chrono::steady_clock::now();
        workspace.sync();
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        done = true;
        command.join();
        longest = std::max(longest, longest_wait);
        length = std::max(length, took);
    }
    state.counters["longest_wait"] = longest;
    state.counters["sync_length"] = length;
}
BENCHMARK(BM_LongestWaitDuringAFirstSync)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One report appended to a work that holds `held` events already; 0 is a fresh work each time.
void BM_OverwatchAppend(benchmark::State& state) {
    const auto held = static_cast<int>(state.range(0));
    Workspace workspace(fmt::format("append-{}", held));
    int n = 0;
    const auto append_one = [&](const std::string& work) {
        AppendWorkEventRequest request{work, fmt::format("append.{}", n++), std::nullopt, kObserver.id,
                                       WorkEventBody{WorkEventBody::ObservationLost{"the runtime stopped answering"}}};
        must(append_work_event(workspace.db, "account.42", request, kObserver), "append");
    };
    if (held > 0) {
        workspace.copy_overwatch_events("work.long", held);
        // The first append after the copies meets no fold of the work yet.
        append_one("work.long.0");
    }
    for (auto _ : state) append_one(held > 0 ? std::string("work.long.0") : fmt::format("work.fresh.{}", n));
}
BENCHMARK(BM_OverwatchAppend)->Arg(0)->Arg(10000)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The named threads of the sync passes alive now.
int sync_threads_alive() {
    int alive = 0;
    for (const auto& name : running_thread_names_for_testing())
        if (name == "ombrel-startup-sync" || name == "ombrel-close-sync" || name == "ombrel-outbox-doorbell" ||
            name == "ombrel-exit-sync" || name == "ombrel-sync-now")
            ++alive;
    return alive;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// Writes while `backlog` Overwatch events wait to be exported (0: an empty
// workspace, the baseline): a sync starts, then 40 rounds of a document save
// that rings the doorbell as a save does and an append to a fresh work through
// the command's frame, 5 ms apart, while a trivial command (the lock and
// nothing else) is asked every 2 ms. A sign-out ends the export afterwards.
void BM_WritesBesideABacklog(benchmark::State& state) {
    const auto backlog = static_cast<int>(state.range(0));
    install_materialisers();
    Workspace workspace(fmt::format("backlog-{}", backlog));
    workspace.make_current();
    if (backlog > 0) workspace.copy_overwatch_events("work.backlog", backlog);
    std::vector<double> saves, appends, before, trivial;
    // Through the frame of the command.
    const auto append_to_fresh_work = [&](const std::string& work) {
        auto guard = must(lock_account_authority_transition(), "lock");
        auto connection = must(take_workspace_db(workspace.root), "open");
        const auto authority = must(require_account_authority(connection), "authority");
        AppendWorkEventRequest request{"work." + work, "fresh." + work, std::nullopt, kObserver.id,
                                       WorkEventBody{WorkEventBody::ObservationLost{"no answer"}}};
        must(append_work_event(connection, authority.active_account_ref, request, kObserver), "append");
        must(require_unchanged_account_authority(connection, authority), "authority");
    };
    int most_threads = 0;
    for (auto _ : state) {
        // Before the sync starts: what an append to a fresh work costs here.
        for (int round = 0; round < 20; ++round) {
            const auto started = std::chrono::steady_clock::now();
            append_to_fresh_work(fmt::format("before.{}", round));
            before.push_back(seconds_since(started));
        }
        std::atomic<bool> done{false};
        std::thread command([&] {
            while (!done.load()) {
                const auto asked = std::chrono::steady_clock::now();
                { auto guard = must(lock_account_authority_transition(), "lock"); }
                trivial.push_back(seconds_since(asked));
                most_threads = std::max(most_threads, sync_threads_alive());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        spawn_outbox_doorbell_sync("bench.start");
        for (int round = 0; round < 40; ++round) {
            auto started = std::chrono::steady_clock::now();
            workspace.save();
            spawn_outbox_doorbell_sync(fmt::format("bench.save.{}", round));
            saves.push_back(seconds_since(started));
            started = std::chrono::steady_clock::now();
            append_to_fresh_work(fmt::format("during.{}", round));
            appends.push_back(seconds_since(started));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        done = true;
        command.join();
        state.PauseTiming();
        {
            // What a sign-out does to a running export: its next batch finds the account changed.
            auto guard = must(lock_account_authority_transition(), "lock");
            auto signed_out = default_account_state();
            must(write_account_state(workspace.db, signed_out), "sign out");
            must(sync_account_authority_from_state(workspace.db), "authority");
        }
        while (sync_threads_alive() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.ResumeTiming();
    }
    state.counters["save_median"] = percentile(saves, 0.5);
    state.counters["save_longest"] = percentile(saves, 1.0);
    state.counters["append_median"] = percentile(appends, 0.5);
    state.counters["append_longest"] = percentile(appends, 1.0);
    // The goal: twice a fresh work's append, measured before the sync began, and 5 ms.
    state.counters["append_budget"] = 2 * percentile(before, 0.5) + 0.005;
    state.counters["trivial_p50"] = percentile(trivial, 0.5);
    state.counters["trivial_p99"] = percentile(trivial, 0.99);
    state.counters["sync_threads"] = most_threads;
}
BENCHMARK(BM_WritesBesideABacklog)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Calls while a sync exports `pending` memory records written since the last
// one, on a workspace holding 2,000 memory records and 6,000 Overwatch events
// exported before (0: an empty workspace with nothing pending, the baseline).
// The sync runs as the sync command runs it; meanwhile a document save every
// 5 ms, a trivial command (the lock and nothing else) every 2 ms, and a write
// under the shared lock every 5 ms, as a reader that proves its rows in an
// immediate transaction does (no command keeps others out of the database).
// They go on until the sync ended and 40 saves were made.
void BM_WritesBesideAMemorySync(benchmark::State& state) {
    const auto pending = static_cast<int>(state.range(0));
    install_materialisers();
    std::unique_ptr<Workspace> empty;
    if (pending == 0) empty = std::make_unique<Workspace>("memory-sync-empty");
    auto& workspace = pending == 0 ? *empty : seasoned(8000);
    workspace.make_current();
    std::vector<double> saves, trivial, shared_writes;
    double length = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < pending; ++i) workspace.write_memory_record();
        state.ResumeTiming();
        std::atomic<bool> done{false}, synced{false};
        std::thread command([&] {
            while (!done.load()) {
                const auto asked = std::chrono::steady_clock::now();
                { auto guard = must(lock_account_authority_transition(), "lock"); }
                trivial.push_back(seconds_since(asked));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::thread reader([&] {
            auto connection = must(open_workspace_db(workspace.root), "open");
            for (int n = 0; !done.load(); ++n) {
                const auto asked = std::chrono::steady_clock::now();
                {
                    auto guard = must(lock_account_authority_for_reading(), "shared lock");
                    auto transaction = must(db::Transaction::immediate(connection), "begin");
                    Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Prove Rows", "bench", "proved", ""};
                    must(insert_receipt(connection, receipt), "receipt");
                    must(transaction.commit(), "commit");
                }
                shared_writes.push_back(seconds_since(asked));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto started = std::chrono::steady_clock::now();
        std::thread sync([&] {
            workspace.sync();
            length = seconds_since(started);
            synced = true;
        });
        for (int round = 0; round < 40 || !synced.load(); ++round) {
            const auto asked = std::chrono::steady_clock::now();
            workspace.save();
            saves.push_back(seconds_since(asked));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sync.join();
        done = true;
        command.join();
        reader.join();
    }
    state.counters["save_median"] = percentile(saves, 0.5);
    state.counters["trivial_p99"] = percentile(trivial, 0.99);
    state.counters["shared_write_median"] = percentile(shared_writes, 0.5);
    state.counters["shared_write_longest"] = percentile(shared_writes, 1.0);
    state.counters["sync_length"] = length;
}
BENCHMARK(BM_WritesBesideAMemorySync)->Arg(0)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The export of a backlog of N Overwatch events never exported (as after an
// upgrade or a long time without a sync), run to its end, in the process's CPU
// per event.
void BM_ExportOverwatchBacklog(benchmark::State& state) {
    const auto backlog = static_cast<int>(state.range(0));
    double per_event = 0;
    for (auto _ : state) {
        Workspace workspace(fmt::format("export-{}", backlog));
        workspace.make_current();
        workspace.copy_overwatch_events("work.backlog", backlog);
        const auto authority = must(require_account_authority(workspace.db), "authority");
        const auto started = process_cpu_seconds();
        const auto exported = must(materialize_overwatch_continuity_events(workspace.db, authority), "export");
        per_event = (process_cpu_seconds() - started) / static_cast<double>(backlog);
        if (exported != backlog) state.SkipWithError("not every event was exported");
    }
    state.counters["cpu_per_event"] = per_event;
}
BENCHMARK(BM_ExportOverwatchBacklog)->Arg(2000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The least that export needs of each event: sealing, signing and writing its
// ledger row, for the same number of changes of the same shape, in the batches
// the ledger takes, in the process's CPU per event.
void BM_SealSignAndWriteLedgerRows(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    double per_event = 0;
    for (auto _ : state) {
        Workspace workspace(fmt::format("rows-{}", count));
        workspace.make_current();
        const auto credentials = platform::credential_store();
        ContinuityDataKeyStore data_keys(credentials);
        InstallationSigningKeyStore signing_keys(*credentials);
        std::vector<LocalContinuityChange> changes;
        for (int n = 1; n <= count; ++n) {
            LocalContinuityChange change;
            change.event_id = fmt::format("evt.rows.{}", n);
            change.entity_id = "work.rows";
            change.revision = n;
            change.occurred_at = "2026-12-01T08:00:00.000Z";
            change.hlc_counter = n;
            change.correlation_id = "work.rows";
            change.causation_id = fmt::format("event.rows.{}", n);
            change.domain = "overwatch";
            change.event_type = "work.event.appended";
            change.data = {{"workRef", "work.rows"}, {"eventKind", "lifecycle_observed"},
                           {"body", {{"lifecycle", "active"}, {"detail", fmt::format("step {} of the build", n)}}},
                           {"localSequence", n}};
            changes.push_back(std::move(change));
        }
        LocalContinuityAppendOptions options;
        SystemClock clock;
        const auto started = process_cpu_seconds();
        auto appended = append_local_continuity_events(workspace.db, {data_keys, signing_keys},
                                                       "stream.overwatch.rows", changes, options, clock);
        per_event = (process_cpu_seconds() - started) / static_cast<double>(count);
        if (!appended || static_cast<int>(appended->size()) != count)
            state.SkipWithError(appended ? "not every row was written" : appended.error().c_str());
    }
    state.counters["cpu_per_event"] = per_event;
}
BENCHMARK(BM_SealSignAndWriteLedgerRows)->Arg(2000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A backlog of N Overwatch events never exported, drained by a sync as the sync
// command runs it, with nothing else asking: its wall time beside the process's
// CPU time meanwhile. Where nobody waits, a drain that idles shows as wall time
// the processor did not spend.
void BM_DrainBacklog(benchmark::State& state) {
    const auto backlog = static_cast<int>(state.range(0));
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        install_materialisers();
        Workspace workspace(fmt::format("drain-{}", backlog), Workspace::Keys::in_the_os_store);
        workspace.copy_overwatch_events("work.backlog", backlog);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const auto started_cpu = process_cpu_seconds();
        workspace.sync();
        cpu = process_cpu_seconds() - started_cpu;
        wall = seconds_since(started);
        state.PauseTiming();
        const auto exported = must(workspace.db.query_scalar<std::int64_t>(
                                       "SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE stream_id LIKE "
                                       "'stream.overwatch.%'"),
                                   "count");
        if (exported != backlog) state.SkipWithError("not every event was exported");
        state.ResumeTiming();
    }
    state.counters["wall"] = wall;
    state.counters["cpu"] = cpu;
}
BENCHMARK(BM_DrainBacklog)->Arg(2000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// An Overwatch append to a fresh work through the command's frame once a second
// while a sync drains a backlog of 20,000 events, beside the same append with no
// drain in the same run (ten of them, 100 ms apart, before the drain begins).
void BM_AppendsBesideADrain(benchmark::State& state) {
    const auto backlog = static_cast<int>(state.range(0));
    std::vector<double> alone, beside;
    for (auto _ : state) {
        state.PauseTiming();
        install_materialisers();
        Workspace workspace(fmt::format("drain-appends-{}", backlog), Workspace::Keys::in_the_os_store);
        workspace.copy_overwatch_events("work.backlog", backlog);
        state.ResumeTiming();
        const auto append_to_fresh_work = [&](const std::string& work) {
            const auto started = std::chrono::steady_clock::now();
            auto guard = must(lock_account_authority_transition(), "lock");
            auto connection = must(take_workspace_db(workspace.root), "open");
            const auto authority = must(require_account_authority(connection), "authority");
            AppendWorkEventRequest request{"work." + work, "fresh." + work, std::nullopt, kObserver.id,
                                           WorkEventBody{WorkEventBody::ObservationLost{"no answer"}}};
            must(append_work_event(connection, authority.active_account_ref, request, kObserver), "append");
            must(require_unchanged_account_authority(connection, authority), "authority");
            return seconds_since(started);
        };
        for (int round = 0; round < 10; ++round) {
            alone.push_back(append_to_fresh_work(fmt::format("alone.{}", round)));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::atomic<bool> drained{false};
        std::thread drain([&] {
            workspace.sync();
            drained = true;
        });
        for (int round = 0; !drained.load(); ++round) {
            // Once a second, at a moment the drain does not know of.
            for (int tick = 0; tick < 100 && !drained.load(); ++tick)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!drained.load()) beside.push_back(append_to_fresh_work(fmt::format("beside.{}", round)));
        }
        drain.join();
    }
    state.counters["alone_median"] = percentile(alone, 0.5);
    state.counters["append_median"] = percentile(beside, 0.5);
    state.counters["append_longest"] = percentile(beside, 1.0);
    // The goal: twice the append with no drain, and 5 ms.
    state.counters["append_budget"] = 2 * percentile(alone, 0.5) + 0.005;
    state.counters["appends"] = static_cast<double>(beside.size());
}
BENCHMARK(BM_AppendsBesideADrain)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
