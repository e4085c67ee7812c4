#include "memory/memory_command_state.h"

#include <fmt/format.h>

#include "platform/private_folder.h"
#include "memory/node/memory_record_search.h"
#include "memory/session/memory_search_rebuild.h"
#include "memory/store/memory_record_store.h"

namespace orvel {

namespace {

MemoryPrincipal memory_state_principal(std::string principal_id, const MemoryCommandState& state, bool is_agent) {
    return MemoryPrincipal{std::move(principal_id), state.device_id, state.runtime_id,
                           std::string(canonical_memory_agent_id), is_agent};
}

Result<std::shared_ptr<const MemoryFieldCipher>> open_account_field_cipher(std::string_view account_ref) {
    auto cipher = TRY(open_memory_field_cipher(account_ref));
    return std::make_shared<const MemoryFieldCipher>(std::move(cipher));
}

Result<std::unique_lock<std::mutex>> lock_memory_command_state(MemoryCommandState& state) {
    std::unique_lock lock(state.mutex);
    if (state.is_poisoned.load(std::memory_order_acquire)) return fail(std::string(memory_state_poisoned_text));
    return lock;
}

// The authorized active session and its revision, for a hold without the memory
// command state lock: the maintaining gate keeps the transition lock shared, so
// the session stays the active one; a read lets it go and checks the revision.
struct AuthorizedSession {
    std::shared_ptr<ActiveMemorySession> session;
    std::uint64_t revision = 0;
};

Result<AuthorizedSession> authorized_session(MemoryCommandState& state) {
    auto lock = TRY(lock_memory_command_state(state));
    if (!state.session) return fail(std::string(memory_no_session_text));
    if (state.authorize) TRY(state.authorize(state.session->account_ref));
    return AuthorizedSession{state.session, state.session_revision};
}

}  // namespace

std::string memory_account_ref(std::int64_t account_id) { return fmt::format("account.{}", account_id); }

std::filesystem::path memory_account_database_path(const MemoryCommandState& state, std::int64_t account_id) {
    return state.memory_folder / "accounts" / memory_account_ref(account_id) / "orvel.db";
}

Result<std::shared_ptr<MemoryCommandState>> create_memory_command_state(
    std::filesystem::path memory_folder, std::filesystem::path database_path, std::string device_id,
    std::string runtime_id, AuthorityTransitionLocker lock_authority_transition, MemoryAuthorizationCallback authorize,
    MemoryFieldCipherOpener open_field_cipher) {
    auto state = std::make_shared<MemoryCommandState>();
    state->device_id = std::move(device_id);
    state->runtime_id = std::move(runtime_id);
    // The probe only proves that the installation's ids are acceptable.
    TRY(validate_memory_principal_ids(memory_state_principal(state->principal_id, *state, false)));
    TRY(platform::ensure_private_folder(memory_folder));
    state->memory_folder = std::move(memory_folder);
    state->database_path = std::move(database_path);
    state->lock_authority_transition = std::move(lock_authority_transition);
    state->authorize = std::move(authorize);
    state->open_field_cipher =
        open_field_cipher ? std::move(open_field_cipher) : MemoryFieldCipherOpener(open_account_field_cipher);
    return state;
}

Status switch_memory_account_session(MemoryCommandState& state, std::int64_t account_id) {
    if (account_id < 1) return fail("memory account authority requires a positive Vaskerune account id");
    const auto account_ref = memory_account_ref(account_id);
    const auto store_path = memory_account_database_path(state, account_id);
    TRY(platform::ensure_private_folder(store_path.parent_path()));

    auto session = std::make_unique<ActiveMemorySession>();
    session->account_ref = account_ref;
    session->owner = memory_state_principal(account_ref, state, false);
    session->field_cipher = TRY(state.open_field_cipher(account_ref));
    session->store_path = store_path;
    session->store = TRY(open_memory_database(session->store_path));
    TRY(validate_memory_principal_ids(session->owner));
    session->agent = memory_state_principal(std::string(memory_agent_principal_id), state, true);
    TRY(validate_memory_principal_ids(session->agent));
    // An upgrade may have queued every record for its search rows; a failed look only leaves them to a search.
    const bool is_search_behind = memory_record_search_is_behind(session->store).value_or(false);
    // What the upgrade wrote waits in the write-ahead log, and the first commit past
    // its limit would copy all of it into the store holding the write lock: the
    // rebuild's first batch, and the first save behind it. Copied here, before the
    // session takes commands; a passive checkpoint waits for no one.
    if (is_search_behind) (void)session->store.execute("PRAGMA wal_checkpoint(PASSIVE)");

    // Nothing changed before this point, so a failed switch keeps the previous session.
    auto lock = TRY(lock_memory_command_state(state));
    auto previous = std::exchange(state.session, std::move(session));
    state.active_account_id = account_id;
    ++state.session_revision;
    previous.reset();
    lock.unlock();
    if (is_search_behind) (void)start_memory_search_rebuild(state);
    return {};
}

Status reset_memory_command_state(MemoryCommandState& state) {
    auto lock = TRY(lock_memory_command_state(state));
    state.session.reset();
    state.active_account_id.reset();
    ++state.session_revision;
    return {};
}

MemorySessionHold::~MemorySessionHold() = default;

void MemorySessionHold::abandon_after_failure() {
    if (memory_.owns_lock()) {
        state_->is_poisoned.store(true, std::memory_order_release);
        memory_.unlock();
    }
    // A read's connection changed nothing: its transaction is rolled back and the
    // connection goes back to the pool as any other would.
    snapshot_.reset();
    reader_ = db::PooledConnection();
    session_ = nullptr;
    read_session_.reset();
    shared_.reset();
    transition_.reset();
}

Result<MemorySessionHold> enter_active_memory_session(MemoryCommandState& state) {
    MemorySessionHold hold(state);
    if (state.lock_authority_transition) hold.transition_.emplace(TRY(state.lock_authority_transition()));
    hold.memory_ = TRY(lock_memory_command_state(state));
    if (!state.session) return fail(std::string(memory_no_session_text));
    if (state.authorize) TRY(state.authorize(state.session->account_ref));
    hold.session_ = state.session.get();
    return hold;
}

Result<MemorySessionHold> enter_captured_memory_account(MemoryCommandState& state, std::string_view account_ref) {
    MemorySessionHold hold(state);
    hold.memory_ = TRY(lock_memory_command_state(state));
    if (!state.session) return fail(std::string(memory_no_session_text));
    if (state.session->account_ref != account_ref) return fail(std::string(memory_captured_account_mismatch_text));
    if (state.authorize) TRY(state.authorize(account_ref));
    hold.session_ = state.session.get();
    return hold;
}

Result<MemorySessionHold> enter_active_memory_session_reading(MemoryCommandState& state) {
    MemorySessionHold hold(state);
    if (state.lock_authority_for_reading) hold.shared_.emplace(TRY(state.lock_authority_for_reading()));
    else if (state.lock_authority_transition) hold.transition_.emplace(TRY(state.lock_authority_transition()));
    auto authorized = TRY(authorized_session(state));
    hold.read_session_ = std::move(authorized.session);
    hold.session_ = hold.read_session_.get();
    hold.session_revision_ = authorized.revision;
    const auto path = hold.session_->store_path;
    hold.reader_ = TRY(db::take_pooled_connection("memory-reader", path, [&]() -> Result<db::Connection> {
        // The session's own open made the file, its schema and its WAL mode.
        auto connection = TRY(db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
        TRY(connection.set_busy_timeout(5000));
        TRY(connection.execute("PRAGMA query_only = ON;"));
        return connection;
    }));
    hold.snapshot_.emplace(TRY(db::Transaction::deferred(hold.reader_)));
    // The file is this session's account's alone, whichever account is active by
    // the time the read's first select takes its snapshot; the answer is checked
    // against the session's revision once the read is done.
    hold.shared_.reset();
    hold.transition_.reset();
    return hold;
}

Result<bool> is_memory_session_unchanged(MemoryCommandState& state, std::uint64_t revision) {
    std::optional<PoisonableMutex::SharedGuard> shared;
    std::optional<PoisonableMutex::Guard> transition;
    if (state.lock_authority_for_reading) shared.emplace(TRY(state.lock_authority_for_reading()));
    else if (state.lock_authority_transition) transition.emplace(TRY(state.lock_authority_transition()));
    auto lock = TRY(lock_memory_command_state(state));
    return state.session && state.session_revision == revision;
}

Result<MemorySessionHold> enter_active_memory_session_maintaining(MemoryCommandState& state) {
    MemorySessionHold hold(state);
    if (state.lock_authority_for_reading) hold.shared_.emplace(TRY(state.lock_authority_for_reading()));
    else if (state.lock_authority_transition) hold.transition_.emplace(TRY(state.lock_authority_transition()));
    const auto authorized = TRY(authorized_session(state));
    hold.session_ = authorized.session.get();
    hold.session_revision_ = authorized.revision;
    const auto path = hold.session_->store_path;
    hold.reader_ = TRY(db::take_pooled_connection("memory-maintainer", path, [&]() -> Result<db::Connection> {
        auto connection = TRY(db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
        // As the session's own connection: what it deletes is overwritten too.
        TRY(connection.set_busy_timeout(5000));
        TRY(connection.execute("PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON;"));
        return connection;
    }));
    return hold;
}

}  // namespace orvel
