/*
 * Takes the signed-in account's due schedules through queueing, claiming, a Quarn turn and
 * delivery. plan_pass settles the account and claims runs; run_scheduler_pass then carries them
 * one after another through prepare_schedule_turn, the turn itself and deliver_schedule_result.
 * The transition lock is held while preparing and again while delivering, but not while the turn
 * runs, so the account is checked anew on both sides of it. Failures become a recorded run outcome
 * or a worker status, and outcomes that could not be written wait in the state's pending list for
 * a later pass.
 */
#include "scheduler/scheduler_worker_pass.h"

#include <exception>

#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/messages/outbound_message_queue.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/runtime/quarn_run_executor.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_recovery.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_turns.h"
#include "scheduler/schedule_runs.h"
#include "scheduler/schedule_store.h"

namespace orvel {

namespace {

// The limit given to the claim. With five runs queued, one pass takes three at most and the other
// two stay queued for the next.
constexpr std::int64_t kClaimsPerPass = 3;
constexpr std::string_view kWorkerActive = "Scheduler worker is active for the current account.";
constexpr std::string_view kCancelledBeforeDelivery = "The schedule run was cancelled before result delivery.";

// What complete_schedule_run stores about the phone's copy of the answer. The defaults stand for a
// run that completes without a message, because the answer is blank or the conversation has no
// stream; a queued message sets "queued" and its receipt id.
struct SyncOutcome {
    std::string status = "not_applicable";
    std::optional<std::string> receipt_id;
};

// The keys of one pass, read from the keyring once each.
struct PassKeys {
    // The environment's credentials must be set: the signing store is built from the dereferenced
    // pointer.
    explicit PassKeys(const SchedulerWorkerEnvironment& environment)
        : data(environment.credentials, true), signing(*environment.credentials) {}
    ContinuityDataKeyStore data;
    InstallationSigningKeyStore signing;
};

// The outcome is written on a fresh connection; when even that fails it is
// kept and written again by a later pass, so the run does not stay running.
void record_worker_run_failure(SchedulerWorkerState& state, const SchedulerWorkerEnvironment& environment,
                               PendingScheduleRunFailure failure) {
    auto db = take_workspace_db(state.workspace_root);
    if (db && record_schedule_run_failure(*db, *environment.clock, failure.run_id, failure.owner, failure.status,
                                          failure.error_code, failure.error_message))
        return;
    std::lock_guard lock(state.pending_mutex);
    state.pending_failures.push_back(std::move(failure));
}

// Swaps the list out so that no database write happens under pending_mutex, then appends what is
// still unwritten behind anything added meanwhile. With owner 7 and failures of accounts 7 and 9,
// a successful write drops the first and puts the second back.
void retry_pending_failures(SchedulerWorkerState& state, const SchedulerWorkerEnvironment& environment,
                            WorkspaceDatabase& db, std::int64_t owner) {
    std::vector<PendingScheduleRunFailure> pending;
    {
        std::lock_guard lock(state.pending_mutex);
        pending.swap(state.pending_failures);
    }
    std::vector<PendingScheduleRunFailure> kept;
    for (auto& failure : pending) {
        // Another account's runs wait for that account's pass.
        if (failure.owner == owner &&
            record_schedule_run_failure(db, *environment.clock, failure.run_id, failure.owner, failure.status,
                                        failure.error_code, failure.error_message))
            continue;
        kept.push_back(std::move(failure));
    }
    std::lock_guard lock(state.pending_mutex);
    for (auto& failure : kept) state.pending_failures.push_back(std::move(failure));
}

// Tells a failure from an absence: an error means the lookup itself failed, while an empty value
// means there is no stream to send to, which the caller treats as a completed run without a
// message. A missing continuity table counts as an absence.
Result<std::optional<std::string>> find_conversation_stream(WorkspaceDatabase& db, std::string_view account_ref,
                                                            std::string_view conversation_id) {
    for (const auto* table : {"ombrel_continuity_conversations", "ombrel_continuity_ledger"}) {
        const auto present = db.has_table(table);
        if (!present) return fail("Unable to resolve the Ombrel conversation stream.");
        if (!*present) return std::optional<std::string>{};
    }
    // The inner query maps the conversation to its source entity, skipping tombstoned rows; the
    // outer one takes the stream of that entity's latest ledger entry. Both filter by the same
    // owner, so another account's rows cannot supply the stream.
    const auto stream = db.query_optional(
        "SELECT l.stream_id FROM ombrel_continuity_ledger l WHERE l.owner_account_ref=?1 AND l.entity_id=("
        "SELECT c.source_entity_id FROM ombrel_continuity_conversations c WHERE c.owner_account_ref=?1 AND "
        "c.conversation_id=?2 AND c.tombstone=0 LIMIT 1) ORDER BY l.occurred_at DESC LIMIT 1",
        [](const db::Statement& row) { return row.column_optional_text(0); }, account_ref, conversation_id);
    if (!stream) return fail("Unable to resolve the Ombrel conversation stream.");
    if (!*stream) return std::optional<std::string>{};
    return **stream;
}

// Inside the delivery's transaction, so the answer reaches the phone only
// together with the run's completion.
Result<SyncOutcome> queue_schedule_result_message(WorkspaceDatabase& db, PassKeys& keys, const Clock& clock,
                                                  const ScheduleRunRecord& run, const AccountAuthority& authority,
                                                  const std::string& answer) {
    const auto schedule = TRY(load_existing_schedule(db, keys.data, run.schedule_id, authority.account_id));
    if (!schedule.conversation_id) return fail("Schedule conversation is unavailable.");
    const auto stream = TRY(find_conversation_stream(db, authority.active_account_ref, *schedule.conversation_id));
    if (!stream) return SyncOutcome{};
    const auto identity = TRY(ensure_installation_identity(db, true, keys.signing));
    const auto signing_key = TRY(with_installation_signing_key(identity, keys.signing));
    // Derived from the run id alone, so a repeated attempt for the same run presents the same
    // idempotency key and message id.
    const auto ids = schedule_result_message_ids(run.run_id);
    OmbrelOutboundMessageInput input;
    input.conversation_id = *schedule.conversation_id;
    input.stream_id = *stream;
    input.text = answer;
    input.idempotency_key = ids.idempotency_key;
    input.format = "markdown";
    input.message_id = ids.message_id;
    input.request_id = ids.request_id;
    input.sender_agent_id = "quarn";
    input.correlation_id = ids.correlation_id;
    // The same request id was given to accept_quarn_turn, which ties the message to the turn that
    // produced it.
    input.causation_id = run.request_id;
    const auto item = TRY(queue_ombrel_outbound_message(db, keys.data, input, OutboundMessageSigner{identity, signing_key},
                                                        authority, "queued", false, clock));
    return SyncOutcome{"queued", item.receipt_id};
}

Status deliver_schedule_result(SchedulerWorkerState& state, const SchedulerWorkerEnvironment& environment,
                               PassKeys& keys, const ScheduleRunRecord& claimed, const AccountAuthority& authority,
                               const std::optional<std::string>& answer) {
    // Held until the function returns, so the authority check and the commit fall under one hold
    // of the transition lock.
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(take_workspace_db(state.workspace_root));
    TRY(require_unchanged_account_authority(db, authority));
    TRY(environment.authorize_memory(authority.active_account_ref));
    const auto owner = authority.account_id;
    const auto& clock = *environment.clock;
    auto run = TRY(read_schedule_run(db, claimed.run_id, owner));
    if (!run) return fail(kScheduleRunNotFoundText);
    // Settles a cancellation already on record without opening a transaction. It is tested again
    // inside the transaction, because one can still arrive between this read and BEGIN IMMEDIATE.
    if (run->cancellation_requested) {
        TRY(record_schedule_run_failure(db, clock, run->run_id, owner, "cancelled", "cancelled", kCancelledBeforeDelivery));
        return {};
    }
    if (!db.execute("BEGIN IMMEDIATE")) return fail("Unable to begin schedule result delivery.");
    // TRY returns from the lambda rather than from the function, so an error in any of these steps
    // still reaches the ROLLBACK below.
    auto delivered = [&]() -> Status {
        // BEGIN IMMEDIATE has taken SQLite's write lock, so no other connection can commit a
        // cancellation between this read and the COMMIT.
        const auto current = TRY(read_schedule_run(db, claimed.run_id, owner));
        if (!current) return fail(kScheduleRunNotFoundText);
        if (current->cancellation_requested) {
            TRY(record_schedule_run_failure(db, clock, current->run_id, owner, "cancelled", "cancelled",
                                            kCancelledBeforeDelivery));
            // Success on purpose: the cancelled outcome was written in this transaction and needs
            // the COMMIT. Returning an error here would roll it back.
            return {};
        }
        // A blank answer has nothing to show on the phone.
        SyncOutcome outcome;
        if (answer && !trim_unicode_whitespace(*answer).empty())
            outcome = TRY(queue_schedule_result_message(db, keys, clock, *current, authority, *answer));
        TRY(complete_schedule_run(db, clock, current->run_id, owner, outcome.status, outcome.receipt_id));
        return {};
    }();
    if (!delivered) {
        (void)db.execute("ROLLBACK");
        return delivered;
    }
    if (!db.execute("COMMIT")) {
        (void)db.execute("ROLLBACK");
        return fail("Unable to commit schedule result delivery.");
    }
    return {};
}

// What outlives the transition lock and is needed to run the turn. The store is optional so that
// the caller can close it with reset() once the turn has ended.
struct PreparedTurn {
    quarn::QuarnRuntimeContext context;
    std::optional<QuarnStore> store;
    AcceptedQuarnTurn accepted;
};

// Steps before execution, all under the transition lock; the lock is released
// before the turn runs.
Result<PreparedTurn> prepare_schedule_turn(SchedulerWorkerState& state, const SchedulerWorkerEnvironment& environment,
                                           PassKeys& keys, const quarn::QuarnRuntimeContext& context,
                                           const ScheduleRunRecord& claimed, const AccountAuthority& authority) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(take_workspace_db(state.workspace_root));
    const auto owner = authority.account_id;
    TRY(require_unchanged_account_authority(db, authority));
    TRY(environment.authorize_memory(authority.active_account_ref));
    // Read again, because the claimed record may be old by now: claimed runs execute one after
    // another, so the third may have been cancelled while the first two ran.
    const auto run = TRY(read_schedule_run(db, claimed.run_id, owner));
    if (!run) return fail(kScheduleRunNotFoundText);
    if (run->status != "running" || run->cancellation_requested) return fail("The schedule run is no longer executable.");
    const auto schedule = TRY(load_schedule(db, keys.data, run->schedule_id, owner));
    if (!schedule) return fail(kScheduleNotFoundText);
    if (!schedule->enabled || schedule->state != "active")
        return fail("The schedule was disabled or deleted before execution.");
    if (schedule->capability != kQuarnPromptCapability || !schedule->conversation_id || !schedule->prompt)
        return fail("This schedule capability is not executable.");
    if (context.require_session) TRY(environment.authorize_memory(authority.active_account_ref));
    auto store = TRY(quarn::open_quarn_store_for_session(context, authority));
    if (!read_quarn_conversation_record(store, *schedule->conversation_id))
        return fail("The exact Quarn conversation no longer exists.");
    // The capability check above ruled out absent values; these two rule out present but blank
    // ones, such as a prompt of spaces.
    if (trim_unicode_whitespace(*schedule->conversation_id).empty()) return fail("Schedule conversation is unavailable.");
    if (trim_unicode_whitespace(*schedule->prompt).empty()) return fail("Schedule prompt is unavailable.");
    // The accepted turn holds either a run that must be started or a finished result; must_start()
    // tells which.
    auto accepted = TRY(accept_quarn_turn(store, {*schedule->prompt, *schedule->conversation_id, run->request_id, true}));
    // Gathers the linking steps so that an error in either one reaches the clean-up below. A plain
    // TRY in the function body would return at once and leave the accepted Quarn run queued.
    const auto linked = [&]() -> Status {
        TRY(attach_quarn_run_to_schedule_run(db, *environment.clock, run->run_id, owner, accepted.run().run_id));
        TRY(require_unchanged_account_authority(db, authority));
        return {};
    }();
    if (!linked) {
        // The run is committed queued and no thread will take it: it ends here with
        // its receipt instead of waiting for the next start's recovery.
        if (accepted.must_start())
            (void)fail_quarn_run(store, accepted.run().run_id, "background_worker_failed", linked.error());
        return std::unexpected(linked.error());
    }
    return PreparedTurn{context, std::move(store), std::move(accepted)};
}

// Carries one claimed run to its end. Early exits record their outcome through `failed`, except a
// turn left at the quit; a successful delivery has already written its own outcome, completed or
// cancelled. Exceptions are left to run_scheduler_pass, which records them on the same run.
void execute_claimed_schedule_run(SchedulerWorkerState& state, const SchedulerWorkerEnvironment& environment,
                                  PassKeys& keys, const ScheduleRunRecord& claimed, const AccountAuthority& authority) {
    const auto owner = authority.account_id;
    const auto failed = [&](std::string status, std::string code, std::string message) {
        record_worker_run_failure(state, environment, {claimed.run_id, owner, std::move(status), std::move(code),
                                                       std::move(message)});
    };
    const auto context = environment.quarn_runtime ? environment.quarn_runtime() : std::nullopt;
    if (!context) return failed("failed", "quarn_runtime_unavailable", "The native Quarn runtime is unavailable.");

    auto prepared = prepare_schedule_turn(state, environment, keys, *context, claimed, authority);
    // All preparation errors share this code, a blank prompt as much as a changed account; the
    // message carries the actual cause.
    if (!prepared) return failed("failed", "authority_or_schedule_changed", prepared.error());

    Result<QuarnTurnResult> turn = fail("The Quarn run did not complete.");
    if (prepared->accepted.must_start()) {
        const auto& quarn_run = prepared->accepted.run();
        // Keeps other store openings from recovering this live run as interrupted, and
        // a run another thread of this process already carries from being run twice:
        // that one is answered as it stands.
        if (auto live = QuarnLiveRunRegistration::first_for(quarn_run.run_id))
            turn = quarn::execute_accepted_quarn_run(prepared->context, *prepared->store, quarn_run, &authority, {});
        else
            turn = read_quarn_run_latest_assistant_message(*prepared->store, quarn_run.run_id);
    } else {
        // Nothing to execute: the accepted value already holds a turn result, which passes through
        // the same authority and status checks as a fresh one.
        turn = std::get<QuarnTurnResult>(prepared->accepted.value);
    }
    // `turn` holds its result by value, so nothing below needs the store.
    prepared->store.reset();
    // Left at the quit: the schedule run stays as the process leaves it.
    if (!turn && turn.error() == kQuarnRunLeftAtExit) return;
    if (!turn) return failed("failed", "quarn_execution_failed", turn.error());

    // Comes before the status test, so a change of account outranks the turn's own result: even a
    // failed turn then ends the run as quarantined, and no answer is delivered.
    if (!quarn::confirm_quarn_authority_unchanged(*context, authority) ||
        !scheduler_authority_still_current(environment, state.workspace_root, authority))
        return failed("quarantined", "account_changed",
                      "Account authority changed during execution; no result was synchronized.");

    if (turn->run.status != "completed") {
        // A run cancelled while its turn ran ends cancelled, not failed: the
        // cancellation also stopped the Quarn run.
        auto db = take_workspace_db(state.workspace_root);
        if (db) {
            const auto current = read_schedule_run(*db, claimed.run_id, owner);
            if (current && *current && (*current)->cancellation_requested)
                return failed("cancelled", "cancelled", std::string(kCancelledBeforeDelivery));
        }
        // The turn's own code and message are kept when it has them; the fallbacks cover a run
        // that ended incomplete without saying why.
        return failed("failed", turn->run.error_code.value_or("quarn_run_incomplete"),
                      turn->run.error_message.value_or("The Quarn run did not complete."));
    }

    // A completed turn without an assistant message is still delivered: the run is completed, and
    // no phone message is queued.
    const auto answer = turn->assistant_message ? std::optional<std::string>(turn->assistant_message->content) : std::nullopt;
    const auto delivered = deliver_schedule_result(state, environment, keys, claimed, authority, answer);
    if (delivered) return;
    const auto& error = delivered.error();
    // Errors arrive as text, so the outcome hangs on their wording. "Unable to commit schedule
    // result delivery." contains neither word and ends as failed; an error that mentions
    // "authority" ends as quarantined. Rewording such messages can change the status of the run.
    if (error.find("authority") != std::string::npos || error.find("account") != std::string::npos)
        return failed("quarantined", "account_changed", error);
    failed("failed", "scheduler_finalize_failed", error);
}

// What a pass that acts takes from planning to execution. `claimed` may be empty. `isolated` is
// the number of invalid schedules set aside while queueing, which changes the final status text
// but does not stop the claimed runs.
struct PassPlan {
    AccountAuthority authority;
    std::vector<ScheduleRunRecord> claimed;
    std::int64_t isolated = 0;
};

// The pass's own kind of kept connection: it never writes the authority, so a
// data version it saw unchanged means nobody committed since.
Result<db::PooledConnection> take_scheduler_pass_db(const std::filesystem::path& root) {
    return db::take_pooled_connection("scheduler-pass", root / "system" / "orvel.db",
                                      [&] { return open_workspace_db(root); });
}

// The authority under the transition lock, remembered with the connection's data version.
std::optional<AccountAuthority> read_pass_authority(SchedulerWorkerState& state, WorkspaceDatabase& db,
                                                    std::optional<std::int64_t> version) {
    std::optional<AccountAuthority> authority;
    {
        // This scope releases the transition lock before idle_mutex is taken, so the two are not
        // held together here.
        auto guard = lock_account_authority_for_reading();
        if (!guard) return std::nullopt;
        auto read = read_current_account_authority(db);
        if (read && *read) authority = std::move(**read);
    }
    std::lock_guard lock(state.idle_mutex);
    // Cleared first, so an authority that could not be read, or one read without a version, leaves
    // nothing for the next pass to reuse.
    state.idle_authority.reset();
    if (authority && version)
        state.idle_authority = SchedulerWorkerState::IdlePassAuthority{db.handle(), *version, *authority};
    return authority;
}

// Steps up to the claim; nothing when the pass ends early with its status set.
// A pass that finds nothing due and nothing queued ends after the due search:
// the memory check is for passes that act, and so is a fresh authority read
// when no commit has landed since the last one.
std::optional<PassPlan> plan_pass(SchedulerWorkerState& state, const SchedulerWorkerEnvironment& environment,
                                  PassKeys& keys) {
    // Sets the status and yields the empty plan in one step, so callers can return its result
    // directly.
    const auto quarantine = [&state] {
        set_scheduler_worker_status(state, "quarantined",
                                    "Schedules are idle until an authorized Vaskerune account is active.");
        return std::nullopt;
    };
    // Without storage no account can be captured, which idles the schedules.
    auto db = take_scheduler_pass_db(state.workspace_root);
    if (!db) return quarantine();
    // SQLite changes this value on a connection when another connection commits. It is read before
    // the authority on purpose: if a commit lands in between and moves it from 12 to 13, the
    // authority is remembered with 12, the next pass sees 13 and reads again. In the opposite
    // order a stale authority could be stored under the new version.
    const auto version = db->query_scalar<std::int64_t>("PRAGMA data_version");
    std::optional<AccountAuthority> authority;
    bool fresh = false;
    if (version) {
        std::lock_guard lock(state.idle_mutex);
        // Data versions can be compared only within one connection, so the handle must match as
        // well as the number.
        if (state.idle_authority && state.idle_authority->connection == db->handle() &&
            state.idle_authority->data_version == *version)
            authority = state.idle_authority->authority;
    }
    if (!authority) {
        authority = read_pass_authority(state, *db, version ? std::optional<std::int64_t>(*version) : std::nullopt);
        if (!authority) return quarantine();
        fresh = true;
    }
    bool memory_checked = false;
    // Asks at most once per pass after a success. A refusal is not remembered, but the callers end
    // the pass on it.
    const auto check_memory = [&] {
        if (!memory_checked && !environment.authorize_memory(authority->active_account_ref)) return false;
        memory_checked = true;
        return true;
    };
    const auto owner = authority->account_id;
    retry_pending_failures(state, environment, *db, owner);
    {
        std::lock_guard lock(state.recovery_mutex);
        // Runs once per account for the life of this state, and before the account's first claim:
        // at that point running rows cannot belong to this worker. A later sweep could fail runs
        // that it is carrying itself.
        if (!state.swept_accounts.contains(owner)) {
            if (!check_memory()) return quarantine();
            const auto recovered = fail_interrupted_schedule_runs(*db, *environment.clock, owner);
            if (!recovered) {
                set_scheduler_worker_status(state, "error", recovered.error());
                return std::nullopt;
            }
            // Inserted only after success, so a failed sweep is tried again by the next pass.
            state.swept_accounts.insert(owner);
        }
    }
    const auto search = find_due_schedules(*db, *environment.clock, owner);
    if (!search) {
        set_scheduler_worker_status(state, "error", search.error());
        return std::nullopt;
    }
    // Nothing newly due does not mean nothing to do: runs beyond an earlier pass's claim limit are
    // still queued and must be picked up.
    if (search->schedule_ids.empty()) {
        const auto queued = has_claimable_schedule_run(*db, owner);
        if (!queued) {
            set_scheduler_worker_status(state, "error", queued.error());
            return std::nullopt;
        }
        if (!*queued) {
            set_scheduler_worker_status(state, "ready", std::string(kWorkerActive));
            return std::nullopt;
        }
    }
    if (!fresh) {
        // Work to do: act only for the authority as it is now.
        const auto current = read_pass_authority(state, *db, std::nullopt);
        if (!current) return quarantine();
        // Another account since the pass began: the next pass starts from it.
        if (current->active_account_ref != authority->active_account_ref) return std::nullopt;
        authority = current;
    }
    if (!check_memory()) return quarantine();
    // Queueing comes before claiming, so a run that has just become due can be executed in this
    // same pass.
    const auto due = queue_due_schedule_runs(*db, keys.data, *environment.clock, owner, *search);
    if (!due) {
        set_scheduler_worker_status(state, "error", due.error());
        return std::nullopt;
    }
    auto claimed = claim_next_queued_schedule_run(*db, *environment.clock, owner, kClaimsPerPass);
    if (!claimed) {
        set_scheduler_worker_status(state, "error", claimed.error());
        return std::nullopt;
    }
    // The pass acts for this account from here on: a snapshot taken while its
    // runs execute must not show the last idle pass's status beside them.
    set_scheduler_worker_status(state, "ready", std::string(kWorkerActive));
    return PassPlan{std::move(*authority), std::move(*claimed), due->isolated};
}

}  // namespace

// The digest's 64 hex characters are cut into characters 0 to 23 and 24 to 47; the last 16 are
// unused. The idempotency key, message id and correlation id share the first part, and the request
// id takes the second. Changing the cut or a prefix would give a repeated run new identifiers.
ScheduleResultMessageIds schedule_result_message_ids(std::string_view run_id) {
    const auto digest = sha256_hex(run_id);
    const auto first = digest.substr(0, 24), second = digest.substr(24, 24);
    return {"scheduler.result." + first, "message.orvel.schedule." + first, "request.orvel.schedule." + second,
            "correlation." + first};
}

// Turns "nobody is signed in" into an error, so a successful result always holds an account. It is
// a snapshot: the lock is released on return, and scheduler_authority_still_current can compare it
// later.
Result<AccountAuthority> capture_scheduler_worker_authority(const SchedulerWorkerEnvironment& environment,
                                                            const std::filesystem::path& root) {
    auto guard = TRY(lock_account_authority_for_reading());
    auto db = TRY(take_workspace_db(root));
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    TRY(environment.authorize_memory(authority->active_account_ref));
    return *authority;
}

// Answers false when the check itself fails as well as when the account changed, so a lock or
// database that cannot be had stops a result from being delivered.
bool scheduler_authority_still_current(const SchedulerWorkerEnvironment& environment, const std::filesystem::path& root,
                                       const AccountAuthority& captured) {
    auto guard = lock_account_authority_for_reading();
    if (!guard) return false;
    auto db = take_workspace_db(root);
    return db && require_unchanged_account_authority(*db, captured) &&
           environment.authorize_memory(captured.active_account_ref);
}

void run_scheduler_pass(SchedulerWorkerState& state, const SchedulerWorkerEnvironment& environment) {
    try {
        PassKeys keys(environment);
        auto plan = plan_pass(state, environment, keys);
        if (!plan) return;
        for (const auto& run : plan->claimed) {
            // Caught per run, so an exception in the first of three claimed runs is recorded on
            // that run and the other two still execute.
            try {
                execute_claimed_schedule_run(state, environment, keys, run, plan->authority);
            } catch (const std::exception& error) {
                record_worker_run_failure(state, environment,
                                          {run.run_id, plan->authority.account_id, "failed", "scheduler_finalize_failed",
                                           std::string("Scheduled run stopped unexpectedly: ") + error.what()});
            } catch (...) {
                record_worker_run_failure(state, environment,
                                          {run.run_id, plan->authority.account_id, "failed", "scheduler_finalize_failed",
                                           "Scheduled run stopped unexpectedly."});
            }
        }
        // Checked once more because the runs may have taken long. A changed account takes
        // precedence over the isolated count, which in turn replaces the plain active text.
        if (!scheduler_authority_still_current(environment, state.workspace_root, plan->authority)) {
            set_scheduler_worker_status(state, "quarantined",
                                        "Account authority changed; other-account schedules remain quarantined.");
        } else if (plan->isolated > 0) {
            set_scheduler_worker_status(state, "ready",
                                        "Scheduler worker isolated " + std::to_string(plan->isolated) +
                                            " invalid schedule(s) and continued.");
        } else {
            set_scheduler_worker_status(state, "ready", std::string(kWorkerActive));
        }
    } catch (...) {
        // An escaping exception would end the process from the worker's thread.
        set_scheduler_worker_status(state, "error", "Scheduler storage is unavailable.");
    }
}

}  // namespace orvel
