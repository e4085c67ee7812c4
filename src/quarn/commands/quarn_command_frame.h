#pragma once
// The one way Quarn data is reached: for the account signed in right now and
// proved by its maker session, with the authority proved unchanged under the
// account-authority transition lock before the answer is given. A write holds
// the lock throughout; a read holds it shared at its two ends only. Slow work
// (MCP servers, credential-store calls, model calls) runs between frames and
// re-proves the authority with confirm_quarn_authority_unchanged.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "account/account_authority.h"
#include "core/result.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/store/quarn_store.h"

namespace orvel::quarn {

// Held for one frame. Members are released in reverse order: the store
// connection, then the authority connection, then the lock.
struct QuarnAuthorityFrame {
    AccountAuthorityTransitionGuard guard;
    db::PooledConnection authority_db;
    AccountAuthority authority;
    std::optional<QuarnStore> store;
};

// Steps 1 to 5 of a frame. With `captured` set this is a later phase: the
// current authority must exist, and the frame holds no store unless it names
// the captured owner.
Result<std::unique_ptr<QuarnAuthorityFrame>> enter_quarn_authority_frame(const QuarnRuntimeContext& context,
                                                                         const AccountAuthority* captured = nullptr);

// The closing re-check against the authority this frame read.
Status leave_quarn_authority_frame(QuarnAuthorityFrame& frame);

// operation(QuarnStore&, const AccountAuthority&) -> Result<T>. A failed
// closing re-check replaces the operation's result, even though the
// operation's own transactions have committed. The operation may move the
// store out for work that goes on after the frame, such as a run's thread.
template <class Operation>
auto run_under_quarn_authority(const QuarnRuntimeContext& context, Operation&& operation)
    -> std::invoke_result_t<Operation&, QuarnStore&, const AccountAuthority&> {
    auto frame = TRY(enter_quarn_authority_frame(context));
    auto result = operation(*frame->store, std::as_const(frame->authority));
    TRY(leave_quarn_authority_frame(*frame));
    return result;
}

// A frame for an operation that only reads. The lock is held shared only to
// read the authority, and again for the closing re-check: the session proof,
// the proof of the rows and the operation's reads run between the two, without
// it, so no write waits for them. A change of who is signed in that
// lands meanwhile is found by the re-check, whose refusal replaces the answer.
// Empty when the store's opening has work to do (a first opening in this
// process, defaults to seed, a run to recover): that takes the lock alone.
struct QuarnReadingFrame {
    db::PooledConnection authority_db;
    AccountAuthority authority;
    std::optional<QuarnStore> store;
};
Result<std::unique_ptr<QuarnReadingFrame>> enter_quarn_reading_frame(const QuarnRuntimeContext& context);

// The closing re-check of a reading frame, under the lock shared.
Status leave_quarn_reading_frame(QuarnReadingFrame& frame);

// As run_under_quarn_authority, for an operation that writes nothing: in a
// reading frame when the store is settled, else in the exclusive frame.
template <class Operation>
auto read_under_quarn_authority(const QuarnRuntimeContext& context, Operation&& operation)
    -> std::invoke_result_t<Operation&, QuarnStore&, const AccountAuthority&> {
    auto frame = TRY(enter_quarn_reading_frame(context));
    if (!frame) return run_under_quarn_authority(context, operation);
    auto result = operation(*frame->store, std::as_const(frame->authority));
    TRY(leave_quarn_reading_frame(*frame));
    return result;
}

// A later phase of a command that started with an opening frame: the work runs
// only while the captured owner is still the signed-in account.
template <class Operation>
auto run_quarn_later_phase(const QuarnRuntimeContext& context, const AccountAuthority& captured,
                           std::string_view changed_while, Operation&& operation)
    -> std::invoke_result_t<Operation&, QuarnStore&, const AccountAuthority&> {
    auto frame = TRY(enter_quarn_authority_frame(context, &captured));
    using ResultType = std::invoke_result_t<Operation&, QuarnStore&, const AccountAuthority&>;
    ResultType result = frame->store ? operation(*frame->store, std::as_const(frame->authority))
                                     : ResultType(fail("Account authority changed while " + std::string(changed_while)));
    TRY(leave_quarn_authority_frame(*frame));
    return result;
}

// Takes the lock only for one read of the authority.
Status confirm_quarn_authority_unchanged(const QuarnRuntimeContext& context, const AccountAuthority& captured);
// The same read on a connection to the workspace database the caller keeps
// open, such as a run's store connection between its transactions.
Status confirm_quarn_authority_unchanged(WorkspaceDatabase& connection, const AccountAuthority& captured);
// As above for the checks of one run on its own connection, which reads the
// authority rows only after another connection committed.
Status confirm_quarn_authority_unchanged(WorkspaceDatabase& connection, AccountAuthorityWatch& watch);

// For callers that already hold their own authority discipline: no lock, no re-check.
Result<QuarnStore> open_quarn_store_for_session(const QuarnRuntimeContext& context, const AccountAuthority& authority);

}  // namespace orvel::quarn
