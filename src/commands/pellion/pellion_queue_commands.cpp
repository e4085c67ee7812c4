/*
 * Turns Pellion queue, work-order, background-job, model and read calls into calls on the runtime,
 * and their results into JSON. The commands up to the queued-turn update run in the body and
 * answer straight away; the reads after them are posted to the blocking pool. A posted read works
 * on its own copy of the parameters, so the small helpers that fetch the runtime and the texts
 * serve both groups. An error from the runtime call ends the command and becomes its reply.
 */
#include "commands/pellion/pellion_queue_commands.h"

#include <nlohmann/json.hpp>

#include "commands/blocking_operation.h"
#include "commands/command_runtime.h"
#include "core/text.h"
#include "pellion/jobs/pellion_job_runner.h"
#include "pellion/pellion_host_views.h"
#include "pellion/pellion_runtime.h"
#include "pellion/queue/pellion_queue_edits.h"
#include "pellion/queue/pellion_session_reads.h"
#include "pellion/queue/pellion_work_orders.h"
#include "pellion/routing/pellion_model_routing.h"
#include "pellion/routing/pellion_model_switch.h"

namespace orvel {

namespace {

// Hands out a reference and no ownership: it holds good while the parameters it came from, or
// another owner, keep the runtime alive.
PellionRuntime& queue_runtime(DecodedParameters& parameters) { return parameters.state<PellionRuntime>(0); }
// Throws when the value is not a string, null included, so an optional argument must be tested
// with is_null before it is read.
std::string queue_text(DecodedParameters& parameters, std::size_t index) {
    return parameters.value(index).get<std::string>();
}

// Steer and submit share this form of reply; an error text is passed on unchanged.
Result<CommandValue> queue_receipt_value(Result<PellionSubmitResult> result) {
    if (!result) return fail(std::move(result).error());
    return CommandValue::json_text(PellionSubmitResult_to_json_text(*result));
}

template <class T, class Writer>
CommandValue queue_list_value(const std::vector<T>& items, Writer to_value) {
    // Started as an array on purpose: a default-made json value is null, and an empty list would
    // then be answered as null and not as []. The ordered kind keeps keys in the order they were
    // inserted.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : items) list.push_back(to_value(item));
    return CommandValue(std::move(list));
}

}  // namespace

Result<CommandValue> pellion_cancel_background_job_command(const CommandContext&, DecodedParameters& parameters) {
    // Both ids are trimmed here, so blanks around them do no harm; the other commands of this file
    // pass their ids on as given.
    TRY(cancel_pellion_background_job(queue_runtime(parameters), trim_unicode_whitespace(queue_text(parameters, 1)),
                                      trim_unicode_whitespace(queue_text(parameters, 2))));
    return CommandValue();
}

Result<CommandValue> pellion_delete_queued_turn_command(const CommandContext&, DecodedParameters& parameters) {
    TRY(delete_pellion_queued_turn(queue_runtime(parameters), queue_text(parameters, 1), queue_text(parameters, 2)));
    return CommandValue();
}

Result<CommandValue> pellion_list_background_jobs_command(const CommandContext&, DecodedParameters& parameters) {
    auto jobs = TRY(list_pellion_background_jobs(queue_runtime(parameters), queue_text(parameters, 1)));
    return queue_list_value(jobs, BackgroundJob_to_json_value);
}

Result<CommandValue> pellion_models_command(const CommandContext&, DecodedParameters&) {
    // The options come as finished JSON text and need no runtime, so the parameters are left
    // unread.
    return CommandValue::json_text(pellion_model_options_json());
}

Result<CommandValue> pellion_set_model_command(const CommandContext&, DecodedParameters& parameters) {
    std::optional<std::string> session_id;
    // Null becomes nullopt, no session named, while an empty text would still be passed on as a
    // session id.
    if (!parameters.value(2).is_null()) session_id = parameters.value(2).get<std::string>();
    TRY(set_pellion_model(queue_runtime(parameters), queue_text(parameters, 1), session_id));
    return CommandValue();
}

Result<CommandValue> pellion_set_model_policy_command(const CommandContext&, DecodedParameters& parameters) {
    auto session = TRY(set_pellion_model_policy(queue_runtime(parameters), queue_text(parameters, 1),
                                                queue_text(parameters, 2)));
    // Replies with the session that the call returned, unlike pellion_set_model_command, which
    // answers with an empty value.
    return CommandValue(CodingSession_to_json_value(session));
}

Result<CommandValue> pellion_steer_queued_turn_command(const CommandContext&, DecodedParameters& parameters) {
    return queue_receipt_value(
        steer_pellion_queued_turn(queue_runtime(parameters), queue_text(parameters, 1), queue_text(parameters, 2)));
}

Result<CommandValue> pellion_submit_work_order_command(const CommandContext&, DecodedParameters& parameters) {
    PellionWorkOrderSubmission submission;
    submission.session_id = queue_text(parameters, 1);
    submission.instruction = queue_text(parameters, 2);
    // A bad attachment list returns from here, before anything is submitted; the submission goes
    // out last, as a whole.
    submission.attachments = TRY(read_pellion_attachment_list_value(parameters.value(3)));
    submission.mode = queue_text(parameters, 4);
    submission.request_id = queue_text(parameters, 5);
    return queue_receipt_value(submit_pellion_work_order(queue_runtime(parameters), submission));
}

Result<CommandValue> pellion_update_queued_turn_command(const CommandContext&, DecodedParameters& parameters) {
    auto turn = TRY(update_pellion_queued_turn(queue_runtime(parameters), queue_text(parameters, 1),
                                               queue_text(parameters, 2), queue_text(parameters, 3)));
    // The view builder takes a list, so the one turn is wrapped in a list and the first view is
    // taken. Calling front on an empty list is undefined, so this relies on the builder giving a
    // view for the turn.
    return CommandValue(QueuedTurnView_to_json_value(collect_queued_turn_views({turn}).front()));
}

// The operations below run once the body has returned: each owns a copy of the decoded
// parameters, and with it a reference to the host.
Result<CommandValue> pellion_events_command(const CommandContext& context, DecodedParameters& parameters) {
    // The lambda is mutable because the copied parameters would otherwise be const inside it,
    // while queue_runtime and queue_text take them by plain reference.
    return run_on_blocking_pool(context, "Pellion event-tail worker failed: ", [parameters]() mutable -> Result<CommandValue> {
        auto events = TRY(read_pellion_events(queue_runtime(parameters), queue_text(parameters, 1),
                                              parameters.value(2).get<std::uint64_t>()));
        // Parentheses and not braces: nlohmann may read a braced value as a list of one element
        // and wrap the events once more.
        return CommandValue(nlohmann::json(std::move(events)));
    });
}

Result<CommandValue> pellion_list_queued_turns_command(const CommandContext& context, DecodedParameters& parameters) {
    return run_on_blocking_pool(context, "Pellion queued-turn worker failed: ", [parameters]() mutable -> Result<CommandValue> {
        auto turns = TRY(list_pellion_queued_turns(queue_runtime(parameters), queue_text(parameters, 1)));
        // The list holds views already, so it is written without the conversion that the update
        // command makes.
        return queue_list_value(turns, QueuedTurnView_to_json_value);
    });
}

Result<CommandValue> pellion_list_sessions_command(const CommandContext& context, DecodedParameters& parameters) {
    return run_on_blocking_pool(context, "Pellion session-list worker failed: ", [parameters]() mutable -> Result<CommandValue> {
        // No argument but the runtime is read; the copied parameters serve to reach the host and
        // to keep it alive.
        auto sessions = TRY(list_pellion_sessions(queue_runtime(parameters)));
        return queue_list_value(sessions, CodingSession_to_json_value);
    });
}

Result<CommandValue> pellion_list_work_orders_command(const CommandContext& context, DecodedParameters& parameters) {
    return run_on_blocking_pool(context, "Pellion work-order worker failed: ", [parameters]() mutable -> Result<CommandValue> {
        auto orders = TRY(list_pellion_work_orders(queue_runtime(parameters), queue_text(parameters, 1)));
        return queue_list_value(orders, PellionWorkOrder_to_json_value);
    });
}

Result<CommandValue> pellion_transcript_page_command(const CommandContext& context, DecodedParameters& parameters) {
    return run_on_blocking_pool(context, "Pellion transcript worker failed: ", [parameters]() mutable -> Result<CommandValue> {
        std::optional<std::uint64_t> before;
        // Null leaves the bound unset, while 0 is passed on as a real bound, so the two must stay
        // apart.
        if (!parameters.value(2).is_null()) before = parameters.value(2).get<std::uint64_t>();
        auto page = TRY(read_pellion_transcript_page(queue_runtime(parameters), queue_text(parameters, 1), before));
        return CommandValue::json_text(write_pellion_transcript_page(page));
    });
}

}  // namespace orvel
