#include "quarn/commands/quarn_turn_commands.h"

#include <memory>
#include <optional>
#include <utility>

#include "account/session_cleanup/crash_points.h"
#include "core/text.h"
#include "core/worker_threads.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/provider/secret_redaction.h"
#include "quarn/runtime/quarn_run_executor.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_recovery.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel::quarn {

namespace {

// What leaves the accepting frame: a turn already answered, or a queued run
// with the store its thread will use.
struct QuarnAcceptance {
    AccountAuthority authority;
    AcceptedQuarnTurn outcome;
    std::optional<QuarnStore> execution_store;
};

template <class Accept>
Result<QuarnAcceptance> accept_quarn_run_under_authority(const QuarnRuntimeContext& context, Accept&& accept) {
    return run_under_quarn_authority(
        context, [&](QuarnStore& store, const AccountAuthority& authority) -> Result<QuarnAcceptance> {
            QuarnAcceptance acceptance{authority, TRY(accept(store)), std::nullopt};
            // The frame's store, opened for this authority and session, goes on to
            // the run's thread: a second opening would repeat the whole store opening.
            if (acceptance.outcome.must_start()) acceptance.execution_store.emplace(std::move(store));
            return acceptance;
        });
}

bool turn_run_still_active(std::string_view status) {
    return status == "queued" || status == "running" || status == "cancelling";
}

// Records why the thread could not finish, unless another actor already ended the run.
void fail_quarn_run_from_worker(const QuarnRuntimeContext& context, const AccountAuthority& authority,
                                std::string_view run_id, std::string_view error) {
    auto store = open_quarn_store_for_session(context, authority);
    if (!store) return;
    auto run = read_quarn_run(*store, run_id);
    if (!run || !turn_run_still_active(run->status)) return;
    (void)fail_quarn_run(*store, run_id, "background_worker_failed", redact_secret_values(error));
}

void run_accepted_quarn_thread(const QuarnRunEventSink& sink, const QuarnRuntimeContext& context,
                               const AccountAuthority& authority, const QuarnRun& run,
                               std::shared_ptr<QuarnStore>& store, QuarnLiveRunRegistration& started) {
    // Keeps the recovery of other commands' store openings away from this live run, and
    // a second acceptance of the same queued run from starting another thread, until this
    // thread ends.
    const QuarnLiveRunRegistration live(std::move(started));
    emit_quarn_run_event(sink, quarn_run_text_event(QuarnRunEvent::Kind::run_started, run.run_id, ""));
    emit_quarn_run_phase(sink, run.run_id, "preparing");
    auto finished = execute_accepted_quarn_run(context, *store, run, &authority, sink);
    // The connection goes back to the pool before anyone hears of the end: a
    // command started on that event then reuses it instead of opening another.
    store.reset();
    if (finished) {
        if (auto event = build_quarn_run_finished_event(run.run_id, finished->run.status))
            emit_quarn_run_event(sink, *event);
        return;
    }
    if (finished.error() == kQuarnRunLeftAtExit) return;
    fail_quarn_run_from_worker(context, authority, run.run_id, finished.error());
    emit_quarn_run_event(sink, quarn_run_text_event(QuarnRunEvent::Kind::run_error, run.run_id,
                                                    truncate_preview_text(redact_secret_values(finished.error()))));
}

Result<QuarnTurnResult> start_accepted_quarn_run(const QuarnRunEventSink& sink, const QuarnRuntimeContext& context,
                                                 QuarnAcceptance acceptance, std::string_view thread_prefix,
                                                 std::string_view start_failure) {
    if (!acceptance.outcome.must_start()) return std::get<QuarnTurnResult>(std::move(acceptance.outcome.value));
    // The run is committed queued and nothing has claimed it yet.
    crash_point("quarn_run_queued_before_claim");
    const QuarnRun run = acceptance.outcome.run();
    // A run accepted here is started once or ended with its receipt: an error that
    // returns before its thread exists would leave it queued until the next start.
    const auto unstarted = [&](std::string error) -> Result<QuarnTurnResult> {
        fail_quarn_run_from_worker(context, acceptance.authority, run.run_id, error);
        return fail(std::move(error));
    };
    if (!acceptance.execution_store) return unstarted("Quarn execution store was not captured");
    // A second click or tab accepts the same queued run while its thread is still to
    // claim it: that call is answered with the run as it stands and starts nothing.
    auto first = QuarnLiveRunRegistration::first_for(run.run_id);
    auto read = read_quarn_run_latest_assistant_message(*acceptance.execution_store, run.run_id);
    if (!first) return read;
    if (!read) {
        acceptance.execution_store.reset();
        return unstarted(std::move(read).error());
    }
    auto turn = std::move(*read);
    // Shared only to fit the copyable thread body; the thread is its one user from here on.
    auto store = std::make_shared<QuarnStore>(std::move(*acceptance.execution_store));
    acceptance.execution_store.reset();
    auto live = std::make_shared<QuarnLiveRunRegistration>(std::move(*first));
    first.reset();
    auto started = spawn_named_thread(quarn_worker_thread_name(thread_prefix, run.run_id),
                                      [sink, context, authority = acceptance.authority, run, store, live]() mutable {
                                          run_accepted_quarn_thread(sink, context, authority, run, store, *live);
                                      });
    if (!started) {
        store.reset();
        live.reset();
        return unstarted(std::string(start_failure) + started.error());
    }
    TRY(confirm_quarn_authority_unchanged(context, acceptance.authority));
    return turn;
}

}  // namespace

std::string quarn_worker_thread_name(std::string_view prefix, std::string_view run_id) {
    const auto dot = run_id.rfind('.');
    const auto tail = dot == std::string_view::npos ? run_id : run_id.substr(dot + 1);
    return std::string(prefix) + std::string(tail.substr(0, 12));
}

Result<QuarnTurnResult> execute_quarn_turn(const QuarnRunEventSink& sink, const QuarnRuntimeContext& context,
                                           const QuarnTurnInput& input) {
    auto acceptance = TRY(accept_quarn_run_under_authority(
        context, [&input](QuarnStore& store) { return accept_quarn_turn(store, input); }));
    return start_accepted_quarn_run(sink, context, std::move(acceptance), "quarn-run-",
                                    "Unable to start Quarn background run: ");
}

Result<QuarnTurnResult> retry_quarn_run(const QuarnRunEventSink& sink, const QuarnRuntimeContext& context,
                                        std::string_view run_id) {
    const std::string trimmed(trim_unicode_whitespace(run_id));
    auto acceptance = TRY(accept_quarn_run_under_authority(
        context, [&trimmed](QuarnStore& store) { return retry_quarn_run_checked(store, trimmed); }));
    return start_accepted_quarn_run(sink, context, std::move(acceptance), "quarn-retry-",
                                    "Unable to start Quarn background retry: ");
}

Result<QuarnRun> cancel_quarn_run(const QuarnRuntimeContext& context, std::string_view run_id) {
    const std::string trimmed(trim_unicode_whitespace(run_id));
    return run_under_quarn_authority(context, [&trimmed](QuarnStore& store, const AccountAuthority&) {
        return request_quarn_run_cancellation(store, trimmed);
    });
}

Status fail_quarn_run_after_approval_worker_error(const QuarnRuntimeContext& context, std::string_view run_id,
                                                  std::string_view error) {
    return run_under_quarn_authority(context, [&](QuarnStore& store, const AccountAuthority&) -> Status {
        const auto run = TRY(read_quarn_run(store, run_id));
        const std::string redacted = redact_secret_values(error);
        if (turn_run_still_active(run.status)) {
            TRY(fail_quarn_run(store, run_id, "approval_worker_failed", redacted));
        } else if (run.status == "requires_action") {
            // A waiting run leaves its state only through the approval resolution.
            TRY(run_quarn_transaction(store.connection, [&]() -> Status {
                TRY(resolve_quarn_approval_run(store, run_id, "failed", std::string("approval_worker_failed"),
                                               redacted));
                return {};
            }));
        }
        return {};
    });
}

}  // namespace orvel::quarn
