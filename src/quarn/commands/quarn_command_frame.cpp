#include "quarn/commands/quarn_command_frame.h"

#include <thread>

#include "account/memory_authorization.h"
#include "workspace/workspace_db.h"

namespace orvel::quarn {

namespace {

Result<db::PooledConnection> open_quarn_authority_database(const QuarnRuntimeContext& context) {
    auto connection = take_workspace_db(context.workspace_root);
    // The cause may name internals of the database layer; callers need only the fact.
    if (!connection) return fail("Unable to open Quarn authority database");
    return std::move(*connection);
}

}  // namespace

Result<std::unique_ptr<QuarnAuthorityFrame>> enter_quarn_authority_frame(const QuarnRuntimeContext& context,
                                                                         const AccountAuthority* captured) {
    auto guard = TRY(lock_account_authority_transition());
    auto authority_db = TRY(open_quarn_authority_database(context));
    AccountAuthority authority;
    if (captured) {
        authority = TRY(require_account_authority(authority_db));
    } else {
        auto current = TRY(read_current_account_authority(authority_db));
        if (!current) return fail(std::string(kAccountAuthoritySignInRequired));
        authority = std::move(*current);
    }
    auto frame = std::unique_ptr<QuarnAuthorityFrame>(
        new QuarnAuthorityFrame{std::move(guard), std::move(authority_db), std::move(authority), std::nullopt});
    if (context.require_session) TRY(require_memory_authorization(frame->authority.active_account_ref));
    auto store = TRY(open_quarn_store(*context.store, frame->authority));
    // A later phase never writes for an account other than the one its command started under.
    if (captured && store.owner_account_ref != captured->active_account_ref) return frame;
    frame->store.emplace(std::move(store));
    return frame;
}

Result<std::unique_ptr<QuarnReadingFrame>> enter_quarn_reading_frame(const QuarnRuntimeContext& context) {
    std::unique_ptr<QuarnReadingFrame> frame;
    {
        auto guard = TRY(lock_account_authority_for_reading());
        auto authority_db = TRY(open_quarn_authority_database(context));
        auto current = TRY(read_current_account_authority(authority_db));
        if (!current) return fail(std::string(kAccountAuthoritySignInRequired));
        frame = std::unique_ptr<QuarnReadingFrame>(
            new QuarnReadingFrame{std::move(authority_db), std::move(*current), std::nullopt});
    }
    // From here on a sign-out or switch may land at any moment: whatever the
    // session proof, the store or the proof of its rows finds, the re-check
    // under the lock speaks first, so an account taken from under the read is
    // refused as the change it is, never as a missing session or a damaged row.
    auto opened = [&]() -> Result<bool> {
        if (context.require_session) TRY(require_memory_authorization(frame->authority.active_account_ref));
        frame->store.emplace(TRY(connect_quarn_store(*context.store, context.store->field_cipher, frame->authority)));
        if (!TRY(is_quarn_store_settled(*context.store, *frame->store))) return false;
        // The proof gives way to every write between its short ranges of rows:
        // a pass through the lock waits out a holder and those already waiting,
        // and the processor goes to whoever waits for it (a write on its way to
        // the lock), so a write shares it with at most one range, never with
        // the whole proof. A poisoned lock is the re-check's to report.
        TRY(prove_quarn_store_rows(*context.store, *frame->store, [] {
            (void)lock_account_authority_for_reading();
            std::this_thread::yield();
        }));
        return true;
    }();
    if (opened && *opened) return frame;
    TRY(leave_quarn_reading_frame(*frame));
    if (!opened) return fail(opened.error());
    return std::unique_ptr<QuarnReadingFrame>();
}

Status leave_quarn_reading_frame(QuarnReadingFrame& frame) {
    frame.store.reset();
    auto guard = TRY(lock_account_authority_for_reading());
    return require_unchanged_account_authority(frame.authority_db, frame.authority);
}

Status leave_quarn_authority_frame(QuarnAuthorityFrame& frame) {
    frame.store.reset();
    return require_unchanged_account_authority(frame.authority_db, frame.authority);
}

Status confirm_quarn_authority_unchanged(const QuarnRuntimeContext& context, const AccountAuthority& captured) {
    auto guard = TRY(lock_account_authority_for_reading());
    auto authority_db = TRY(open_quarn_authority_database(context));
    return require_unchanged_account_authority(authority_db, captured);
}

Status confirm_quarn_authority_unchanged(WorkspaceDatabase& connection, const AccountAuthority& captured) {
    auto guard = TRY(lock_account_authority_for_reading());
    return require_unchanged_account_authority(connection, captured);
}

Status confirm_quarn_authority_unchanged(WorkspaceDatabase& connection, AccountAuthorityWatch& watch) {
    auto guard = TRY(lock_account_authority_for_reading());
    return watch.require_unchanged(connection);
}

Result<QuarnStore> open_quarn_store_for_session(const QuarnRuntimeContext& context, const AccountAuthority& authority) {
    if (context.require_session) TRY(require_memory_authorization(authority.active_account_ref));
    return open_quarn_store(*context.store, authority);
}

}  // namespace orvel::quarn
