/*
 * Reads, saves and runs Teams work and answers with JSON text. The state commands load and store
 * inside run_teams_state_operation, which supplies the database and the signed-in account, so the
 * owner comes from there and not from the caller. The task commands pass run_team_task_runtime
 * down to the dispatcher or the executor. Input that cannot be decoded is refused before either
 * path starts.
 */
#include "commands/teams/teams_commands.h"

#include "commands/blocking_operation.h"
#include "commands/command_runtime.h"
#include "core/time.h"
#include "platform/shell/command_shell.h"
#include "snapshot/initialize_workspace.h"
#include "teams/dispatch_authorities.h"
#include "teams/host_dispatch_consent.h"
#include "teams/team_task_dispatch.h"
#include "teams/team_task_run.h"
#include "teams/teams_state_access.h"
#include "teams/teams_state_store.h"

namespace orvel {

namespace {

// Authorities are attached to the outgoing state after it was loaded or stored, so what this step
// adds was not in the state given to the store.
Result<CommandValue> teams_state_reply(TeamsState state) {
    auto text = encode_teams_state(attach_dispatch_authorities(std::move(state)));
    if (!text) return fail("Unable to encode Teams state: " + text.error());
    return CommandValue::json_text(std::move(*text));
}

}  // namespace

Result<CommandValue> read_teams_state_command(const CommandContext&, DecodedParameters&) {
    auto state = TRY(run_teams_state_operation(
        set_up_workspace, [](WorkspaceDatabase& database, const AccountAuthority& authority) -> Result<TeamsState> {
            const auto& owner = authority.active_account_ref;
            auto loaded = TRY(load_teams_state(database, owner));
            // Every read, for whichever account: work cut off by a restart or by a
            // worker that ended without its transition is blocked, not left
            // "running" forever. A pass whose store failed changes nothing stored,
            // so the next read runs it again.
            if (recover_interrupted_delegations(loaded, owner, now_rfc3339_utc_millis()))
                return store_teams_state(database, owner, loaded);
            // Nothing had to be recovered, so the read ends without a write.
            return loaded;
        }));
    return teams_state_reply(std::move(state));
}

Result<CommandValue> save_teams_state_command(const CommandContext& context, DecodedParameters& parameters) {
    auto incoming = decode_teams_state(parameters.value(0));
    if (!incoming) return fail(invalid_args_text(context.command, "state", incoming.error()));
    // The body moves out of incoming, so it works for one run only; a second would reconcile a
    // moved-from document.
    auto saved = TRY(run_teams_state_operation(
        set_up_workspace, [&incoming](WorkspaceDatabase& database, const AccountAuthority& authority) -> Result<TeamsState> {
            const auto& owner = authority.active_account_ref;
            auto stored = TRY(load_teams_state(database, owner));
            // The reconciling is done against the state loaded in this same operation, not against
            // what the page last saw.
            return store_teams_state(database, owner, reconcile_teams_state(std::move(*incoming), stored));
        }));
    return teams_state_reply(std::move(saved));
}

Result<CommandValue> dispatch_team_tasks_command(const CommandContext& context, DecodedParameters& parameters) {
    auto requests = read_teams_record_list<TeamTaskExecutionRequest>(parameters.value(1));
    if (!requests) return fail(invalid_args_text(context.command, "requests", requests.error()));
    auto& events = parameters.shell(0).events();
    // The emitter captures events by reference, so that object must outlive any worker that still
    // reports through it.
    auto stored = TRY(dispatch_team_tasks(set_up_workspace, *requests,
                                          [&events](std::string_view event, std::string payload) {
                                              events.emit(event, std::move(payload));
                                          },
                                          run_team_task_runtime));
    // Encoded as the dispatcher returned it, without the attach step of teams_state_reply.
    auto text = encode_teams_state(stored);
    if (!text) return fail("Unable to encode Teams state: " + text.error());
    return CommandValue::json_text(std::move(*text));
}

Result<CommandValue> execute_team_task_command(const CommandContext& context, DecodedParameters& parameters) {
    auto request = read_teams_record<TeamTaskExecutionRequest>(parameters.value(0));
    if (!request) return fail(invalid_args_text(context.command, "request", request.error()));
    // Bound separately so that the job captures the runtime and not context; the runtime must
    // outlive the job.
    auto& runtime = context.services.runtime;
    // The check and the executor each run in turn on the blocking pool, where the whole
    // task runs; the call is answered once it ended, and no task thread waits for it.
    return run_body_on_blocking_pool(
        context,
        [&runtime, request = std::move(*request)]() -> Result<CommandValue> {
            // The request was moved into the job, which may run after this command's locals are
            // gone.
            auto snapshot = TRY(execute_team_task(
                set_up_workspace, request,
                [&runtime](std::function<void()> job) { return runtime.run_blocking(std::move(job)); },
                run_team_task_runtime));
            return CommandValue::json_text(write_teams_record(snapshot));
        });
}

}  // namespace orvel
