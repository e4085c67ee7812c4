// Opening the workspace database and running one cached query, as nearly
// every command does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "workspace/workspace_db.h"

namespace {

namespace fs = std::filesystem;

fs::path make_workspace() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and each call
    // gets a directory of its own.
    std::string pattern = (fs::temp_directory_path() / "orvel-workspace-db-bench-XXXXXX").string();
    fs::path root = mkdtemp(pattern.data());
    fs::create_directories(root / "system");
    auto db = orvel::open_workspace_db(root);
    // There is no benchmark state here to report through, so a failed setup ends the process.
    if (!db || !db->execute("CREATE TABLE IF NOT EXISTS account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL);"
                            "INSERT OR REPLACE INTO account_state VALUES ('default', 'signed_out');"))
        std::abort();
    return root;
}

void BM_OpenWorkspaceDbAndCachedQuery(benchmark::State& state) {
    const fs::path root = make_workspace();
    for (auto _ : state) {
        // The connection is local to the loop body, so each iteration times the open, one query
        // and the close.
        auto db = orvel::open_workspace_db(root);
        if (!db) {
            state.SkipWithError(db.error().c_str());
            break;
        }
        auto status = db->query_scalar<std::string>("SELECT status FROM account_state WHERE id = ?", "default");
        benchmark::DoNotOptimize(status);
    }
    fs::remove_all(root);
}
BENCHMARK(BM_OpenWorkspaceDbAndCachedQuery)->Unit(benchmark::kMicrosecond);

// The connection is opened before the loop, so only the query is timed. The difference from the
// benchmark above is roughly the cost of opening and closing.
void BM_CachedQueryOnOpenConnection(benchmark::State& state) {
    const fs::path root = make_workspace();
    auto db = orvel::open_workspace_db(root);
    if (!db) std::abort();
    for (auto _ : state) {
        auto status = db->query_scalar<std::string>("SELECT status FROM account_state WHERE id = ?", "default");
        benchmark::DoNotOptimize(status);
    }
    // The database is still open here. Linux allows its files to be unlinked, and their space is
    // released once db is destroyed.
    fs::remove_all(root);
}
BENCHMARK(BM_CachedQueryOnOpenConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
