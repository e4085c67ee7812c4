#pragma once
// The shared state of the memory commands: the active memory session (the
// signed-in account's open memory store, its principals and field cipher) and
// the gates every memory operation passes: the command gate, taken under the
// account authority transition lock, the reading gate, which holds the same lock
// shared only while it begins its read, and the captured-account gate of work
// that learned its account earlier and runs apart from a command; and the
// maintaining gate of the background work that keeps the store's derived rows
// up to date.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/connection_pool.h"
#include "core/database.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "memory/cipher/memory_field_cipher.h"
#include "memory/store/memory_principals.h"

namespace orvel {

using MemoryAuthorizationCallback = std::function<Status(std::string_view account_ref)>;
// Takes the process-wide account-authority transition lock.
using AuthorityTransitionLocker = std::function<Result<PoisonableMutex::Guard>()>;
// Takes the same lock shared, for operations that only read.
using AuthorityReadingLocker = std::function<Result<PoisonableMutex::SharedGuard>()>;
// Opens the field cipher of one account ("account.<id>").
using MemoryFieldCipherOpener =
    std::function<Result<std::shared_ptr<const MemoryFieldCipher>>(std::string_view account_ref)>;

inline constexpr std::string_view memory_no_session_text =
    "memory authorization denied: no active authenticated Vaskerune account";
inline constexpr std::string_view memory_captured_account_mismatch_text =
    "memory authorization denied: captured account does not match the active memory session";
inline constexpr std::string_view memory_state_poisoned_text = "memory command state lock is poisoned";
inline constexpr std::string_view memory_agent_principal_id = "agent.quarn";

// The open memory of one account. Dropping it closes the store.
struct ActiveMemorySession {
    std::string account_ref;
    MemoryPrincipal owner;
    MemoryPrincipal agent;
    db::Connection store;
    std::shared_ptr<const MemoryFieldCipher> field_cipher;
    // The store's file, which readers open connections of their own to.
    std::filesystem::path store_path;
};

// The background catch-up of the search rows (memory/session/memory_search_rebuild.h).
struct MemorySearchRebuildState {
    std::mutex mutex;  // guards the flags, never held across a batch
    std::condition_variable ended;
    bool is_running = false;
    bool is_rerun_asked = false;
    bool is_stopping = false;
    // Called between two batches with nothing held, with the number done; for tests.
    std::function<void(std::uint64_t batches_done)> between_batches;
    // One batch at a time, whoever runs it.
    std::mutex batch_mutex;
};

struct MemoryCommandState : std::enable_shared_from_this<MemoryCommandState> {
    std::filesystem::path memory_folder;
    std::filesystem::path database_path;
    std::string device_id;
    std::string runtime_id;
    // The principal until an account session is switched in.
    std::string principal_id = "account.bootstrap";
    std::string agent_id = "quarn";
    AuthorityTransitionLocker lock_authority_transition;
    // Without it the reading gate takes the transition lock alone, as the command gate does.
    AuthorityReadingLocker lock_authority_for_reading;
    MemoryAuthorizationCallback authorize;
    MemoryFieldCipherOpener open_field_cipher;

    // The memory command state lock: guards the session slot. Taken after the
    // transition lock, never before it.
    std::mutex mutex;
    // Set when an operation failed abnormally while holding the lock.
    std::atomic<bool> is_poisoned{false};
    // The id of the session's account; set and cleared with the session.
    std::optional<std::int64_t> active_account_id;
    // Shared with the reads still running on it, which hold no lock that keeps it active.
    std::shared_ptr<ActiveMemorySession> session;
    // Moves on with every switch and reset, so a read that let the transition lock
    // go can tell whether the session it read is still the active one.
    std::uint64_t session_revision = 0;
    // Stream positions this process signed, with the content signed at each, so a
    // caller cannot mint two different envelopes for one position.
    std::map<std::pair<std::string, std::int64_t>, std::string> signed_stream_positions;
    MemorySearchRebuildState search_rebuild;
};

// The state with no session. The device and runtime ids must be continuity
// identifiers; the memory folder is created. Without an opener the accounts'
// field ciphers come from the OS credential store.
Result<std::shared_ptr<MemoryCommandState>> create_memory_command_state(
    std::filesystem::path memory_folder, std::filesystem::path database_path, std::string device_id,
    std::string runtime_id, AuthorityTransitionLocker lock_authority_transition, MemoryAuthorizationCallback authorize,
    MemoryFieldCipherOpener open_field_cipher = {});

// "account.<id>"
std::string memory_account_ref(std::int64_t account_id);
// <memory folder>/accounts/account.<id>/orvel.db: the store a session of that account opens.
std::filesystem::path memory_account_database_path(const MemoryCommandState& state, std::int64_t account_id);

// Opens that account's memory and makes it the active session; the previous
// session stays active when any step fails. Called with the transition lock held.
Status switch_memory_account_session(MemoryCommandState& state, std::int64_t account_id);

// Closes the active session, if any. Called with the transition lock held.
Status reset_memory_command_state(MemoryCommandState& state);

// Holds the locks of one gated operation, and for a read its connection and
// read transaction; released in reverse order. Every gate hands out this one
// hold, so a body that throws is handled alike whichever gate it came through.
class MemorySessionHold {
public:
    MemorySessionHold(MemorySessionHold&&) = default;
    ~MemorySessionHold();
    ActiveMemorySession& session() const { return *session_; }
    MemoryCommandState& state() const { return *state_; }
    // The session's revision when the hold was entered.
    std::uint64_t session_revision() const { return session_revision_; }
    // The reading or maintaining gate's own connection; not open for the other gates.
    db::Connection& connection() { return reader_; }
    // Gives up everything the hold has without poisoning the transition lock.
    // When the body held the memory command state lock, the session may be
    // half-changed: that lock is marked poisoned so later operations refuse it.
    void abandon_after_failure();

private:
    friend Result<MemorySessionHold> enter_active_memory_session(MemoryCommandState& state);
    friend Result<MemorySessionHold> enter_captured_memory_account(MemoryCommandState& state,
                                                                   std::string_view account_ref);
    friend Result<MemorySessionHold> enter_active_memory_session_reading(MemoryCommandState& state);
    friend Result<MemorySessionHold> enter_active_memory_session_maintaining(MemoryCommandState& state);
    explicit MemorySessionHold(MemoryCommandState& state) : state_(&state) {}
    MemoryCommandState* state_;
    std::optional<PoisonableMutex::Guard> transition_;
    std::optional<PoisonableMutex::SharedGuard> shared_;
    std::unique_lock<std::mutex> memory_;
    // The maintaining gate holds the transition lock shared but not the memory
    // command state lock: the session stays the active one because a switch needs
    // the transition lock alone. A read keeps its session in read_session_.
    ActiveMemorySession* session_ = nullptr;
    // A read's session, kept open while the read runs without the transition lock.
    std::shared_ptr<ActiveMemorySession> read_session_;
    std::uint64_t session_revision_ = 0;
    db::PooledConnection reader_;
    std::optional<db::Transaction> snapshot_;
};

// The command gate: transition lock, memory command state lock, a session, and
// the authorization of the session's account.
Result<MemorySessionHold> enter_active_memory_session(MemoryCommandState& state);
// The captured-account gate: only the memory command state lock; the session
// must belong to the captured account and that account must be authorized.
Result<MemorySessionHold> enter_captured_memory_account(MemoryCommandState& state, std::string_view account_ref);
// The reading gate: the transition lock shared while it finds the authorized
// session and begins a read transaction on a connection of the read's own; the
// lock is let go before the hold is handed out.
Result<MemorySessionHold> enter_active_memory_session_reading(MemoryCommandState& state);
// Whether the session at that revision is still the active one, asked under the
// transition lock shared.
Result<bool> is_memory_session_unchanged(MemoryCommandState& state, std::uint64_t revision);
// The maintaining gate: as the reading gate, but a writable connection of its
// own with no transaction begun, for work that brings rows derived from the
// store up to date in short transactions of its own. It holds neither the
// transition lock exclusively nor the memory command state lock, so commands
// wait for it only as long as it holds the lock shared.
Result<MemorySessionHold> enter_active_memory_session_maintaining(MemoryCommandState& state);

namespace detail {
// body(MemorySessionHold&). The one place a throwing body is handled.
template <class Body>
auto run_in_memory_hold(Result<MemorySessionHold> hold, Body&& body)
    -> std::invoke_result_t<Body&, MemorySessionHold&> {
    if (!hold) return std::unexpected(std::move(hold).error());
    try {
        return body(*hold);
    } catch (...) {
        // Released here, not while unwinding: a lock dropped during unwinding
        // counts as abandoned and would refuse every later sign-in and sign-out.
        hold->abandon_after_failure();
        throw;
    }
}
}  // namespace detail

// The reading gate. operation(db::Connection&, const ActiveMemorySession&) runs
// inside the read transaction the gate began, without the transition lock, so a
// save or a sign-in waits for no read; it must not write (the connection
// refuses writes). Each account has a store of its own, so the snapshot holds
// that account's rows alone; an answer is handed out only if the session is
// still the one it was read from, and otherwise the read runs again on the
// session that replaced it. A read transaction in WAL mode keeps its snapshot to
// its end and blocks no writer meanwhile.
template <class Operation>
auto with_active_memory_session_reading(MemoryCommandState& state, Operation&& operation)
    -> std::invoke_result_t<Operation&, db::Connection&, const ActiveMemorySession&> {
    for (;;) {
        std::optional<std::uint64_t> read_at;
        auto answer =
            detail::run_in_memory_hold(enter_active_memory_session_reading(state), [&](MemorySessionHold& hold) {
                read_at = hold.session_revision();
                return operation(hold.connection(), std::as_const(hold.session()));
            });
        if (!read_at) return answer;
        auto unchanged = is_memory_session_unchanged(state, *read_at);
        if (!unchanged) return std::unexpected(std::move(unchanged).error());
        if (*unchanged) return answer;
    }
}

// The maintaining gate. operation(db::Connection&, const ActiveMemorySession&);
// it writes only rows derived from others, each step in its own transaction.
template <class Operation>
auto with_active_memory_session_maintaining(MemoryCommandState& state, Operation&& operation)
    -> std::invoke_result_t<Operation&, db::Connection&, const ActiveMemorySession&> {
    return detail::run_in_memory_hold(enter_active_memory_session_maintaining(state), [&](MemorySessionHold& hold) {
        return operation(hold.connection(), std::as_const(hold.session()));
    });
}

// Runs the operation on the active session through the command gate; returns
// its value or error text unchanged.
template <class Operation>
auto with_active_memory_session(MemoryCommandState& state, Operation&& operation)
    -> std::invoke_result_t<Operation&, ActiveMemorySession&> {
    return detail::run_in_memory_hold(enter_active_memory_session(state),
                                      [&](MemorySessionHold& hold) { return operation(hold.session()); });
}

// Runs the operation for a captured account through the captured-account gate.
template <class Operation>
auto with_captured_memory_account(MemoryCommandState& state, std::string_view account_ref, Operation&& operation)
    -> std::invoke_result_t<Operation&, ActiveMemorySession&> {
    return detail::run_in_memory_hold(enter_captured_memory_account(state, account_ref),
                                      [&](MemorySessionHold& hold) { return operation(hold.session()); });
}

// Completes the pending legacy memory claim of that account, if there is one.
Status claim_legacy_memory_for_account(MemoryCommandState& state, std::string_view account_ref);

}  // namespace orvel
