// The pre-migration proof on the road of every workspace initialisation: a
// workspace whose 100 MiB snapshot is already proven, the first proof of a
// process (a full verification) and the later ones (the cache), against a
// workspace with no database, which does the least work the call can do.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>

#include "maintenance/legacy_database_backup.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"

namespace {

namespace fs = std::filesystem;

// The workspace's keys live in a store of the benchmark's own, never the user's keyring.
void use_memory_credentials() {
    static const bool installed = [] {
        orvel::platform::set_credential_store_for_testing(std::make_shared<orvel::platform::MemoryCredentialStore>());
        return true;
    }();
    (void)installed;
}

fs::path temp_root(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    return mkdtemp(pattern.data());
}

// A workspace whose orvel.db holds about 100 MiB, its snapshot taken and proven.
struct RemovedAtExit {
    fs::path root;
    ~RemovedAtExit() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

const fs::path& proven_root() {
    static const RemovedAtExit kept{[] {
        auto root = temp_root("orvel-legacy-backup-bench");
        fs::create_directories(root / "system");
        sqlite3* db = nullptr;
        sqlite3_open((root / "system" / "orvel.db").c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE blobs (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                     "WHERE i < 25600) INSERT INTO blobs SELECT randomblob(4096) FROM n;",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        if (!orvel::ensure_legacy_database_backup(root)) std::abort();
        return root;
    }()};
    return kept.root;
}

void BM_LegacyBackupNoDatabase(benchmark::State& state) {
    const auto root = temp_root("orvel-legacy-backup-none");
    for (auto _ : state) benchmark::DoNotOptimize(orvel::ensure_legacy_database_backup(root));
    fs::remove_all(root);
}
BENCHMARK(BM_LegacyBackupNoDatabase)->Unit(benchmark::kMicrosecond);

void BM_LegacyBackupProvenLaterCall(benchmark::State& state) {
    const auto& root = proven_root();
    for (auto _ : state) {
        auto outcome = orvel::ensure_legacy_database_backup(root);
        if (!outcome || !*outcome) state.SkipWithError("not proven");
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_LegacyBackupProvenLaterCall)->Unit(benchmark::kMicrosecond);

// A new receipt mtime makes the cache look again: the first call of a process.
void BM_LegacyBackupProvenFirstCall(benchmark::State& state) {
    const auto& root = proven_root();
    const auto receipt = root / "system" / "legacy-backups" / "account-authority-v1" / "receipt.json";
    long stamp = 1'700'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        const std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, timespec{++stamp, 0}};
        utimensat(AT_FDCWD, receipt.c_str(), times.data(), 0);
        state.ResumeTiming();
        auto outcome = orvel::ensure_legacy_database_backup(root);
        if (!outcome || !*outcome) state.SkipWithError("not proven");
    }
}
BENCHMARK(BM_LegacyBackupProvenFirstCall)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InitializeWorkspaceLaterCallWithProvenSnapshot(benchmark::State& state) {
    use_memory_credentials();
    const auto& root = proven_root();
    if (auto first = orvel::initialize_workspace(root); !first) state.SkipWithError(first.error().c_str());
    for (auto _ : state) benchmark::DoNotOptimize(orvel::initialize_workspace(root));
}
BENCHMARK(BM_InitializeWorkspaceLaterCallWithProvenSnapshot)->Unit(benchmark::kMicrosecond);

void BM_InitializeWorkspaceLaterCallWithoutLegacyDatabase(benchmark::State& state) {
    use_memory_credentials();
    const auto root = temp_root("orvel-legacy-backup-fresh");
    if (auto first = orvel::initialize_workspace(root); !first) state.SkipWithError(first.error().c_str());
    for (auto _ : state) benchmark::DoNotOptimize(orvel::initialize_workspace(root));
    fs::remove_all(root);
}
BENCHMARK(BM_InitializeWorkspaceLaterCallWithoutLegacyDatabase)->Unit(benchmark::kMicrosecond);

}  // namespace
