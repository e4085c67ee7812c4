/*
 * Keeps staging records in numbered slots, with the payload in the credential store and a
 * coordination row in a small SQLite file shared by the user's processes. The payloads decide what
 * a slot holds; the rows are rebuilt from them on each staging call. A process-wide mutex orders
 * the threads and an immediate transaction orders the processes, so choosing a slot and filling it
 * is one step to others. Records are validated before they are written and again after they are
 * read.
 */
#include "account/session_cleanup/staging_database.h"

#include <chrono>
#include <thread>

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "account/session_cleanup/cleanup_references.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/credential_store.h"
#include "platform/private_folder.h"

namespace orvel {
namespace {

using Record = AccountSessionCleanupStagingRecord;
namespace fs = std::filesystem;

constexpr std::string_view kCoordinationUnavailable = "account_session_cleanup_staging_coordination_unavailable";
constexpr std::string_view kIdentityInvalid = "account_session_cleanup_staging_identity_invalid";
constexpr std::string_view kCandidateLockFailed = "account_sign_in_candidate_lock_failed";


// A relative or empty base would put the file relative to the working folder, so two
// processes could use different files and lose their mutual exclusion.
std::optional<fs::path> usable_base(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// Creates every missing folder of `path` with mode 0700.
Status create_folders(const fs::path& path) {
    fs::path current;
    // The path grows part by part: for "/a/b" the calls are for "/", "/a" and "/a/b". An existing
    // folder, perhaps just made by another process, is accepted and keeps its mode.
    for (const auto& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return fail(kCoordinationUnavailable);
    }
    std::error_code error;
    // A plain file at the path also gives EEXIST above, so the end result is checked to be a
    // folder.
    if (!fs::is_directory(path, error)) return fail(kCoordinationUnavailable);
    return {};
}

Result<fs::path> staging_base() {
    // The first usable variable wins, and every process must reach the same answer to share one
    // file. These two are used as they are, while HOME gets ".local/state" added: "/home/sam"
    // becomes "/home/sam/.local/state".
    for (const char* name : {"LOCALAPPDATA", "XDG_STATE_HOME"})
        if (auto base = usable_base(name)) return *base;
    if (auto home = usable_base("HOME")) return *home / ".local" / "state";
    // The shared temporary folder: only inside a private folder of this user.
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error || !temporary.is_absolute()) temporary = "/tmp";
    fs::path private_folder = temporary / ("orvel-os-" + std::to_string(::geteuid()));
    // A folder of this user only: another user could read, swap or lock the file.
    if (!platform::ensure_private_folder(private_folder)) return fail(kCoordinationUnavailable);
    return private_folder;
}

std::string slot_user(std::uint32_t slot) { return "slot:" + std::to_string(slot); }

Result<std::shared_ptr<platform::CredentialStore>> cleanup_staging_slot_entry(std::uint32_t slot) {
    if (slot >= ACCOUNT_SESSION_CLEANUP_STAGING_SLOTS) return fail("account_session_cleanup_staging_slot_invalid");
    auto store = platform::credential_store();
    if (!store || !store->open()) return fail(kStorageFailed);
    return store;
}

// Recomputes the reference from the session and compares, so a record cannot pair one session with
// the reference of another. Tokens that are empty or only whitespace are refused first.
Status check_bound_session(const std::string& cleanup_ref, const AccountSessionSecret& session) {
    TRY(validate_account_session_cleanup_ref(session.account_id, cleanup_ref));
    if (trim_unicode_whitespace(session.access_token).empty() ||
        trim_unicode_whitespace(session.refresh_token).empty())
        return fail(kIdentityInvalid);
    if (TRY(derive_account_session_cleanup_ref(session.account_id, session.access_token)) != cleanup_ref)
        return fail(kIdentityInvalid);
    return {};
}

// The DELETE has to come first: cleanup_ref is UNIQUE, and the upsert resolves only conflicts on
// slot. Moving a reference from slot 5 to slot 2 without it would fail on the row still at 5.
Status write_slot_row(db::Connection& staging, std::uint32_t slot, const std::string& cleanup_ref,
                      std::string_view kind) {
    if (!staging.run("DELETE FROM account_session_cleanup_staging_slots WHERE cleanup_ref = ?1 AND slot != ?2",
                     cleanup_ref, slot) ||
        !staging.run("INSERT INTO account_session_cleanup_staging_slots (slot, cleanup_ref, record_kind, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (slot) DO UPDATE SET cleanup_ref = excluded.cleanup_ref, "
                     "record_kind = excluded.record_kind, updated_at = excluded.updated_at",
                     slot, cleanup_ref, kind, now_rfc3339_utc()))
        return fail(kReservationFailed);
    return {};
}

}  // namespace

// Orders threads of this process only; other processes are held off by the immediate transaction
// on the staging file.
PoisonableMutex& account_session_cleanup_staging_lock() {
    static PoisonableMutex lock("account session cleanup staging");
    return lock;
}

// Held in memory only, so the set starts empty in each new process even when candidate records are
// still staged.
Poisonable<std::set<std::string>>& sign_in_candidate_cleanup_refs() {
    static Poisonable<std::set<std::string>> refs("sign-in candidate cleanup refs");
    return refs;
}

Result<fs::path> cleanup_staging_database_path() {
    return TRY(staging_base()) / "ORVEL OS" / "coordination" / kCleanupStagingFileName;
}

Result<db::Connection> open_cleanup_staging_database() {
    const fs::path path = TRY(cleanup_staging_database_path());
    TRY(create_folders(path.parent_path()));
    // NOMUTEX means that one connection must not be used by two threads at once; the functions
    // here each open their own. NOFOLLOW makes the open fail on a symbolic link.
    constexpr int kFlags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    auto connection = db::Connection::open(path, kFlags);
    if (!connection) return fail(kCoordinationUnavailable);
    // The busy time-out comes first, so even switching the journal waits for another
    // process instead of failing at once.
    if (!connection->set_busy_timeout(5000)) return fail(kCoordinationUnavailable);
    // Two processes creating the file at once can meet a lock that SQLite reports at
    // once rather than wait on (it would deadlock); the set-up is idempotent, so it is
    // tried again for as long as the busy time-out would have waited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The limit of 32 slots is part of the table's CHECK. IF NOT EXISTS leaves an existing table
    // as it is, so changing the limit or the list of kinds here does not reach files already
    // created.
    for (;;) {
        if (connection->execute(R"(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS account_session_cleanup_staging_slots (
    slot INTEGER PRIMARY KEY CHECK (typeof(slot) = 'integer' AND slot >= 0 AND slot < 32),
    cleanup_ref TEXT NOT NULL UNIQUE,
    record_kind TEXT NOT NULL CHECK (record_kind IN ('sign_in_candidate', 'bound_full', 'bound_token', 'unbound')),
    updated_at TEXT NOT NULL
);
)"))
            break;
        // The low byte is the primary code, so extended codes match too: SQLITE_BUSY_SNAPSHOT is
        // 517, and 517 & 0xff is 5, SQLITE_BUSY.
        const int primary = sqlite3_errcode(connection->handle()) & 0xff;
        // Errors other than a lock end the loop at once. The deadline is looked at only after an
        // attempt, which may itself wait for the busy time-out, so the whole can take longer than
        // five seconds.
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
            return fail(kCoordinationUnavailable);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return connection;
}

Status validate_cleanup_staging_record(const Record& record) {
    return std::visit(
        [](const auto& r) -> Status {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Record::SignInCandidate>) {
                TRY(check_bound_session(r.cleanup_ref, r.session));
                if (r.predecessor) {
                    TRY(validate_account_session_cleanup_ref(r.predecessor->account_id, r.predecessor->cleanup_ref));
                    // A candidate must not name itself as the session it follows.
                    if (r.predecessor->account_id == r.session.account_id && r.predecessor->cleanup_ref == r.cleanup_ref)
                        return fail("account_session_cleanup_staging_predecessor_invalid");
                }
            } else if constexpr (std::is_same_v<R, Record::BoundFull>) {
                TRY(validate_account_session_cleanup_ref(r.session.account_id, r.cleanup_ref));
                TRY(validate_account_session_cleanup_reason(r.reason));
                TRY(check_bound_session(r.cleanup_ref, r.session));
                if (r.delegated_from) {
                    // An unbound reference has no owner, so the account id of the delegation is
                    // not looked at in this case.
                    if (r.delegated_from->kind == AccountSessionCleanupDelegation::Kind::unbound)
                        TRY(validate_unbound_cleanup_ref(r.delegated_from->cleanup_ref));
                    else
                        TRY(validate_account_session_cleanup_ref(r.delegated_from->account_id,
                                                                 r.delegated_from->cleanup_ref));
                }
            } else if constexpr (std::is_same_v<R, Record::BoundToken>) {
                // There is no session here to pass to check_bound_session, so the reference is
                // compared with one derived from the bare token.
                TRY(validate_account_session_cleanup_ref(r.account_id, r.cleanup_ref));
                TRY(validate_account_session_cleanup_reason(r.reason));
                if (TRY(derive_account_session_cleanup_ref(r.account_id, r.access_token)) != r.cleanup_ref)
                    return fail(kIdentityInvalid);
            } else {
                // Any alternative not named above lands here, so a new record kind needs its own
                // branch.
                TRY(validate_unbound_cleanup_ref(r.cleanup_ref));
                if (TRY(derive_unbound_cleanup_ref(r.secret.access_token)) != r.cleanup_ref)
                    return fail(kIdentityInvalid);
            }
            return {};
        },
        record.value);
}

// Three results are kept apart: an error for a slot that cannot be read or holds an invalid
// record, an empty optional for a free slot, and the record itself. Staging relies on this to
// avoid taking an unreadable slot for a free one.
Result<std::optional<Record>> read_cleanup_staging_slot(std::uint32_t slot) {
    auto store = TRY(cleanup_staging_slot_entry(slot));
    auto text = store->load_if_present(kCleanupStagingService, slot_user(slot));
    if (!text) return fail(kStorageFailed);
    if (!*text) return std::optional<Record>();
    auto record = AccountSessionCleanupStagingRecord_deserialize(**text);
    if (!record) return fail("account_session_cleanup_staging_payload_invalid");
    TRY(validate_cleanup_staging_record(*record));
    return std::optional<Record>(std::move(*record));
}

Result<std::uint32_t> stage_account_session_cleanup_record(const Record& record, bool register_sign_in_candidate) {
    TRY(validate_cleanup_staging_record(record));
    auto guard = account_session_cleanup_staging_lock().lock();
    if (!guard) return fail(kStagingLockFailed);
    auto staging = TRY(open_cleanup_staging_database());
    // Immediate takes the write lock before the scan; with a lock taken later, two processes could
    // both see the same slot empty and choose it.
    auto transaction = db::Transaction::immediate(staging);
    if (!transaction) return fail(kReservationFailed);

    std::optional<std::uint32_t> same_reference;
    std::optional<std::uint32_t> first_empty;
    // The scan does not stop at the first match, since it also brings the rows into line with the
    // payloads. With slot 0 taken by another reference, 1 unreadable, 2 empty and 3 holding this
    // reference, the target is 3; without that match it is 2.
    for (std::uint32_t slot = 0; slot < ACCOUNT_SESSION_CLEANUP_STAGING_SLOTS; ++slot) {
        auto read = read_cleanup_staging_slot(slot);
        if (!read) continue;  // unreadable: neither free nor reusable, never overwritten
        if (!*read) {
            // A row without a payload is left over, and its reference would block the UNIQUE
            // column.
            if (!staging.run("DELETE FROM account_session_cleanup_staging_slots WHERE slot = ?1", slot))
                return fail(kReservationFailed);
            if (!first_empty) first_empty = slot;
            continue;
        }
        TRY(write_slot_row(staging, slot, (*read)->cleanup_ref(), (*read)->kind()));
        if (!same_reference && (*read)->cleanup_ref() == record.cleanup_ref()) same_reference = slot;
    }
    const std::optional<std::uint32_t> target = same_reference ? same_reference : first_empty;
    if (!target) return fail("account_session_cleanup_staging_capacity_exhausted");
    // Also settles a reference found in two slots. If 2 and 5 both hold it, the scan leaves its
    // row at 5, and this call moves it back to 2, the first match.
    TRY(write_slot_row(staging, *target, record.cleanup_ref(), record.kind()));

    // The credential store is not part of the SQLite transaction. The payload is written before
    // the commit, so if the commit fails, the next scan finds the payload and writes its row
    // again.
    auto store = TRY(cleanup_staging_slot_entry(*target));
    if (!store->store(kCleanupStagingService, slot_user(*target), AccountSessionCleanupStagingRecord_write_json(record)))
        return fail(kStorageFailed);
    if (!transaction->commit()) return fail(kReservationFailed);

    // The staging lock is still held here, so the order is staging lock first, then candidate set.
    // Code that takes both the other way round could deadlock.
    if (register_sign_in_candidate) {
        auto candidates = sign_in_candidate_cleanup_refs().lock();
        if (!candidates) return fail(kCandidateLockFailed);
        (*candidates)->insert(record.cleanup_ref());
    }
    return *target;
}

// Takes the database transaction but not the process-wide lock. False means that the slot is empty
// or now holds a different record, and nothing was deleted.
Result<bool> release_cleanup_staging_slot(std::uint32_t slot, const Record& expected) {
    auto staging = TRY(open_cleanup_staging_database());
    auto transaction = db::Transaction::immediate(staging);
    if (!transaction) return fail(kReservationFailed);
    auto held = TRY(read_cleanup_staging_slot(slot));
    // The slot may have been released and filled again since the caller staged its record, so the
    // whole record is compared, not just the slot number.
    if (!held || !(*held == expected)) {
        if (!transaction->commit()) return fail(kReservationFailed);
        return false;
    }
    // The payload goes before the row: if the row deletion fails, the slot is already
    // empty and the next staging call removes the stale row.
    auto store = TRY(cleanup_staging_slot_entry(slot));
    // An entry that is already missing counts as removed, and the row is still deleted.
    if (auto removed = store->remove(kCleanupStagingService, slot_user(slot)); !removed && !removed.error().is_missing())
        return fail("account_session_cleanup_staging_delete_failed");
    if (!staging.run("DELETE FROM account_session_cleanup_staging_slots WHERE slot = ?1", slot))
        return fail(kReservationFailed);
    if (!transaction->commit()) return fail(kReservationFailed);
    return true;
}

// For callers that do not hold the staging lock: this form takes it for the length of the release.
Result<bool> release_cleanup_staging_slot_locked(std::uint32_t slot, const Record& expected) {
    auto guard = account_session_cleanup_staging_lock().lock();
    if (!guard) return fail(kStagingLockFailed);
    return release_cleanup_staging_slot(slot, expected);
}

// Forgetting a reference that is not in the set succeeds as well. The staged record, if there is
// one, is not touched.
Status forget_sign_in_candidate(std::string_view cleanup_ref) {
    auto candidates = sign_in_candidate_cleanup_refs().lock();
    if (!candidates) return fail(kCandidateLockFailed);
    (*candidates)->erase(std::string(cleanup_ref));
    return {};
}

}  // namespace orvel
