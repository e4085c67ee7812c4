/*
 * Runs the user's commands on schedule runs: start now, retry and cancel. Each one goes through
 * in_scheduler_command_frame, which opens the database, takes the account lock and reads the
 * account before it calls the operation. Starting and retrying then wake the worker through
 * woken_for, while cancelling also passes the request on to the linked Quarn run.
 */
#include "scheduler/scheduler_run_commands.h"

#include <string>

#include "account/account_authority.h"
#include "core/text.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "scheduler/schedule_runs.h"

namespace orvel {

namespace {

// The common frame; operation(db, keys, authority) runs with the lock held.
template <class Operation>
auto in_scheduler_command_frame(SchedulerWorkerState& state, Operation&& operation)
    -> std::invoke_result_t<Operation&, WorkspaceDatabase&, OsKeyringKeyStore&, const AccountAuthority&> {
    auto db = TRY(open_workspace_db(state.workspace_root));
    // The lock comes before the account is read, so the account the operation works for stays the
    // current one until the frame returns.
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    TRY(state.environment.authorize_memory(authority->active_account_ref));
    ContinuityDataKeyStore keys(state.environment.credentials, true);
    return operation(db, keys, *authority);
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// The queued run is committed by now: the worker's next pass claims it at once
// rather than after its interval.
Result<ScheduleRunRecord> woken_for(SchedulerWorkerState& state, Result<ScheduleRunRecord> queued) {
    // The frame has already returned when this runs, so its lock and database are released before
    // the worker wakes. A failed command wakes nobody.
    if (queued) wake_scheduler_worker(state);
    return queued;
}

}  // namespace

Result<ScheduleRunRecord> run_schedule_now(SchedulerWorkerState& state, std::string_view schedule_id,
                                           std::string_view idempotency_key) {
    return woken_for(state, in_scheduler_command_frame(
        state, [&](WorkspaceDatabase& db, OsKeyringKeyStore& keys, const AccountAuthority& authority) {
            return queue_manual_schedule_run(db, keys, *state.environment.clock, trimmed(schedule_id),
                                             authority.account_id, trimmed(idempotency_key));
        }));
}

Result<ScheduleRunRecord> retry_schedule_run(SchedulerWorkerState& state, std::string_view run_id) {
    return woken_for(state, in_scheduler_command_frame(
        state, [&](WorkspaceDatabase& db, OsKeyringKeyStore& keys, const AccountAuthority& authority) {
            return queue_schedule_run_retry(db, keys, *state.environment.clock, trimmed(run_id), authority.account_id);
        }));
}

Result<ScheduleRunRecord> cancel_schedule_run(SchedulerWorkerState& state, std::string_view run_id) {
    const auto id = trimmed(run_id);
    return in_scheduler_command_frame(
        state, [&](WorkspaceDatabase& db, OsKeyringKeyStore&, const AccountAuthority& authority) -> Result<ScheduleRunRecord> {
            // The request is stored in the scheduler's own tables first, so it stands even if the
            // Quarn run below cannot be reached.
            const auto run = TRY(request_schedule_run_cancellation(db, *state.environment.clock, id, authority.account_id));
            if (run.quarn_run_id && state.environment.quarn_runtime) {
                if (const auto context = state.environment.quarn_runtime()) {
                    // A store that does not open or a request that fails is passed over, and the
                    // command still succeeds.
                    if (auto store = quarn::open_quarn_store_for_session(*context, authority))
                        (void)request_quarn_run_cancellation(*store, *run.quarn_run_id);
                }
            }
            // Read again because the record above dates from before the Quarn request; the caller
            // gets the row as it stands at the end.
            auto current = TRY(read_schedule_run(db, id, authority.account_id));
            if (!current) return fail(kScheduleRunNotFoundText);
            return std::move(*current);
        });
}

}  // namespace orvel
