/*
 * Runs scheduler passes on a background thread. start_scheduler prepares the tables, the inbound
 * handler and the environment, registers the state and launches the thread last, so the first pass
 * finds all of it in place. The thread is detached and shares ownership of the state, so the state
 * lives as long as the loop does.
 */
#include "scheduler/scheduler_worker.h"

#include <thread>

#include "account/memory_authorization.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "ombrel/projection/inbound_schedule_projection.h"
#include "quarn/quarn_command_state.h"
#include "scheduler/schedule_continuity_inbound.h"
#include "scheduler/scheduler_schema.h"
#include "scheduler/scheduler_status_label.h"
#include "scheduler/scheduler_worker_pass.h"
#include "scheduler/scheduler_worker_state.h"

namespace orvel {

void run_scheduler_worker(std::shared_ptr<SchedulerWorkerState> state, SchedulerWorkerEnvironment environment) {
    // The pass comes before the first wait, so runs already due at start-up do not sit out an
    // interval.
    do {
        run_scheduler_pass(*state, environment);
        try {
            notify_scheduler_pass_observer();
        } catch (...) {
            // The tray's refresh must not end the worker's thread.
        }
    } while (wait_for_next_scheduler_pass(*state));
}

Status start_scheduler(StateRegistry& states, platform::Shell&, WorkspaceDatabase& db, const std::filesystem::path& root,
                       const std::string&) {
    if (states.find<SchedulerWorkerState>()) return {};
    TRY(init_scheduler_schema(db));
    install_inbound_schedule_apply(receive_schedule_continuity_event);
    auto state = std::make_shared<SchedulerWorkerState>(root);
    SchedulerWorkerEnvironment environment;
    environment.credentials = platform::credential_store();
    // Setup registers the Quarn runtime before the scheduler and never replaces
    // it; the thread holds it rather than the registry, which ends before the process.
    environment.quarn_runtime = [runtime_state = states.find<QuarnCommandState>()]() -> std::optional<quarn::QuarnRuntimeContext> {
        if (!runtime_state) return std::nullopt;
        return quarn::quarn_runtime_context(*runtime_state);
    };
    environment.authorize_memory = [](std::string_view account_ref) { return require_memory_authorization(account_ref); };
    // Copied, because the local is moved into the thread below; the state and the loop hold
    // separate environments.
    state->environment = environment;
    states.manage(state);
    remember_scheduler_worker_state(state);
    // exchange returns the old value, so a state already marked as started gets no second thread.
    if (state->started.exchange(true)) return {};
    try {
        std::thread(run_scheduler_worker, state, std::move(environment)).detach();
    } catch (const std::system_error& error) {
        return fail(std::string("Unable to start the scheduler worker: ") + error.what());
    }
    return {};
}

}  // namespace orvel
