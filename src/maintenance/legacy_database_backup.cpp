#include "maintenance/legacy_database_backup.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/poisonable_mutex.h"
#include "maintenance/legacy_backup_proof_record.h"

namespace orvel {
namespace {

std::string system_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

bool entry_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

struct CachedBackupVerification {
    LegacyBackupReceipt receipt;
    timespec snapshot_mtime{};
    timespec receipt_mtime{};
    std::uint64_t receipt_size = 0;
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// "/x/ws", "/x/ws/" and "/x//ws" are one root.
std::vector<std::string> root_key(const std::filesystem::path& root) {
    std::vector<std::string> parts;
    for (const auto& part : root)
        if (!part.empty()) parts.push_back(part.string());
    return parts;
}

// The lock fails only once a holder unwound with an exception.
constexpr std::string_view kCachePoisoned = "backup verification cache is poisoned";

Poisonable<std::map<std::vector<std::string>, CachedBackupVerification>>& verification_cache() {
    static Poisonable<std::map<std::vector<std::string>, CachedBackupVerification>> cache("backup verification cache");
    return cache;
}

// First snapshots are taken one at a time, so no attempt removes another's partial files.
std::mutex& snapshot_taking_lock() {
    static std::mutex lock;
    return lock;
}

struct SqliteHandle {
    sqlite3* db = nullptr;
    ~SqliteHandle() { sqlite3_close(db); }
    std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

}  // namespace

void poison_backup_verification_cache_for_testing() { verification_cache().mutex().poison(); }

Status remove_stale_partial_backup(const std::filesystem::path& partial) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::filesystem::path path(partial.string() + suffix);
        if (entry_exists(path) && ::unlink(path.c_str()) != 0)
            return legacy_backup_failure("stale partial backup cleanup failed: " + system_error_text(errno));
    }
    return {};
}

Status copy_legacy_database(const std::filesystem::path& source, const std::filesystem::path& destination,
                            std::chrono::milliseconds step_budget) {
    SqliteHandle from;
    if (sqlite3_open_v2(source.c_str(), &from.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return legacy_backup_failure("legacy database could not be opened read-only for backup: " + from.error());
    if (sqlite3_busy_timeout(from.db, 5000) != SQLITE_OK)
        return legacy_backup_failure("backup source timeout failed: " + from.error());
    SqliteHandle to;
    if (sqlite3_open_v2(destination.c_str(), &to.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return legacy_backup_failure("backup destination open failed: " + to.error());
    if (sqlite3_busy_timeout(to.db, 5000) != SQLITE_OK)
        return legacy_backup_failure("backup destination timeout failed: " + to.error());
    sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
    if (!backup) return legacy_backup_failure("SQLite online backup failed: " + to.error());
    const auto deadline = std::chrono::steady_clock::now() + step_budget;
    int rc = SQLITE_OK;
    for (;;) {
        const bool past_budget = std::chrono::steady_clock::now() >= deadline;
        rc = sqlite3_backup_step(backup, past_budget ? -1 : 128);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        // The whole-file step waited out its busy timeout and was still refused.
        if (past_budget && rc != SQLITE_OK) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        return legacy_backup_failure("SQLite online backup was interrupted: " + std::string(sqlite3_errstr(rc)));
    char* message = nullptr;
    if (sqlite3_exec(to.db, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;", nullptr, nullptr, &message) !=
        SQLITE_OK) {
        std::string text = message ? message : to.error();
        sqlite3_free(message);
        return legacy_backup_failure("backup durability setup failed: " + text);
    }
    sqlite3_close(to.db);
    to.db = nullptr;
    TRY(flush_file_durably(destination));
    return {};
}

Result<std::optional<LegacyBackupReceipt>> find_cached_backup_verification(const std::filesystem::path& root,
                                                                           const std::filesystem::path& snapshot,
                                                                           const std::filesystem::path& receipt) {
    auto cache = verification_cache().lock();
    if (!cache) return legacy_backup_failure(kCachePoisoned);
    auto& entries = **cache;
    const auto found = entries.find(root_key(root));
    if (found == entries.end()) return std::optional<LegacyBackupReceipt>();
    struct stat snapshot_info {}, receipt_info {};
    const bool holds = ::stat(snapshot.c_str(), &snapshot_info) == 0 && ::stat(receipt.c_str(), &receipt_info) == 0 &&
                       static_cast<std::uint64_t>(snapshot_info.st_size) == found->second.receipt.byte_length &&
                       same_time(snapshot_info.st_mtim, found->second.snapshot_mtime) &&
                       same_time(receipt_info.st_mtim, found->second.receipt_mtime) &&
                       static_cast<std::uint64_t>(receipt_info.st_size) == found->second.receipt_size;
    if (holds) return std::optional<LegacyBackupReceipt>(found->second.receipt);
    entries.erase(found);
    return std::optional<LegacyBackupReceipt>();
}

Status remember_verified_backup(const std::filesystem::path& root, const std::filesystem::path& snapshot,
                                const std::filesystem::path& receipt, const LegacyBackupReceipt& verified) {
    struct stat snapshot_info {}, receipt_info {};
    if (::stat(snapshot.c_str(), &snapshot_info) != 0)
        return legacy_backup_failure("backup cache metadata failed: " + system_error_text(errno));
    if (::stat(receipt.c_str(), &receipt_info) != 0)
        return legacy_backup_failure("backup receipt cache metadata failed: " + system_error_text(errno));
    auto cache = verification_cache().lock();
    if (!cache) return legacy_backup_failure(kCachePoisoned);
    (**cache)[root_key(root)] = CachedBackupVerification{verified, snapshot_info.st_mtim, receipt_info.st_mtim,
                                                         static_cast<std::uint64_t>(receipt_info.st_size)};
    return {};
}

Result<std::optional<LegacyBackupReceipt>> ensure_legacy_database_backup(const std::filesystem::path& root) {
    const auto source = root / "system" / "orvel.db";
    if (!entry_exists(source)) return std::optional<LegacyBackupReceipt>();
    const auto folder = root / "system" / "legacy-backups" / "account-authority-v1";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return legacy_backup_failure("backup directory create failed: " + error.message());
    const auto snapshot = folder / "orvel.db.sqlite3";
    const auto receipt = folder / "receipt.json";
    if (auto cached = TRY(find_cached_backup_verification(root, snapshot, receipt))) return cached;
    std::lock_guard taking(snapshot_taking_lock());
    if (entry_exists(snapshot)) {
        // An earlier process proved these very files: their proof stands.
        if (auto recorded = find_recorded_backup_proof(snapshot, receipt)) {
            TRY(remember_verified_backup(root, snapshot, receipt, *recorded));
            return recorded;
        }
        auto verified = TRY(verify_legacy_backup(snapshot, receipt));
        TRY(remember_verified_backup(root, snapshot, receipt, verified));
        // Without the record the next process only proves the files in full again.
        (void)record_backup_proof(snapshot, receipt, verified);
        return std::optional<LegacyBackupReceipt>(std::move(verified));
    }
    if (entry_exists(receipt))
        return legacy_backup_failure("the immutable backup receipt exists but its SQLite snapshot is missing");
    const std::filesystem::path partial(snapshot.string() + ".partial");
    TRY(remove_stale_partial_backup(partial));
    TRY(copy_legacy_database(source, partial));
    // Private from the start, as every workspace file is made: a later change of
    // its mode would move the change time its proof record names.
    if (::chmod(partial.c_str(), 0600) != 0)
        return legacy_backup_failure("backup metadata is unavailable: " + system_error_text(errno));
    const auto integrity = TRY(check_backup_integrity(partial));
    const auto digest = TRY(hash_backup_file(partial));
    struct stat info {};
    if (::stat(partial.c_str(), &info) != 0)
        return legacy_backup_failure("backup metadata is unavailable: " + system_error_text(errno));
    if (::rename(partial.c_str(), snapshot.c_str()) != 0)
        return legacy_backup_failure("verified SQLite backup could not be made durable: " + system_error_text(errno));
    TRY(flush_file_durably(snapshot));
    const auto built = build_legacy_backup_receipt(digest, static_cast<std::uint64_t>(info.st_size), integrity,
                                                   backup_captured_at(snapshot));
    TRY(write_backup_receipt(receipt, built));
    auto verified = TRY(verify_legacy_backup(snapshot, receipt));
    TRY(remember_verified_backup(root, snapshot, receipt, verified));
    (void)record_backup_proof(snapshot, receipt, verified);
    return std::optional<LegacyBackupReceipt>(std::move(verified));
}

}  // namespace orvel
