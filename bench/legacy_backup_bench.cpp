// The pre-migration proof on the road of every workspace initialisation: a
// workspace whose 100 MiB snapshot is already proven, the first proof of a
// process (the full verification every start runs) beside the bare integrity
// check and SHA-256 of the same file one after the other, the later calls of a
// process (the cache) beside a workspace with no database, and the streamed
// hash beside one SHA-256 of the same bytes already in memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/sha256.h"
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

struct RemovedAtExit {
    fs::path root;
    ~RemovedAtExit() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// A workspace whose orvel.db holds about 100 MiB, its snapshot taken and proven:
// half in large values, half in keyed rows with a second index, as a workspace's
// events and records are, whose index entries the integrity check looks up.
const fs::path& proven_root() {
    static const RemovedAtExit kept{[] {
        auto root = temp_root("orvel-legacy-backup-bench");
        fs::create_directories(root / "system");
        sqlite3* db = nullptr;
        sqlite3_open((root / "system" / "orvel.db").c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE blobs (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                     "WHERE i < 12800) INSERT INTO blobs SELECT randomblob(4096) FROM n;"
                     "CREATE TABLE events (id TEXT PRIMARY KEY, body TEXT NOT NULL, sequence INTEGER NOT NULL);"
                     "CREATE INDEX events_by_sequence ON events (sequence);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 160000) "
                     "INSERT INTO events SELECT 'event.' || hex(randomblob(16)), hex(randomblob(100)), i FROM n;",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        if (!orvel::ensure_legacy_database_backup(root)) std::abort();
        return root;
    }()};
    return kept.root;
}

fs::path proven_snapshot() {
    return proven_root() / "system" / "legacy-backups" / "account-authority-v1" / "orvel.db.sqlite3";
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

// A new receipt time makes the cache look again: the first call of a process,
// which every start makes.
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
BENCHMARK(BM_LegacyBackupProvenFirstCall)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The least the proof must do: SQLite's integrity check of the snapshot, then
// one SHA-256 over its bytes, on one thread.
void BM_BareIntegrityCheckThenHash(benchmark::State& state) {
    const auto snapshot = proven_snapshot();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(snapshot.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_exec(db, "PRAGMA mmap_size = 2147418112", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
        if (sqlite3_step(statement) != SQLITE_ROW ||
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) != "ok")
            state.SkipWithError("integrity");
        sqlite3_finalize(statement);
        sqlite3_close(db);
        benchmark::DoNotOptimize(orvel::hash_backup_file(snapshot));
    }
}
BENCHMARK(BM_BareIntegrityCheckThenHash)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_HashSnapshotStreamed(benchmark::State& state) {
    const auto snapshot = proven_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::hash_backup_file(snapshot));
}
BENCHMARK(BM_HashSnapshotStreamed)->Unit(benchmark::kMillisecond)->Iterations(10);

// The bytes already read into memory: SHA-256 alone, with no file to read.
void BM_HashSnapshotBytesInMemory(benchmark::State& state) {
    std::ifstream file(proven_snapshot(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    for (auto _ : state) benchmark::DoNotOptimize(orvel::sha256(bytes));
}
BENCHMARK(BM_HashSnapshotBytesInMemory)->Unit(benchmark::kMillisecond)->Iterations(10);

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
