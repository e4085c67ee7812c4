// How long a doorbell token refresh holds the account authority transition lock
// (it asks the account service while holding it) beside a token read, which is
// the least a ring does under that lock; and the sync-folder export of 100 agents
// and 10,000 node-memory events beside plain writes of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "account/account_service_client.h"
#include "account/account_session.h"
#include "fixtures/fake_account_service.h"
#include "ombrel/doorbell/doorbell_session_provider.h"
#include "ombrel/sync/ombrel_sync_export.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"

namespace {

using namespace orvel;
namespace fs = std::filesystem;

// A signed-in workspace whose directory takes its name from the benchmark, so the different
// benchmarks do not share files. It also sets the process's workspace root variable, which lets
// calls that are given no database or path find this workspace.
struct Workspace {
    fs::path root;
    WorkspaceDatabase db;
    explicit Workspace(const char* name) {
        root = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
        db = bench::open_signed_in_workspace(root, std::make_shared<platform::MemoryCredentialStore>());
        ::setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
    }
    ~Workspace() {
        // Lets go of the connection before its files are removed; left to the member's own
        // destructor, that would happen too late.
        db = WorkspaceDatabase();
        fs::remove_all(root);
    }
};

// A workspace with a stored account session and a local account service to refresh it. The order
// counts: the workspace member sets the root variable first, the service is then running, and only
// after that does the constructor publish its address and store the session, through a call that
// takes no workspace.
struct SignedInSession {
    Workspace workspace{"orvel-doorbell-bench"};
    testing::FakeAccountService service;
    std::string token;
    SignedInSession() {
        ::setenv(std::string(kAccountServiceUrlVariable).c_str(), service.base_url().c_str(), 1);
        // The number 42 ties three steps together: the account added here, the session issued for
        // it and the secret stored below must all name the same one.
        service.add_account({42, "bench@example.test", "pw", "bench"});
        const auto issued = service.issue_session(42);
        // Kept because a refresh has to be told which token it is to replace.
        token = issued.access_token;
        (void)store_account_session_secret(
            {42, issued.access_token, issued.refresh_token, "Bearer", "2026-01-01T00:00:00Z", "2099-01-01T00:00:00Z"});
    }
};

// The session stays the same throughout, so each pass reads the same token. DoNotOptimize keeps
// the compiler from dropping a result that is not used.
void BM_DoorbellTokenReadUnderLock(benchmark::State& state) {
    SignedInSession session;
    for (auto _ : state) benchmark::DoNotOptimize(current_doorbell_access_token());
}
BENCHMARK(BM_DoorbellTokenReadUnderLock)->UseRealTime();

void BM_DoorbellTokenRefreshUnderLock(benchmark::State& state) {
    SignedInSession session;
    // Starts as the token issued at sign-in and afterwards holds the one from the latest refresh.
    std::string stale = session.token;
    for (auto _ : state) {
        auto refreshed = refresh_doorbell_access_token(stale);
        if (!refreshed) {
            state.SkipWithError(refreshed.error().c_str());
            break;
        }
        // The new token is the one to replace in the next pass. Passing the first token each time
        // would present one that had already been replaced.
        stale = std::move(*refreshed);
    }
}
BENCHMARK(BM_DoorbellTokenRefreshUnderLock)->UseRealTime();

// The agents carry 100 times 3,000 bytes of text, 300,000 in all, and the events 10,000 bodies of
// 200 bytes, or 2,000,000. The fixed dates and contents give each call the same state, so the
// plain writes can be set beside the export.
OmbrelSyncState large_state() {
    auto state = default_ombrel_sync_state();
    for (int i = 0; i < 100; ++i) {
        OmbrelImportedAgent agent;
        agent.id = "ombrel-agent-" + std::to_string(i);
        agent.slug = "agent " + std::to_string(i);
        agent.name = "Agent " + std::to_string(i);
        agent.runtime = "native";
        agent.role = "member";
        agent.context_md = std::string(2'000, 'c');
        agent.personality_md = std::string(1'000, 'p');
        agent.profile = {{"title", "Member"}, {"tags", {"a", "b"}}};
        agent.receipts = {nlohmann::json{{"id", "r1"}}, nlohmann::json{{"id", "r2"}}};
        agent.updated_at = "2026-01-02T03:04:05Z";
        // Moving the agent hands over its long texts instead of copying them; the loop makes a new
        // one each time round.
        state.imported_agents.push_back(std::move(agent));
    }
    for (int i = 0; i < 10'000; ++i)
        state.orvel_node_memory.events.push_back({"event-" + std::to_string(i), "2026-01-02T03:04:05Z", "note",
                                                  "Title " + std::to_string(i), std::string(200, 'b'),
                                                  nlohmann::json::object()});
    state.orvel_node_memory.summary_md = "Summary";
    state.orvel_node_memory.updated_at = "2026-01-02T03:04:05Z";
    return state;
}

void BM_ExportSyncFolders100Agents10kEvents(benchmark::State& state) {
    Workspace workspace("orvel-export-bench");
    // Built before the loop, so only the export is timed. Each pass exports the same state into
    // the same root, so from the second on the folders already exist.
    const auto sync_state = large_state();
    for (auto _ : state) {
        auto receipt = export_ombrel_sync_folders(workspace.db, workspace.root, sync_state);
        if (!receipt) {
            state.SkipWithError(receipt.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_ExportSyncFolders100Agents10kEvents)->UseRealTime()->Unit(benchmark::kMillisecond);

// The files one export leaves, written plainly in place: no temporary file, no
// flush, no receipt.
void BM_PlainWritesOfTheExportedBytes(benchmark::State& state) {
    Workspace workspace("orvel-export-plain-bench");
    // One export, not timed, creates the folders and files that the loop then writes again.
    if (!export_ombrel_sync_folders(workspace.db, workspace.root, large_state())) {
        state.SkipWithError("export failed");
        return;
    }
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(workspace.root / "Ombrel Sync")) {
        // The receipts file is left out because the baseline covers the exported contents only.
        // Directories are passed over too; they already exist when the loop starts.
        if (!entry.is_regular_file() || entry.path().filename() == "export-receipts.jsonl") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The contents are held in memory, so the timed loop reads nothing from the disk.
        files.emplace_back(entry.path(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    for (auto _ : state) {
        for (const auto& [path, bytes] : files) {
            // Truncating replaces the old contents instead of adding to them. The stream closes at
            // the end of each turn, so writing out its buffer and closing the file are part of the
            // measured time.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
    }
}
BENCHMARK(BM_PlainWritesOfTheExportedBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
