// The workspace snapshot most commands answer with, over a workspace of 10,000
// receipts and 1,000 agents, machines and dashboards, against the same row
// reads alone; and save_agent end to end with the bytes it writes per call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents/agent_row_upsert.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/dashboard_records.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_registry_rows.h"

namespace {

namespace fs = std::filesystem;

struct Workspace {
    fs::path root;
    orvel::WorkspaceDatabase db;
    ~Workspace() { fs::remove_all(root); }
};

// Stops the whole program when a step fails, in builds with NDEBUG as well, where an assert would
// vanish.
void must(bool ok) {
    if (!ok) std::abort();
}

// Builds and fills the workspace before a benchmark's loop starts, so none of this is timed. The
// caller owns the result, and the folder goes when the pointer does.
std::unique_ptr<Workspace> make_workspace() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a modifiable
    // string.
    std::string pattern = (fs::temp_directory_path() / "orvel-agents-snapshot-bench-XXXXXX").string();
    auto workspace = std::make_unique<Workspace>();
    workspace->root = mkdtemp(pattern.data());
    // The workspace's continuity keys live in a store of the bench's own.
    orvel::platform::set_credential_store_for_testing(std::make_shared<orvel::platform::MemoryCredentialStore>());
    // The workspace has to be initialised before its database is opened, and the credential store
    // has to be replaced before either.
    must(orvel::initialize_workspace(workspace->root).has_value());
    workspace->db = orvel::open_workspace_db(workspace->root).value();
    auto& db = workspace->db;
    // A single transaction spans all 13,000 inserts; without it each row would be a commit of its
    // own.
    must(db.execute("BEGIN").has_value());
    for (int i = 0; i < 10'000; ++i) {
        char at[32];
        // The hour is not wrapped because 10,000 seconds stay within one day: receipt 9,999 gets
        // 02:46:39.
        std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
        // Every seventh receipt, from 0 to 9,996, gets the longer text, which makes 1,429 of the
        // 10,000. The insert names no columns, so its six values must follow the table's own
        // order.
        must(db.run("INSERT INTO receipts VALUES (?1, ?2, ?3, 'target', 'ok', 'mode=bench')", "receipt-" + std::to_string(i),
                    std::string(at),
                    i % 7 == 0 ? std::string("Preview Tool: Check Machine Status") : std::string("Noted"))
                 .has_value());
    }
    for (int i = 0; i < 1'000; ++i) {
        const auto n = std::to_string(i);
        must(db.run("INSERT INTO agents (id, name, runtime, role, risk, status, updated_at) VALUES "
                    "(?1, ?2, 'codex', 'helper', 'low', 'registered', 't')",
                    "agent-" + n, "Agent " + n)
                 .has_value());
        must(db.run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, status, updated_at) "
                    "VALUES (?1, ?2, 'worker', 'linux', ?3, 0, '[\"lab\"]', 'configured', 't')",
                    "machine-" + n, "Machine " + n, "host-" + n)
                 .has_value());
        // The port runs from 3000 to 3999, which gives every dashboard a different URL.
        must(db.run("INSERT INTO dashboards (id, name, runtime, host_id, url, route_mode, source, status, updated_at) "
                    "VALUES (?1, ?2, 'openhands', NULL, ?3, 'direct', 'manual', 'saved', 't')",
                    "dashboard-" + n, "Dashboard " + n, "http://127.0.0.1:" + std::to_string(3000 + i))
                 .has_value());
    }
    must(db.execute("COMMIT").has_value());
    return workspace;
}

// The database stays open across the iterations, so opening it is not part of the time; the save
// benchmark below opens it on every call.
void BM_ReadWorkspaceSnapshot(benchmark::State& state) {
    auto workspace = make_workspace();
    for (auto _ : state) {
        auto snapshot = orvel::read_workspace_snapshot(workspace->db, workspace->root);
        if (!snapshot) {
            state.SkipWithError(snapshot.error().c_str());
            // SkipWithError does not leave a range-based loop by itself, so the break is needed
            // before the failed result is used.
            break;
        }
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_ReadWorkspaceSnapshot)->Unit(benchmark::kMillisecond);

// Baseline: the snapshot's own row reads and nothing else.
void BM_SnapshotRowReadsAlone(benchmark::State& state) {
    auto workspace = make_workspace();
    auto& db = workspace->db;
    for (auto _ : state) {
        auto receipts = orvel::read_recent_receipts(db);
        // The receipts are read a second time and both results are kept, so the baseline carries
        // the cost of two such reads.
        auto again = orvel::read_recent_receipts(db);
        auto machines = orvel::list_machines(db);
        auto agents = orvel::read_agent_rows(db, std::nullopt);
        auto dashboards = orvel::read_dashboard_rows(db);
        auto links = orvel::read_memory_agent_links(db);
        // All six reads run before this one check, so a failure is reported without saying which
        // read it was.
        if (!receipts || !again || !machines || !agents || !dashboards || !links) {
            state.SkipWithError("a row read failed");
            break;
        }
        benchmark::DoNotOptimize(receipts);
        benchmark::DoNotOptimize(again);
        benchmark::DoNotOptimize(machines);
        benchmark::DoNotOptimize(agents);
        benchmark::DoNotOptimize(dashboards);
        benchmark::DoNotOptimize(links);
    }
}
BENCHMARK(BM_SnapshotRowReadsAlone)->Unit(benchmark::kMillisecond);

// What this process has handed to write(2) so far.
long long written_bytes() {
    // The kernel lists one name and one number per line, such as "wchar: 1234". Reading by words
    // leaves the colon on the name, which is why the comparison includes it. The count includes
    // bytes that only reached the page cache.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    // Reached when the file cannot be opened or has no such entry; the difference of two readings
    // is then 0.
    return 0;
}

// save_agent as the command runs it: set-up, the row, the snapshot read and published.
void BM_SaveAgentEndToEnd(benchmark::State& state) {
    auto workspace = make_workspace();
    // The id differs from the seeded agent-0 to agent-999, and every iteration saves the same
    // input under it.
    orvel::AgentInput input;
    input.id = "agent-bench";
    input.name = "Bench";
    input.runtime = "codex";
    input.role = "helper";
    input.risk = "low";
    long long bytes = 0;
    for (auto _ : state) {
        // The counter covers the whole process, so only the difference across one call is added.
        // Both readings fall inside the timed part.
        const auto before = written_bytes();
        must(orvel::initialize_workspace(workspace->root).has_value());
        auto db = orvel::open_workspace_db(workspace->root).value();
        must(orvel::upsert_agent_row(db, input, "2026-01-01T00:00:00Z").has_value());
        auto snapshot = orvel::read_workspace_snapshot(db, workspace->root);
        // The snapshot is dereferenced on the next line, so its success has to be established
        // first.
        must(snapshot.has_value());
        must(orvel::write_workspace_snapshot(workspace->root, *snapshot).has_value());
        bytes += written_bytes() - before;
    }
    // The sum is divided by the number of iterations: 600 bytes over 3 calls would be reported as
    // 200.
    state.counters["bytes_written_per_call"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SaveAgentEndToEnd)->Unit(benchmark::kMillisecond);

}  // namespace
