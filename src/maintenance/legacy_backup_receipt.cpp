#include "maintenance/legacy_backup_receipt.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/json_text_reader.h"
#include "core/sha256.h"
#include "core/sqlite_glob.h"
#include "core/sqlite_text_functions.h"
#include "core/time.h"
#include "core/worker_threads.h"

namespace orvel {
namespace {

std::atomic<std::uint64_t> full_verifications{0};

// The snapshot is hashed in reads of 64 KiB into one buffer; the read-ahead the
// hash asks for keeps the calls from waiting on the disk.
constexpr std::size_t kHashReadBytes = 65536;

// From this size on the integrity check runs in parts on several cores.
constexpr off_t kChecksInPartsFromBytes = 16 << 20;

// The most of the snapshot the connections of one check map between them: a
// copy of any size costs at most this much memory, however many parts read it,
// and a copy of a few hundred megabytes is still read as memory.
constexpr std::int64_t kMappedCheckBytes = 256 << 20;

std::atomic<std::uint64_t> answers_in_parts{0};

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string sqlite_text(sqlite3* db, int code) {
    if (db) return sqlite3_errmsg(db);
    return sqlite3_errstr(code);
}

bool path_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return fail(errno_text(code));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_all(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

Status flush_folder_of(const std::filesystem::path& path) {
    const int fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0) return fail(errno_text(code));
    return {};
}

}  // namespace

std::unexpected<std::string> legacy_backup_failure(std::string_view message) {
    return std::unexpected(std::string(kLegacyBackupNotProven) + std::string(message));
}

LegacyBackupReceipt build_legacy_backup_receipt(std::string sha256, std::uint64_t byte_length,
                                                std::string integrity, std::string captured_at) {
    LegacyBackupReceipt receipt;
    receipt.receipt_id = std::string(kLegacyReceiptIdPrefix) + sha256;
    receipt.status = "complete";
    receipt.source_database = "system/orvel.db";
    receipt.backup_file = "orvel.db.sqlite3";
    receipt.sha256 = std::move(sha256);
    receipt.byte_length = byte_length;
    receipt.sqlite_integrity = std::move(integrity);
    receipt.captured_at = std::move(captured_at);
    return receipt;
}

std::string LegacyBackupReceipt_serialize(const LegacyBackupReceipt& receipt) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["version"] = receipt.version;
    json["receiptId"] = receipt.receipt_id;
    json["status"] = receipt.status;
    json["sourceDatabase"] = receipt.source_database;
    json["backupFile"] = receipt.backup_file;
    json["sha256"] = receipt.sha256;
    json["byteLength"] = receipt.byte_length;
    json["sqliteIntegrity"] = receipt.sqlite_integrity;
    json["capturedAt"] = receipt.captured_at;
    return json.dump(2) + "\n";
}

Result<LegacyBackupReceipt> LegacyBackupReceipt_deserialize(std::string_view text) {
    LegacyBackupReceipt r;
    TRY(read_whole_text(text, [&](JsonTextReader& reader) {
        TextField fields[] = {
            i64_field("version", r.version),
            text_field("receiptId", r.receipt_id),
            text_field("status", r.status),
            text_field("sourceDatabase", r.source_database),
            text_field("backupFile", r.backup_file),
            text_field("sha256", r.sha256),
            u64_field("byteLength", r.byte_length),
            text_field("sqliteIntegrity", r.sqlite_integrity),
            text_field("capturedAt", r.captured_at),
        };
        return read_text_record(reader, "LegacyBackupReceipt", fields);
    }));
    return r;
}

namespace {

// A read-only connection for a check of the snapshot, mapping at most
// `mapped_bytes` of it, or nothing with SQLite's text.
Result<sqlite3*> open_for_check(const std::filesystem::path& path, std::int64_t mapped_bytes) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (opened != SQLITE_OK) {
        auto text = sqlite_text(db, opened);
        sqlite3_close(db);
        return fail(std::move(text));
    }
    // The check visits every page, and every index entry against its row: mapped,
    // those reads are memory reads instead of one system call and copy each.
    // Past the mapping, and without it, the check is the same, only slower.
    const std::string mapping = "PRAGMA mmap_size = " + std::to_string(mapped_bytes);
    sqlite3_exec(db, mapping.c_str(), nullptr, nullptr, nullptr);
    // The check tests every row against each partial index's condition, and the
    // Quarn tables' conditions GLOB the whole sealed value: SQLite's matcher
    // reads the pattern's class again for each of its characters, twice the
    // rest of the check. The same answers, one pass each; a refusal only costs speed.
    (void)db::use_single_pass_glob(db);
    // The same conditions measure and cut the sealed value with length() and
    // substr(), which SQLite answers by walking it character by character.
    (void)db::use_ascii_text_functions(db);
    return db;
}

// The first row's text of a check, or nothing with SQLite's text.
Result<std::string> first_row_of(sqlite3* db, const std::string& check) {
    sqlite3_stmt* statement = nullptr;
    Result<std::string> result;
    if (sqlite3_prepare_v2(db, check.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        result = fail(sqlite3_errmsg(db));
    } else if (const int stepped = sqlite3_step(statement); stepped != SQLITE_ROW) {
        result = fail(stepped == SQLITE_DONE ? "no result row" : sqlite3_errmsg(db));
    } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        result = std::string(text ? text : "");
    }
    sqlite3_finalize(statement);
    return result;
}

std::string sql_literal(std::string_view name) {
    std::string out = "'";
    for (char c : name) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

bool is_word_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) || c == '_' || c == '$' || byte >= 0x80;
}

// The expressions of the CHECK constraints a CREATE TABLE text declares, each
// without its parentheses: quoted names, strings and comments are passed over.
std::vector<std::string> check_expressions_of(std::string_view sql) {
    std::vector<std::string> found;
    std::size_t at = 0;
    // Past the quoted text, string or comment at `at`, if one begins there.
    const auto skip_quoted_or_comment = [&]() -> bool {
        const char c = sql[at];
        const char next = at + 1 < sql.size() ? sql[at + 1] : '\0';
        if (c == '-' && next == '-') {
            const auto end = sql.find('\n', at);
            at = end == std::string_view::npos ? sql.size() : end + 1;
            return true;
        }
        if (c == '/' && next == '*') {
            const auto end = sql.find("*/", at + 2);
            at = end == std::string_view::npos ? sql.size() : end + 2;
            return true;
        }
        const char close = c == '[' ? ']' : c;
        if (c != '\'' && c != '"' && c != '`' && c != '[') return false;
        for (++at; at < sql.size(); ++at) {
            if (sql[at] != close) continue;
            // A doubled quote is one quote inside the text.
            if (close != ']' && at + 1 < sql.size() && sql[at + 1] == close) {
                ++at;
                continue;
            }
            ++at;
            break;
        }
        return true;
    };
    while (at < sql.size()) {
        if (skip_quoted_or_comment()) continue;
        if (!is_word_byte(sql[at])) {
            ++at;
            continue;
        }
        const auto word_begin = at;
        while (at < sql.size() && is_word_byte(sql[at])) ++at;
        const auto word = sql.substr(word_begin, at - word_begin);
        if (word.size() != 5 || !std::ranges::equal(word, std::string_view("check"), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            continue;
        while (at < sql.size()) {
            if (std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
            else if ((sql[at] == '-' || sql[at] == '/') && skip_quoted_or_comment()) continue;
            else break;
        }
        if (at >= sql.size() || sql[at] != '(') continue;
        const auto inside = ++at;
        int depth = 1;
        while (at < sql.size() && depth > 0) {
            if (skip_quoted_or_comment()) continue;
            if (sql[at] == '(') ++depth;
            else if (sql[at] == ')') --depth;
            ++at;
        }
        if (depth == 0) found.emplace_back(sql.substr(inside, at - 1 - inside));
    }
    return found;
}

// A connection that opens the file read-only leaves every table's CHECK
// constraints unread, so neither the whole check nor the quick check tests a
// row against them: one check per table that declares any, answering "ok" or
// the line the whole check gives on a writable connection.
Result<std::vector<std::string>> check_constraint_checks(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    std::vector<std::string> checks;
    int stepped = sqlite3_prepare_v2(
        db, "SELECT name, sql FROM sqlite_schema WHERE type = 'table' AND sql LIKE '%check%' "
            "AND sql NOT LIKE 'create virtual%'", -1, &statement, nullptr);
    if (stepped == SQLITE_OK) {
        while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            if (!name || !sql) continue;
            std::string broken;
            for (const auto& expression : check_expressions_of(sql))
                broken += (broken.empty() ? "NOT (" : " OR NOT (") + expression + ")";
            if (broken.empty()) continue;
            const auto refusal = sql_literal(std::string("CHECK constraint failed in ") + name);
            checks.push_back("SELECT coalesce((SELECT " + refusal + " FROM " + db::quote_identifier(name) + " WHERE " +
                             broken + " LIMIT 1), 'ok')");
        }
    }
    std::string error = stepped == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    if (!error.empty()) return fail(std::move(error));
    return checks;
}

}  // namespace

// The quick check (every page, the structure of every b-tree, every row's own
// constraints but its CHECKs) beside each table's check of its indexes against
// its rows and of its rows against its CHECK constraints. Between them they
// test all that the whole check and the CHECK constraints test, so together
// they pass exactly when those do.
Result<std::vector<BackupCheckPart>> check_backup_in_parts(const std::filesystem::path& path, unsigned workers) {
    std::vector<BackupCheckPart> parts;
    parts.push_back({"PRAGMA quick_check", fail("not run")});
    {
        auto db = open_for_check(path, 0);
        if (!db) return fail("backup check parts could not be listed: " + db.error());
        auto constrained = check_constraint_checks(*db);
        if (!constrained) {
            sqlite3_close(*db);
            return fail("backup check parts could not be listed: " + constrained.error());
        }
        for (auto& check : *constrained) parts.push_back({std::move(check), fail("not run")});
        sqlite3_stmt* statement = nullptr;
        // A table without an index, nor one kept as its key's b-tree, holds
        // nothing the quick check leaves out.
        constexpr const char* kIndexedTables =
            "SELECT name FROM sqlite_schema AS t WHERE type = 'table' AND (sql LIKE '%without%rowid%' OR "
            "EXISTS (SELECT 1 FROM sqlite_schema AS i WHERE i.type = 'index' AND i.tbl_name = t.name))";
        int stepped = sqlite3_prepare_v2(*db, kIndexedTables, -1, &statement, nullptr);
        if (stepped == SQLITE_OK) {
            while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
                const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
                if (name) parts.push_back({"PRAGMA integrity_check(" + sql_literal(name) + ")", fail("not run")});
            }
        }
        std::string listing_error = stepped == SQLITE_DONE ? "" : sqlite3_errmsg(*db);
        sqlite3_finalize(statement);
        sqlite3_close(*db);
        if (!listing_error.empty()) return fail("backup check parts could not be listed: " + listing_error);
    }
    // The quick check and the largest tables bound the time; more threads than
    // that only open more connections.
    workers = std::clamp<unsigned>(workers, 1u, std::min<unsigned>(4u, static_cast<unsigned>(parts.size())));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        auto db = open_for_check(path, kMappedCheckBytes / workers);
        for (std::size_t i = next++; i < parts.size(); i = next++)
            parts[i].verdict = db ? first_row_of(*db, parts[i].check) : fail(db.error());
        if (db) sqlite3_close(*db);
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) {
        auto started = start_named_thread("orvel-backup-check", work);
        if (!started) break;
        threads.push_back(std::move(*started));
    }
    work();
    for (auto& thread : threads) thread.join();
    return parts;
}

namespace {

// True when every part answered "ok"; anything else, a part that could not
// run or the listing included, leaves the answer to the whole check.
bool checks_in_parts_pass(const std::filesystem::path& path, unsigned cores) {
    const auto parts = check_backup_in_parts(path, cores);
    return parts && std::ranges::all_of(*parts, [](const BackupCheckPart& part) {
               return part.verdict && *part.verdict == "ok";
           });
}

}  // namespace

Result<std::string> check_backup_integrity(const std::filesystem::path& path) {
    // On one core, and on a small snapshot, preparing the parts costs more than
    // the whole check; a part that did not pass is answered, text and all, by
    // the whole check below.
    struct stat info {};
    const bool large = ::stat(path.c_str(), &info) == 0 && info.st_size >= kChecksInPartsFromBytes;
    if (const unsigned cores = usable_cores(); large && cores > 1 && checks_in_parts_pass(path, cores)) {
        answers_in_parts.fetch_add(1, std::memory_order_relaxed);
        return std::string("ok");
    }
    auto db = open_for_check(path, kMappedCheckBytes);
    if (!db) return legacy_backup_failure("backup verification open failed: " + db.error());
    auto first = first_row_of(*db, "PRAGMA integrity_check");
    if (first && *first == "ok") {
        if (auto constrained = check_constraint_checks(*db); !constrained) {
            first = std::unexpected(std::move(constrained).error());
        } else {
            for (const auto& check : *constrained)
                if (first = first_row_of(*db, check); !first || *first != "ok") break;
        }
    }
    sqlite3_close(*db);
    if (!first) return legacy_backup_failure("backup integrity check failed: " + first.error());
    if (*first != "ok") return legacy_backup_failure("backup integrity check returned " + *first);
    return first;
}

Result<std::string> hash_backup_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return legacy_backup_failure("backup hash open failed: " + errno_text(errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256Hasher hasher;
    std::vector<std::uint8_t> buffer(kHashReadBytes);
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return legacy_backup_failure("backup hash read failed: " + errno_text(code));
        }
        if (n == 0) break;
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return hasher.finish_hex();
}

Status flush_file_durably(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return legacy_backup_failure("backup durability sync failed: " + errno_text(errno));
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0) return legacy_backup_failure("backup durability sync failed: " + errno_text(code));
    return {};
}

Status write_backup_receipt(const std::filesystem::path& receipt_path, const LegacyBackupReceipt& receipt) {
    auto staging = receipt_path;
    staging.replace_extension(".json.partial");
    if (path_exists(staging) && ::unlink(staging.c_str()) != 0)
        return legacy_backup_failure("stale backup receipt cleanup failed: " + errno_text(errno));
    std::string bytes;
    try {
        bytes = LegacyBackupReceipt_serialize(receipt);
    } catch (const std::exception& error) {
        return legacy_backup_failure(std::string("backup receipt encoding failed: ") + error.what());
    }
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return legacy_backup_failure("backup receipt create failed: " + errno_text(errno));
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return legacy_backup_failure("backup receipt write failed: " + written.error());
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return legacy_backup_failure("backup receipt sync failed: " + errno_text(code));
    }
    ::close(fd);
    if (::rename(staging.c_str(), receipt_path.c_str()) != 0)
        return legacy_backup_failure("backup receipt commit failed: " + errno_text(errno));
    TRY(flush_file_durably(receipt_path));
    // The rename itself reaches the disk with the folder.
    if (auto flushed = flush_folder_of(receipt_path); !flushed)
        return legacy_backup_failure("backup receipt commit failed: " + flushed.error());
    return {};
}

std::string backup_captured_at(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return now_rfc3339_utc_millis();
    const auto at = std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec)) +
                    std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return format_rfc3339_utc_millis(at);
}

Result<BackupByteProofs> prove_backup_bytes(const std::filesystem::path& path) {
    // The check and the hash read the same bytes independently: the hash runs
    // beside the check, and a failure of both still reports the check's.
    std::optional<Result<std::string>> digest;
    auto hashing = start_named_thread("orvel-backup-hash", [&] { digest = hash_backup_file(path); });
    std::optional<Result<std::string>> integrity;
    {
        JoinOnExit join_hashing(hashing ? &*hashing : nullptr);
        integrity = check_backup_integrity(path);
    }
    if (!hashing) digest = hash_backup_file(path);
    if (!*integrity) return std::unexpected(std::move(*integrity).error());
    if (!*digest) return std::unexpected(std::move(*digest).error());
    return BackupByteProofs{std::move(**integrity), std::move(**digest)};
}

Result<LegacyBackupReceipt> verify_legacy_backup(const std::filesystem::path& snapshot,
                                                 const std::filesystem::path& receipt_path) {
    full_verifications.fetch_add(1, std::memory_order_relaxed);
    auto [integrity, digest] = TRY(prove_backup_bytes(snapshot));
    struct stat info {};
    if (::stat(snapshot.c_str(), &info) != 0)
        return legacy_backup_failure("backup metadata is unavailable: " + errno_text(errno));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    LegacyBackupReceipt receipt;
    if (path_exists(receipt_path)) {
        auto text = read_whole_file(receipt_path);
        if (!text) return legacy_backup_failure("backup receipt is unreadable: " + text.error());
        auto parsed = LegacyBackupReceipt_deserialize(*text);
        if (!parsed) return legacy_backup_failure("backup receipt is invalid: " + parsed.error());
        receipt = std::move(*parsed);
    } else {
        receipt = build_legacy_backup_receipt(digest, size, integrity, backup_captured_at(snapshot));
        TRY(write_backup_receipt(receipt_path, receipt));
    }
    const bool proven = receipt.version == 1 && receipt.status == "complete" &&
                        receipt.source_database == "system/orvel.db" && receipt.backup_file == "orvel.db.sqlite3" &&
                        receipt.sha256 == digest && receipt.byte_length == size &&
                        receipt.sqlite_integrity == integrity &&
                        receipt.receipt_id == std::string(kLegacyReceiptIdPrefix) + digest;
    if (!proven) return legacy_backup_failure("the immutable pre-migration backup does not match its receipt");
    return receipt;
}

std::uint64_t legacy_backup_full_verifications_for_testing() {
    return full_verifications.load(std::memory_order_relaxed);
}

std::uint64_t legacy_backup_checks_answered_in_parts_for_testing() {
    return answers_in_parts.load(std::memory_order_relaxed);
}

}  // namespace orvel
