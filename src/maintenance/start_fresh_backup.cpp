/*
 * Copies an open workspace database into a new time-stamped folder, checks, hashes and measures
 * the copy, and writes a manifest beside it. take_start_fresh_backup runs these steps in that
 * order and stops at the first failure, so the manifest is written only for a copy that passed its
 * integrity check. The steps share no state but the files on disk and can be called alone, as the
 * reset does for a second database and for its receipt file.
 */
#include "maintenance/start_fresh_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "core/directory_walk.h"
#include "platform/private_folder.h"
#include "core/ids.h"
#include "core/sha256.h"

namespace orvel {

namespace {
constexpr std::string_view kStartFreshBackupsFolder = "backups";
constexpr std::string_view kStartFreshFolderPrefix = "start-fresh-";
}  // namespace
namespace {

std::string os_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// A failed open may leave no handle to ask, and then the text comes from the code alone.
std::string sqlite_error_text(sqlite3* db, int code) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(code); }

// Whole seconds in UTC: a clock at 07:08:09.5 ends the stamp in T070809Z. All parts have a fixed
// width, so sorting folder names as text also sorts them by time.
std::string folder_stamp(const Clock& clock) {
    const auto at = std::chrono::floor<std::chrono::seconds>(clock.now());
    return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
}

}  // namespace

// The same list goes into the manifest and into the reset's receipt, so a change of wording shows
// in both.
const std::vector<std::string>& start_fresh_preserved_labels() {
    static const std::vector<std::string> labels = {
        "Vaskerune account state and OS credential-store entries",
        "ORVEL Core provider configuration, API Vault entries, tools, skills, and MCP configuration",
        "ORVEL installation identity and signing key",
        "Local machines, agents, dashboards, projects, files, and artifacts",
        "Phone-side Ombrel data",
        "Timestamped reset backups",
    };
    return labels;
}

Status write_start_fresh_backup(db::Connection& source, const std::filesystem::path& target, const char* schema) {
    // A raw handle: each return before the final close has to close it first, and a new early
    // return must do the same.
    sqlite3* copy = nullptr;
    if (const int rc = sqlite3_open_v2(target.c_str(), &copy,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                           SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        rc != SQLITE_OK) {
        // The text belongs to the handle, so it is copied before the close.
        auto text = sqlite_error_text(copy, rc);
        sqlite3_close(copy);
        return fail("Unable to open the Start fresh backup database: " + text);
    }
    // Copied through the command's own connection, which holds the authority lock
    // and is the only writer that could restart the copy.
    const auto copied = db::run_online_backup(
        copy, source.handle(), schema, {.pages = 128, .pause = std::chrono::milliseconds(10), .busy_attempts = 0});
    if (!copied) {
        sqlite3_close(copy);
        return fail("Unable to initialize the Start fresh backup: " + copied.error());
    }
    const int rc = *copied;
    // The backup can end without an error of its own and still be incomplete; any code but
    // SQLITE_DONE is refused.
    if (rc != SQLITE_DONE) {
        sqlite3_close(copy);
        return fail("Unable to complete the Start fresh backup: " + std::string(sqlite3_errstr(rc)));
    }
    char* message = nullptr;
    // DELETE mode leaves the copy in one file with no -wal beside it, so the hash and the size
    // taken later cover the whole database.
    if (sqlite3_exec(copy, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;", nullptr, nullptr, &message) !=
        SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(copy);
        sqlite3_free(message);
        sqlite3_close(copy);
        return fail("Unable to finalize the Start fresh backup: " + text);
    }
    // Closed before the file is opened again for fsync. SQLite's writes are then all issued, and
    // closing the second descriptor cannot drop POSIX locks that a live connection holds on the
    // same file.
    sqlite3_close(copy);
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("Unable to make the Start fresh backup durable: " + os_error_text(errno));
    const int synced = ::fsync(fd);
    // Saved at once, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (synced != 0) return fail("Unable to make the Start fresh backup durable: " + os_error_text(code));
    return {};
}

// On success the value is the word "ok", which the manifest records. SQLite answers
// integrity_check with that single row for a sound file and with rows of problems otherwise, so
// reading the first row settles the outcome and supplies the error text.
Result<std::string> verify_start_fresh_backup(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    if (const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr); rc != SQLITE_OK) {
        auto text = sqlite_error_text(db, rc);
        sqlite3_close(db);
        return fail("Unable to open the Start fresh backup for verification: " + text);
    }
    sqlite3_stmt* statement = nullptr;
    Result<std::string> result;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
        result = fail("Unable to verify the Start fresh backup: " + std::string(sqlite3_errmsg(db)));
    } else if (const int stepped = sqlite3_step(statement); stepped != SQLITE_ROW) {
        // Running to the end without a row is a failure too: silence does not count as "ok".
        result = fail("Unable to verify the Start fresh backup: " +
                      std::string(stepped == SQLITE_DONE ? "no result row" : sqlite3_errmsg(db)));
    } else {
        // The text belongs to the statement and may be null; it is copied into a string before the
        // finalize below.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        std::string first = text ? text : "";
        if (first == "ok") result = first;
        else result = fail("Start fresh backup integrity check returned " + first);
    }
    // The order matters: sqlite3_close refuses a connection that still has a live statement.
    // Finalizing the null statement of a failed prepare does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

// Reads in blocks of up to 64 KiB, so memory use does not grow with the database. A file of 150000
// bytes typically arrives as 65536, 65536 and 18928 bytes, then a read of 0 ends the loop.
Result<std::string> hash_start_fresh_backup(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Unable to hash the Start fresh backup: " + os_error_text(errno));
    Sha256Hasher hasher;
    std::vector<char> buffer(65536);
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the call before any byte was read, so the same read is simply
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return fail("Unable to read the Start fresh backup: " + os_error_text(code));
        }
        if (n == 0) break;
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return hasher.finish_hex();
}

Status write_start_fresh_metadata_file(const std::filesystem::path& path, std::string_view json_text) {
    // O_EXCL refuses a name that is already taken, even by a link, so an earlier record is never
    // overwritten. Mode 0600 keeps the file to its owner from the moment it exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("Unable to create Start fresh backup metadata: " + os_error_text(errno));
    std::size_t written = 0;
    // write may accept less than it was offered; the next round goes on from the first byte not
    // yet written. An empty text skips the loop and still leaves a flushed, empty file.
    while (written < json_text.size()) {
        const auto n = ::write(fd, json_text.data() + written, json_text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return fail("Unable to make Start fresh backup metadata durable: " + os_error_text(code));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return fail("Unable to make Start fresh backup metadata durable: " + os_error_text(code));
    }
    ::close(fd);
    return {};
}

// The outcome of the walk is dropped, so a failed walk is no error here: the caller gets the
// folders collected up to then, perhaps none.
std::vector<std::filesystem::path> list_start_fresh_backup_folders(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> folders;
    (void)walk_directory(root / kStartFreshBackupsFolder, [&](const std::filesystem::directory_entry& entry) {
        std::error_code error;
        // An entry whose type cannot be read counts as no folder and is passed over.
        if (entry.is_directory(error) && entry.path().filename().string().starts_with(kStartFreshFolderPrefix))
            folders.push_back(entry.path());
        return WalkStep::next;
    });
    // Their names begin with the time they were taken.
    std::ranges::sort(folders);
    return folders;
}

Result<StartFreshBackup> take_start_fresh_backup(db::Connection& db, const StartFreshBackupRequest& request,
                                                 const Clock& clock) {
    StartFreshBackup backup;
    // The eight random hex digits keep two backups of the same second apart.
    backup.folder = request.root / kStartFreshBackupsFolder /
                    (std::string(kStartFreshFolderPrefix) + folder_stamp(clock) + "-" + new_uuid_v4_hex().substr(0, 8));
    if (auto made = platform::ensure_private_folder(backup.folder); !made)
        return fail("Unable to create the Start fresh backup folder: " + made.error());
    backup.file = backup.folder / "orvel-before-reset.sqlite3";
    TRY(write_start_fresh_backup(db, backup.file));
    // Checked before it is hashed, so the recorded hash belongs to a copy that SQLite found sound.
    backup.integrity = TRY(verify_start_fresh_backup(backup.file));
    backup.sha256 = TRY(hash_start_fresh_backup(backup.file));
    struct stat info {};
    if (::stat(backup.file.c_str(), &info) != 0)
        return fail("Unable to inspect the Start fresh backup: " + os_error_text(errno));
    backup.byte_length = static_cast<std::uint64_t>(info.st_size);
    std::string manifest;
    // The JSON library reports trouble by throwing; the catch turns that into the error result
    // callers expect.
    try {
        nlohmann::ordered_json json = nlohmann::ordered_json::object();
        json["schemaVersion"] = 1;
        json["status"] = "backup-complete-before-reset";
        json["accountRef"] = request.account_ref;
        json["sourceDatabase"] = (request.root / "system" / "orvel.db").string();
        json["backupDatabase"] = backup.file.string();
        json["backupSha256"] = backup.sha256;
        json["backupByteLength"] = backup.byte_length;
        json["sqliteIntegrity"] = backup.integrity;
        json["requestedClearQuarn"] = request.clear_quarn;
        json["requestedClearMemory"] = request.clear_memory;
        json["preserved"] = start_fresh_preserved_labels();
        json["capturedAt"] = request.captured_at;
        // Paths may hold bytes that are not UTF-8. With the replace handler they become a
        // replacement character, where the default handler would throw.
        manifest = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const std::exception& encode_error) {
        return fail(std::string("Unable to encode Start fresh backup metadata: ") + encode_error.what());
    }
    TRY(write_start_fresh_metadata_file(backup.folder / "manifest-before-reset.json", manifest));
    return backup;
}

}  // namespace orvel
