/*
 * Stores the whole session store as one JSON file that is replaced in a single step. A save
 * encodes the store, writes and syncs a staged file beside the target, then renames it over the
 * target and syncs the folder. Start-up runs first: it creates the folders, settles a staged file
 * left behind, reads the state and saves it once. Account operations later upgrade an older schema
 * through the same save path. The staged name is fixed for a state file and no lock is taken here,
 * so saves of one file must not overlap.
 */
#include "pellion/pellion_state_file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/private_folder.h"
#include "core/sha256.h"
#include "pellion/pellion_file_bytes.h"
#include "pellion/pellion_records.h"
#include "workspace/atomic_file.h"

namespace orvel {

namespace {

std::atomic<PellionSaveFault> save_fault{nullptr};

std::string os_error_text(int code) { return std::system_category().message(code); }

std::optional<std::string> injected(PellionSaveStep step) {
    // The pointer is loaded once into a local, so a test clearing it from another thread cannot
    // make it null between the check and the call.
    if (const auto fault = save_fault.load()) return fault(step);
    return std::nullopt;
}

// Syncing a file covers its contents; the rename is a change to the folder, which needs its own
// fsync to survive a power loss. A bare file name has an empty parent path, hence the ".".
Status sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    const int result = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result != 0) return fail(os_error_text(error));
    return {};
}

Status write_staged(const std::filesystem::path& staged, std::string_view bytes) {
    if (auto fault = injected(PellionSaveStep::stage)) return fail("Pellion could not stage its state: " + *fault);
    // Truncation lets a leftover staged file be reused, and O_NOFOLLOW makes the open fail if a
    // link sits at that name instead of writing through it.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail("Pellion could not stage its state: " + os_error_text(errno));
    // From here `status` keeps the first failure and later steps are skipped, but the descriptor
    // is closed on every path. The write and sync faults are injected after the real step has
    // succeeded, so a test sees a failure with bytes already in the staged file.
    Status status = write_pellion_fd_bytes(fd, bytes);
    if (status) {
        if (auto fault = injected(PellionSaveStep::write)) status = fail(*fault);
    }
    if (status && ::fsync(fd) != 0) status = fail(os_error_text(errno));
    if (status) {
        if (auto fault = injected(PellionSaveStep::sync)) status = fail(*fault);
    }
    if (::close(fd) != 0 && status) status = fail(os_error_text(errno));
    if (!status) return fail("Pellion could not sync its staged state: " + status.error());
    return {};
}

bool exists_by_metadata(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Read straight into a string of the file's size, so a large state is not
// copied through a small buffer and grown step by step; a file that grows
// meanwhile is still read to its end.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    struct stat info {};
    std::string content;
    // The extra byte lets the end be seen without growing: a 1000-byte file gets 1001 bytes, the
    // first read can fill 1000 and the next returns 0. A size of zero or an unknown one starts at
    // 64 KiB.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) content.resize(static_cast<std::size_t>(info.st_size) + 1);
    else content.resize(1 << 16);
    std::size_t filled = 0;
    for (;;) {
        // A read into no space would return 0 and look like the end of the file, so the buffer has
        // to grow first.
        if (filled == content.size()) content.resize(content.size() * 2);
        const ssize_t count = ::read(fd, content.data() + filled, content.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    ::close(fd);
    content.resize(filled);
    return content;
}

Status create_folder(const std::filesystem::path& folder, std::string_view context) {
    if (auto made = platform::ensure_private_folder(folder); !made) return fail(std::string(context) + made.error());
    return {};
}

// The version is read once and the steps run from oldest to newest, so a store passes through
// those it has missed: version 1 takes them all, version 5 just the queue recount and the last
// one. Works in place, so the caller passes a copy it can throw away.
void migrate_pellion_store(PellionStore& store, std::string_view account_ref) {
    const auto version = store.schema_version;
    const std::string account(account_ref);
    if (version < 2) {
        // An owner recorded earlier wins over the account now loading, so sessions without an
        // owner go to the recorded one.
        if (!store.legacy_sessions_owner_account_ref) store.legacy_sessions_owner_account_ref = account;
        for (auto& [id, record] : store.sessions)
            if (record.owner_account_ref.empty()) record.owner_account_ref = *store.legacy_sessions_owner_account_ref;
    }
    // The store-wide model becomes this account's entry unless it already has one. A pending
    // store-wide switch is dropped, not carried over.
    if (version < 3) {
        if (!store.account_models.contains(account))
            store.account_models.emplace(account, AccountModelState{store.active_model_id, std::nullopt});
        store.pending_model_id.reset();
    }
    if (version < 4 || version < 6) {
        for (auto& [id, record] : store.sessions) record.session.queued_count = record.pending_turns.size();
    }
    if (version < 5) {
        if (!store.account_skills.contains(account)) store.account_skills.emplace(account, AccountSkillState{true});
    }
    if (version < 7) {
        for (auto& [id, record] : store.sessions) {
            record.session.model_policy = "fixed";
            record.session.pending_model_id.reset();
            record.session.work_order_count = count_active_pellion_work_orders(record.work_orders);
        }
    }
    store.schema_version = pellion_state_schema_version;
}

// Encodes once, leaves a file that already holds those bytes alone, else the staged save.
template <typename Holds>
Status save_encoded(const std::filesystem::path& state_file, const PellionStore& store, Holds&& holds) {
    // A newer version's members were dropped by this reader: writing the store back
    // would cut them from the file, so nothing is written, and the caller hears so.
    if (store.schema_version > pellion_state_schema_version)
        return fail(std::string(pellion_newer_version_error));
    std::string bytes;
    // An exception from the encoder becomes a failed status here, before any file has been
    // touched.
    try {
        bytes = encode_pellion_state(store);
    } catch (const std::exception& error) {
        return fail(std::string("Pellion could not serialize its state: ") + error.what());
    }
    // A store saved unchanged leaves its file alone: the same bytes are already on
    // disk, written and synced by an earlier save.
    if (holds(std::string_view(bytes))) return {};
    const auto staged = pellion_staged_state_path(state_file);
    // The rename runs after a complete, synced staged write; renaming earlier could put a partial
    // file in place of the good one.
    auto saved = write_staged(staged, bytes);
    if (saved) saved = replace_pellion_state_file_atomically(staged, state_file);
    // A staged file left by a failed save would be promoted by the next start.
    if (!saved) ::unlink(staged.c_str());
    return saved;
}

}  // namespace

void set_pellion_save_fault_for_testing(PellionSaveFault fault) { save_fault.store(fault); }

PellionStatePaths pellion_state_paths(const std::filesystem::path& workspace_root) {
    PellionStatePaths paths;
    paths.folder = workspace_root / "coding" / "pellion";
    paths.state_file = paths.folder / "state.json";
    paths.staged_file = pellion_staged_state_path(paths.state_file);
    paths.history_folder = paths.folder / "history";
    paths.runtime_folder = paths.folder / "runtime";
    // pellion_stream_journal_path spells this folder name out again, so the two must change
    // together or journals would be written outside the folder made at start-up.
    paths.stream_journal_folder = paths.runtime_folder / "stream-journal";
    return paths;
}

// The staged file shares the target's folder, which normally keeps both on one file system, as an
// atomic rename requires.
std::filesystem::path pellion_staged_state_path(const std::filesystem::path& state_file) {
    auto staged = state_file;
    staged.replace_extension(".json.staged");
    return staged;
}

std::filesystem::path pellion_stream_journal_path(const std::filesystem::path& runtime_folder,
                                                  std::string_view session_id) {
    // Existing journals are found again by recomputing this name, so changing the prefix or the
    // length would leave those on disk unreachable.
    const auto digest = sha256_hex("pellion-stream:" + std::string(session_id));
    return runtime_folder / "stream-journal" / (digest.substr(0, 24) + ".jsonl");
}

// Saves compare these bytes to detect an unchanged store, so member order and formatting matter: a
// change in either makes the next save rewrite the file.
std::string encode_pellion_state(const PellionStore& store) {
    std::string out;
    PellionStore_write_json(out, store);
    return out;
}

Status replace_pellion_state_file_atomically(const std::filesystem::path& source,
                                             const std::filesystem::path& target) {
    if (auto fault = injected(PellionSaveStep::replace))
        return fail("Pellion could not atomically replace its state: " + *fault);
    // Someone opening the target sees the old file or the new one whole, not a mixture. The source
    // must be synced beforehand, which write_staged does.
    if (::rename(source.c_str(), target.c_str()) != 0)
        return fail("Pellion could not atomically replace its state: " + os_error_text(errno));
    if (auto synced = sync_folder(target.parent_path()); !synced)
        return fail("Pellion could not atomically replace its state: " + synced.error());
    return {};
}

Status save_pellion_state(const std::filesystem::path& state_file, const PellionStore& store) {
    return save_encoded(state_file, store, [&](std::string_view bytes) { return file_holds_bytes(state_file, bytes); });
}

// `held` must be what the file contains now; a stale copy that happens to equal the new bytes
// would skip a write that is needed. With nullopt the file is written.
Status save_pellion_state_over(const std::filesystem::path& state_file, const PellionStore& store,
                               const std::optional<std::string>& held) {
    return save_encoded(state_file, store, [&](std::string_view bytes) { return held && *held == bytes; });
}

Result<PellionStateAtStartup> read_pellion_state_at_startup(const PellionStatePaths& paths) {
    TRY(create_folder(paths.history_folder, "Pellion could not create its state directory: "));
    TRY(create_folder(paths.runtime_folder, "Pellion could not create its runtime directory: "));
    TRY(create_folder(paths.stream_journal_folder, "Pellion could not create its stream journal: "));

    PellionStateAtStartup state;
    // Looked at before state.json because it comes from a later save that stopped before its
    // rename. Whether it parses decides: a good one is promoted, a truncated one is not.
    if (exists_by_metadata(paths.staged_file)) {
        auto text = read_whole_file(paths.staged_file);
        // Being unable to read it does not prove it bad, so start-up stops and leaves the file
        // where it is.
        if (!text) return fail("Pellion could not read staged state: " + text.error());
        if (auto staged = PellionStore_deserialize(*text)) {
            TRY(replace_pellion_state_file_atomically(paths.staged_file, paths.state_file));
            // state.json now holds these very bytes: they are not read a second time.
            state.store = std::move(*staged);
            state.held = std::move(*text);
            return state;
        }
        if (exists_by_metadata(paths.state_file)) {
            // Start-up goes on to read the committed file below. ENOENT is accepted because the
            // staged file is then already gone, which is the aim.
            if (::unlink(paths.staged_file.c_str()) != 0 && errno != ENOENT)
                return fail("Pellion could not discard invalid staged state: " + os_error_text(errno));
        } else {
            // Starting with an empty store here would hide the loss, so start-up fails and the
            // invalid file stays on disk.
            return fail("Pellion staged state is invalid and no committed state is recoverable.");
        }
    }

    if (exists_by_metadata(paths.state_file)) {
        auto text = read_whole_file(paths.state_file);
        if (!text) return fail("Pellion could not read its state: " + text.error());
        auto parsed = PellionStore_deserialize(*text);
        // A damaged file is reported and not replaced by an empty store, which the save after this
        // reading would write over it.
        if (!parsed) return fail("Pellion state is invalid: " + parsed.error());
        state.store = std::move(*parsed);
        state.held = std::move(*text);
    }
    return state;
}

Result<PellionStore> open_pellion_state_at_startup(const PellionStatePaths& paths) {
    auto state = TRY(read_pellion_state_at_startup(paths));
    // A newer version's file stays as that version wrote it.
    if (state.store.schema_version > pellion_state_schema_version) return std::move(state.store);
    // Creates state.json on a first start and rewrites one whose encoding has changed; if the
    // bytes match, the disk is left alone. No migration happens here, as that needs an account.
    TRY(save_pellion_state_over(paths.state_file, state.store, state.held));
    return std::move(state.store);
}

Status load_pellion_state(const std::filesystem::path& state_file, PellionStore& store, std::string_view account_ref) {
    if (store.schema_version > pellion_state_schema_version)
        return fail(std::string(pellion_newer_version_error));
    if (store.schema_version < pellion_state_schema_version) {
        // The upgrade is made and saved on a copy, so after a failed save the caller's store keeps
        // its old version and the next call tries again.
        auto upgraded = store;
        migrate_pellion_store(upgraded, account_ref);
        TRY(save_pellion_state(state_file, upgraded));
        store = std::move(upgraded);
    }
    // Checked on each call, not just after an upgrade: a store at version 2 or later skips the
    // step that fills in owners, so an empty one would first show up here.
    for (const auto& [id, record] : store.sessions)
        if (record.owner_account_ref.empty()) return fail("Pellion state contains an unowned session after migration.");
    for (auto& [id, record] : store.sessions) refresh_pellion_session_counters(record);
    return {};
}

}  // namespace orvel
