/*
 * Takes a one-time SQLite snapshot of system/orvel.db and proves it against a receipt file,
 * skipping the proof while this process remembers an earlier one and the stat data of both files
 * is unchanged. ensure_legacy_database_backup drives the rest: it looks in the cache, takes a
 * lock, looks again, then either verifies the snapshot it finds or makes one by copy, proof,
 * rename and receipt. The remembered proofs share one process-wide map behind a poisonable mutex.
 * A second, plain mutex covers the slow work, so a cache hit never waits for a running copy.
 */
#include "maintenance/legacy_database_backup.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/private_folder.h"
#include "core/busy_waiters.h"
#include "core/poisonable_mutex.h"

namespace orvel {
namespace {

std::string system_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Uses lstat, so a symbolic link counts as an entry even when its target is gone.
bool entry_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// What the cache remembers of a proven file. Beside the size and last-modified
// time it keeps the change time and the file's identity: a last-modified time
// can be set back after a write, a change time cannot, and a file put in its
// place is another file.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
    // One differing field of the seven is enough to make a remembered proof void.
    bool operator==(const FileStamp&) const = default;
};

// Follows links, unlike entry_exists. On failure errno still holds the reason, which
// remember_verified_backup puts into its message.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

// The receipt of a finished proof with the stamps that both files had just after it. The receipt
// can be handed out again only while both stamps still match.
struct CachedBackupVerification {
    LegacyBackupReceipt receipt;
    FileStamp snapshot;
    FileStamp receipt_file;
};

// "/x/ws", "/x/ws/" and "/x//ws" are one root.
std::vector<std::string> root_key(const std::filesystem::path& root) {
    // "/x/ws/" iterates as "/", "x", "ws" and an empty last part; dropping the empty part leaves
    // the same three parts as "/x/ws". Parts such as "." and ".." are kept as they stand, so
    // "/x/./ws" is another key.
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

// Proofs and first snapshots run one at a time: no attempt removes another's
// partial files, and a call that waited for a proof does not run it again.
std::mutex& snapshot_taking_lock() {
    static std::mutex lock;
    return lock;
}

// Owns one connection for a scope. sqlite3_open_v2 can hand back a handle even when it fails, so
// the destructor also covers the failed opens, and closing a null handle does nothing. The busy
// wait is forgotten first, while the handle is still valid.
struct SqliteHandle {
    sqlite3* db = nullptr;
    ~SqliteHandle() {
        db::forget_busy_wait(db);
        sqlite3_close(db);
    }
    // A failed open leaves the handle null only when SQLite could not allocate it, hence the fixed
    // text.
    std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

}  // namespace

void poison_backup_verification_cache_for_testing() { verification_cache().mutex().poison(); }

Status remove_stale_partial_backup(const std::filesystem::path& partial) {
    // The empty suffix stands for the partial file itself. SQLite finds the companions by name, so
    // a journal left by an interrupted copy could otherwise be applied to the new partial file.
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
    if (db::install_busy_wait(from.db, 5000) != SQLITE_OK)
        return legacy_backup_failure("backup source timeout failed: " + from.error());
    SqliteHandle to;
    if (sqlite3_open_v2(destination.c_str(), &to.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return legacy_backup_failure("backup destination open failed: " + to.error());
    if (db::install_busy_wait(to.db, 5000) != SQLITE_OK)
        return legacy_backup_failure("backup destination timeout failed: " + to.error());
    // Small steps let the live database's writers in between; past the budget the rest goes at once.
    const auto copied = db::run_online_backup(
        to.db, from.db, "main",
        {.pages = 128, .pause = std::chrono::milliseconds(10), .whole_after = step_budget, .busy_attempts = 0});
    // SQLite records the errors of a backup on the destination connection, so the text is read
    // from there.
    if (!copied) return legacy_backup_failure("SQLite online backup failed: " + to.error());
    const int rc = *copied;
    if (rc != SQLITE_DONE)
        return legacy_backup_failure("SQLite online backup was interrupted: " + std::string(sqlite3_errstr(rc)));
    char* message = nullptr;
    // The copied pages bring the source's journal mode along. Setting DELETE makes the file
    // complete without a -wal beside it, which matters because the caller renames this one file
    // only. The lambda ends the retry scope with the statement.
    const int durable = [&] {
        db::BusyRetryScope retry;
        return sqlite3_exec(to.db, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;", nullptr, nullptr,
                            &message);
    }();
    if (durable != SQLITE_OK) {
        // Copied into a string before sqlite3_free releases the message.
        std::string text = message ? message : to.error();
        sqlite3_free(message);
        return legacy_backup_failure("backup durability setup failed: " + text);
    }
    // Closed by hand so that the flush below comes after SQLite's last write to the file. The null
    // handle keeps the destructor from closing it a second time.
    db::forget_busy_wait(to.db);
    sqlite3_close(to.db);
    to.db = nullptr;
    TRY(flush_file_durably(destination));
    return {};
}

// Three outcomes: a receipt for a hit, an empty optional for a miss, an error only for a poisoned
// cache. A miss sends the caller on to the full proof.
Result<std::optional<LegacyBackupReceipt>> find_cached_backup_verification(const std::filesystem::path& root,
                                                                           const std::filesystem::path& snapshot,
                                                                           const std::filesystem::path& receipt) {
    auto cache = verification_cache().lock();
    if (!cache) return legacy_backup_failure(kCachePoisoned);
    auto& entries = **cache;
    const auto found = entries.find(root_key(root));
    if (found == entries.end()) return std::optional<LegacyBackupReceipt>();
    const auto& entry = found->second;
    const auto snapshot_now = stamp_of(snapshot);
    // An empty optional equals no stamp, so a missing receipt file fails the last comparison
    // without a check of its own. The size is also held against the receipt's own byte length.
    const bool holds = snapshot_now && *snapshot_now == entry.snapshot &&
                       snapshot_now->size == entry.receipt.byte_length && stamp_of(receipt) == entry.receipt_file;
    if (holds) return std::optional<LegacyBackupReceipt>(entry.receipt);
    // A stale entry is dropped at once; the root then counts as unproven until
    // remember_verified_backup stores it again.
    entries.erase(found);
    return std::optional<LegacyBackupReceipt>();
}

Status remember_verified_backup(const std::filesystem::path& root, const std::filesystem::path& snapshot,
                                const std::filesystem::path& receipt, const LegacyBackupReceipt& verified) {
    // Both files are examined before the mutex is taken, so it is held just for the map write. An
    // earlier entry for the same root is replaced.
    const auto snapshot_stamp = stamp_of(snapshot);
    if (!snapshot_stamp) return legacy_backup_failure("backup cache metadata failed: " + system_error_text(errno));
    const auto receipt_stamp = stamp_of(receipt);
    if (!receipt_stamp)
        return legacy_backup_failure("backup receipt cache metadata failed: " + system_error_text(errno));
    auto cache = verification_cache().lock();
    if (!cache) return legacy_backup_failure(kCachePoisoned);
    (**cache)[root_key(root)] = CachedBackupVerification{verified, *snapshot_stamp, *receipt_stamp};
    return {};
}

std::filesystem::path legacy_database_backup_folder(const std::filesystem::path& root) {
    return root / "system" / "legacy-backups" / "account-authority-v1";
}

std::filesystem::path legacy_database_backup_file(const std::filesystem::path& root) {
    return legacy_database_backup_folder(root) / "orvel.db.sqlite3";
}

Result<std::optional<LegacyBackupReceipt>> ensure_legacy_database_backup(const std::filesystem::path& root) {
    const auto source = root / "system" / "orvel.db";
    if (!entry_exists(source)) return std::optional<LegacyBackupReceipt>();
    const auto folder = legacy_database_backup_folder(root);
    if (auto made = platform::ensure_private_folder(folder); !made)
        return legacy_backup_failure("backup directory create failed: " + made.error());
    const auto snapshot = legacy_database_backup_file(root);
    const auto receipt = folder / "receipt.json";
    // The common case after the first proof: a hit returns here without touching the snapshot
    // lock.
    if (auto cached = TRY(find_cached_backup_verification(root, snapshot, receipt))) return cached;
    // Held until the function returns. The lookups release the cache's mutex before they return,
    // so the two locks nest in one order only: this one outside, the cache's inside.
    std::lock_guard taking(snapshot_taking_lock());
    // A call that waited here for another's proof of the same files takes it.
    if (auto cached = TRY(find_cached_backup_verification(root, snapshot, receipt))) return cached;
    // A snapshot that is there is verified and never taken again; if the proof fails, the error
    // goes to the caller and the file stays.
    if (entry_exists(snapshot)) {
        auto verified = TRY(verify_legacy_backup(snapshot, receipt));
        TRY(remember_verified_backup(root, snapshot, receipt, verified));
        return std::optional<LegacyBackupReceipt>(std::move(verified));
    }
    // A fresh copy could hold a database that has changed since the receipt was written, so this
    // state is an error and not a reason to start over.
    if (entry_exists(receipt))
        return legacy_backup_failure("the immutable backup receipt exists but its SQLite snapshot is missing");
    const std::filesystem::path partial(snapshot.string() + ".partial");
    TRY(remove_stale_partial_backup(partial));
    TRY(copy_legacy_database(source, partial));
    // Private from the start, as every workspace file is made.
    if (::chmod(partial.c_str(), 0600) != 0)
        return legacy_backup_failure("backup metadata is unavailable: " + system_error_text(errno));
    // The proof runs on the partial name, so a copy that fails it never appears under the
    // snapshot's name.
    auto [integrity, digest] = TRY(prove_backup_bytes(partial));
    struct stat info {};
    if (::stat(partial.c_str(), &info) != 0)
        return legacy_backup_failure("backup metadata is unavailable: " + system_error_text(errno));
    // Both names are in one folder, so the rename is a single step: the snapshot's name shows
    // either nothing or the whole file.
    if (::rename(partial.c_str(), snapshot.c_str()) != 0)
        return legacy_backup_failure("verified SQLite backup could not be made durable: " + system_error_text(errno));
    TRY(flush_file_durably(snapshot));
    // The receipt comes after the rename and the flush, so an interruption before this point
    // leaves no receipt that speaks of a missing snapshot. The size was read from the partial
    // file, which the rename does not change.
    const auto built = build_legacy_backup_receipt(digest, static_cast<std::uint64_t>(info.st_size), integrity,
                                                   backup_captured_at(snapshot));
    TRY(write_backup_receipt(receipt, built));
    // Reads both files back by the same route a later start takes. The caller and the cache get
    // this verified receipt, not the one just built.
    auto verified = TRY(verify_legacy_backup(snapshot, receipt));
    TRY(remember_verified_backup(root, snapshot, receipt, verified));
    return std::optional<LegacyBackupReceipt>(std::move(verified));
}

}  // namespace orvel
