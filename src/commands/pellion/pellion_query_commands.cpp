/*
 * Answers the Pellion calls that may take long: status, runtime surveys, runtime options, usage,
 * and the native turn with its answer and stop. A body decodes and checks its arguments first,
 * takes an owning pointer to the runtime, and then posts the work with copies of what it needs, so
 * a bad argument fails before a job exists. Lists are answered as JSON text joined here from items
 * already written. The survey of several machines replies through a shared responder instead of
 * through its body, and the native turn also sends events through an emitter set on the runtime.
 */
#include "commands/pellion/pellion_query_commands.h"

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "commands/blocking_operation.h"
#include "commands/command_responder.h"
#include "commands/command_runtime.h"
#include "core/text.h"
#include "pellion/native/pellion_quarn_provider.h"
#include "pellion/native/pellion_native_turn.h"
#include "pellion/native/pellion_persona_memory.h"
#include "pellion/pellion_records.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_status_cache.h"
#include "pellion/pellion_usage_probes.h"
#include "pellion/sessions/pellion_runtime_survey.h"
#include "pellion/sessions/pellion_status_view.h"
#include "pellion/turns/pellion_turn_host.h"
#include "platform/shell/command_shell.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/quarn_command_state.h"
#include "workspace/workspace_db.h"

namespace orvel {

namespace {

// The page names each turn with a random UUID, as written by it: a made-up id could match a
// turn it did not ask for.
constexpr std::string_view turn_id_form = "not a UUID in its 36-character lower-case form";

// Accepts a text when parsing it gives back the very same text, so an id that parses but is
// spelled another way, with upper-case letters for example, is refused and not rewritten. Callers
// trim first, as a blank at either end would make the two differ.
bool is_turn_id(std::string_view turn) { return parse_pellion_uuid(turn) == turn; }

// A turn the page made under an account (one it held while the app was away, say) is the
// account's only: under another one signed in since, nothing of it reaches the model.
Status require_turn_account(const std::filesystem::path& root, const std::string& account_ref) {
    // No account was named, so there is nothing to compare and the workspace database is not
    // opened.
    if (account_ref.empty()) return {};
    // Opened afresh for each check, so the authority is the one on record at this moment and not
    // one kept from an earlier check.
    auto db = TRY(open_workspace_db(root));
    auto authority = TRY(require_account_authority(db));
    return check_request_account_ref(authority, account_ref);
}

// Gives shared ownership of the runtime, for work that runs after the command body has returned.
// The state must already be owned by a shared_ptr, or shared_from_this throws.
std::shared_ptr<PellionRuntime> query_host(DecodedParameters& parameters, std::size_t index) {
    return parameters.state<PellionRuntime>(index).shared_from_this();
}

// Joins items that write turns into JSON text, without parsing them again. A comma goes in once
// the text is longer than its opening bracket: items 1 and 2 give [ then [1 then [1,2 and at last
// [1,2]. An empty list gives [].
template <class T, class Writer>
std::string query_list_text(const std::vector<T>& items, Writer write) {
    std::string text = "[";
    for (const auto& item : items) text += (text.size() > 1 ? "," : "") + write(item);
    return text + "]";
}

// The reply of a survey answered piece by piece. A piece dropped unrun by a
// stopping runtime never comes: the call then answers that it did not finish.
class RuntimeHostSurveyReply {
public:
    explicit RuntimeHostSurveyReply(std::shared_ptr<CommandResponder> responder) : responder_(std::move(responder)) {}
    // Runs when the last holder lets go. The has_replied test keeps a survey that was answered
    // through send from being answered a second time.
    ~RuntimeHostSurveyReply() {
        if (!responder_->has_replied()) responder_->reject("Pellion could not survey runtimes: the blocking pool stopped");
    }
    // Sends the final answer, the whole list or the error; entries told on the way go out as
    // events and not through here.
    void send(Result<std::vector<PellionRuntimeHost>> hosts) {
        if (hosts) responder_->resolve(query_list_text(*hosts, write_pellion_runtime_host));
        else responder_->reject("Pellion could not survey runtimes: " + hosts.error());
    }

private:
    std::shared_ptr<CommandResponder> responder_;
};

// This computer on the blocking pool, each machine on the pool of waits, so a
// silent machine holds neither a task worker nor a blocking one; a machine whose
// answer is the minute's cached one is answered at once, with no wait's turn to take.
// With a survey id, each entry (this computer's too) also goes out as it comes,
// as "pellion-runtime-host-answered" {surveyId, host}: a screen asks for every
// host in one call and shows each as it answers.
void answer_runtime_host_survey_later(CommandRuntime& runtime, std::shared_ptr<CommandResponder> responder,
                                      std::shared_ptr<PellionRuntime> host, std::vector<RuntimeHostRequest> machines,
                                      bool force, EventSink* events, std::optional<std::string> survey_id) {
    // The survey's callback holds this object and each posted piece holds the survey, so it is
    // released, and its destructor runs, once the last piece has run or been dropped.
    auto reply = std::make_shared<RuntimeHostSurveyReply>(std::move(responder));
    PellionRuntimeHostSurvey::MachineAnswered told;
    // Without both a sink and a survey id the callback stays empty, and the entries appear in the
    // final list alone.
    if (events && survey_id)
        told = [events, id = *survey_id](const PellionRuntimeHost& machine) {
            // The id is the caller's text, so dump quotes and escapes it. The host is JSON already
            // and goes in as it is: quoting it would turn the object into a string.
            events->emit(pellion_runtime_host_answered_event,
                         "{\"surveyId\":" + nlohmann::json(id).dump() + ",\"host\":" +
                             write_pellion_runtime_host(machine) + "}");
        };
    // The machines are moved in here, so from this line on their count has to come from the survey
    // and not from the parameter.
    auto survey = std::make_shared<PellionRuntimeHostSurvey>(
        std::move(machines), force,
        [reply](Result<std::vector<PellionRuntimeHost>> hosts) { reply->send(std::move(hosts)); }, std::move(told));
    // The lambda shares ownership of the survey and the host, since this function may return
    // before the piece runs.
    runtime.post_blocking([survey, host] { survey->survey_this_computer(*host); });
    // Each machine is first tried on the spot; false means that no answer was at hand, and then it
    // is posted by its index. With three machines of which the second is cached, 0 and 2 are
    // posted and 1 is already done.
    for (std::size_t i = 0; i < survey->machine_count(); ++i)
        if (!survey->survey_machine_without_waiting(i)) runtime.post_waiting([survey, i] { survey->survey_machine(i); });
}

}  // namespace

Result<CommandValue> pellion_status_command(const CommandContext& context, DecodedParameters& parameters) {
    auto host = query_host(parameters, 0);
    // A null session id reaches the reader as nullopt, which is not the same as an empty text.
    std::optional<std::string> session_id;
    if (!parameters.value(1).is_null()) session_id = parameters.value(1).get<std::string>();
    return run_on_blocking_pool(context, "Pellion status worker failed: ", [=]() -> Result<CommandValue> {
        return CommandValue::json_text(write_pellion_status_snapshot(read_pellion_status(*host, session_id)));
    });
}

// Has two ways to answer. With a responder and at least one machine, the survey is split into
// pieces and the reply comes later. Otherwise one blocking job answers with the whole list, and a
// survey id, though still checked, leads to no events.
Result<CommandValue> pellion_runtime_hosts_command(const CommandContext& context, DecodedParameters& parameters) {
    auto host = query_host(parameters, 0);
    auto machines = read_pellion_machines_argument(&parameters.value(1));
    if (!machines) return fail(invalid_args_text(context.command, "machines", machines.error()));
    // An absent machines argument and an empty list come to the same here: no requests, and so the
    // single blocking job below.
    auto requests = machines->value_or(std::vector<RuntimeHostRequest>{});
    // Null means not forced. The null test must come first, since get<bool> throws on null.
    const bool force = !parameters.value(2).is_null() && parameters.value(2).get<bool>();
    std::optional<std::string> survey_id;
    if (!parameters.value(4).is_null()) survey_id = parameters.value(4).get<std::string>();
    // An empty id is refused and not taken as absent; absent means null and skips this test.
    if (survey_id && (survey_id->empty() || survey_id->size() > 128))
        return fail(invalid_args_text(context.command, "surveyId", "must be 1 to 128 characters"));
    if (context.responder && !requests.empty()) {
        // The requests and the id are moved away here, so this branch has to return before the
        // code below that reads the requests.
        answer_runtime_host_survey_later(context.services.runtime, context.responder, host, std::move(requests), force,
                                         &parameters.shell(3).events(), std::move(survey_id));
        // The answer comes through the responder that RuntimeHostSurveyReply now holds.
        return CommandValue::no_reply();
    }
    return run_on_blocking_pool(context, "Pellion could not survey runtimes: ", [=]() -> Result<CommandValue> {
        auto hosts = survey_pellion_runtime_hosts(*host, requests, force);
        return CommandValue::json_text(query_list_text(hosts, write_pellion_runtime_host));
    });
}

Result<CommandValue> pellion_native_runtime_options_command(const CommandContext& context,
                                                            DecodedParameters& parameters) {
    // The context is taken from the state here in the body and copied into the job, which then has
    // no need of the decoded parameters.
    auto quarn = quarn::quarn_runtime_context(parameters.state<QuarnCommandState>(0));
    auto host = query_host(parameters, 1);
    return run_on_blocking_pool(context, "Pellion runtime discovery worker failed: ", [=]() -> Result<CommandValue> {
        // An error in reading the provider's option fails the command before the native runtimes
        // are discovered, so no partial list is answered.
        auto provider = TRY(quarn::read_pellion_provider_runtime_option(quarn));
        auto options = discover_pellion_native_runtime_options(*host, std::move(provider));
        return CommandValue::json_text(query_list_text(options, write_pellion_runtime_option));
    });
}

Result<CommandValue> pellion_usage_command(const CommandContext& context, DecodedParameters& parameters) {
    auto host = query_host(parameters, 0);
    return answer_after_blocking(
        context, [] { return collect_pellion_usage_windows(); },
        [host](Result<std::vector<PellionUsageWindow>> collected) -> Result<CommandValue> {
            // A job that failed or was dropped reported nothing: it answers an empty list
            // and leaves the last report, which routing reads, as it was.
            const bool reported = collected.has_value();
            auto windows = std::move(collected).value_or(std::vector<PellionUsageWindow>{});
            // A run that collected zero windows still counts as reported and is stored; a failed
            // run answers the same [] but stores nothing.
            if (reported) store_pellion_usage_snapshot(*host, windows);
            return CommandValue::json_text(query_list_text(windows, write_pellion_usage_window));
        });
}

// Checks the arguments, sets the event emitter, then runs the turn as one blocking job. Success is
// answered with an empty value; the answer command asks for the turn's answer by conversation and
// turn id.
Result<CommandValue> pellion_native_turn_command(const CommandContext& context, DecodedParameters& parameters) {
    auto quarn = quarn::quarn_runtime_context(parameters.state<QuarnCommandState>(0));
    auto host = query_host(parameters, 1);
    auto& shell = parameters.shell(2);
    auto messages = read_pellion_messages_argument(&parameters.value(4));
    if (!messages) return fail(invalid_args_text(context.command, "messages", messages.error()));
    PellionNativeTurnRequest request;
    request.messages = std::move(*messages);
    // This default stands when the choice is null, empty or all blanks; any other choice is stored
    // trimmed.
    request.runtime_choice = "provider";
    if (!parameters.value(5).is_null()) {
        const auto given = parameters.value(5).get<std::string>();
        const auto chosen = trim_unicode_whitespace(given);
        if (!chosen.empty()) request.runtime_choice = chosen;
    }
    if (!parameters.value(6).is_null()) request.model_id = parameters.value(6).get<std::string>();
    // Trimmed before the form check below, so blanks around a well-formed id do not get it
    // refused.
    if (!parameters.value(7).is_null())
        request.turn_id = std::string(trim_unicode_whitespace(parameters.value(7).get<std::string>()));
    // A blank id is none given: the core names the turn.
    if (!request.turn_id.empty() && !is_turn_id(request.turn_id))
        return fail(invalid_args_text(context.command, "turnId", turn_id_form));
    // Taken as given, untrimmed. An empty reference makes require_turn_account pass without a
    // check.
    if (!parameters.value(8).is_null()) request.account_ref = parameters.value(8).get<std::string>();
    const auto conversation = parameters.value(3).get<std::string>();
    request.conversation_id = trim_unicode_whitespace(conversation);
    // A blank conversation id gets the same text as a turn job that brought back no outcome, not
    // an invalid-argument text.
    if (request.conversation_id.empty()) return fail(std::string(pellion_no_provider_text));
    // Set before the job is posted, so that the turn's first event finds it. The emitter refers to
    // the shell's event sink without owning it, so the sink must outlive the emitter's use.
    set_pellion_event_emitter(*host, [&events = shell.events()](std::string_view name, std::string_view payload) -> Status {
        events.emit(name, std::string(payload));
        return {};
    });
    return answer_after_blocking(
        context,
        [=]() -> Status {
            // Refuses the turn before it starts; the error comes back as the turn's own status.
            TRY(require_turn_account(host->workspace_root, request.account_ref));
            // Checked again as the provider's key is taken: an account signed in meanwhile has its own.
            auto resolver = [&quarn, &host, &request](const std::optional<std::string>& model)
                -> Result<PellionNativeProvider> {
                TRY(require_turn_account(host->workspace_root, request.account_ref));
                return quarn::resolve_pellion_direct_provider(quarn, model);
            };
            // The resolver refers to the job's own copies of quarn, host and request, so it can be
            // used while this call runs and must not be kept beyond it.
            return run_pellion_native_turn(*host, request, resolver, pellion_memory_persona_sources(host->memory));
        },
        [](Result<Status> outcome) -> Result<CommandValue> {
            // There are two layers: the outer result has no value when the job itself failed or
            // was dropped, and gets the general text; the inner status is the turn's own error and
            // is passed on word for word.
            if (!outcome) return fail(std::string(pellion_no_provider_text));
            if (!*outcome) return fail(outcome->error());
            return CommandValue();
        });
}

Result<CommandValue> pellion_native_turn_answer_command(const CommandContext& context, DecodedParameters& parameters) {
    auto host = query_host(parameters, 0);
    const auto conversation = std::string(trim_unicode_whitespace(parameters.value(1).get<std::string>()));
    const auto turn = std::string(trim_unicode_whitespace(parameters.value(2).get<std::string>()));
    if (conversation.empty()) return fail(invalid_args_text(context.command, "conversationId", "a blank text"));
    // A blank id would fail the form test as well; testing for it first gives the plainer reason.
    if (turn.empty()) return fail(invalid_args_text(context.command, "turnId", "a blank text"));
    if (!is_turn_id(turn)) return fail(invalid_args_text(context.command, "turnId", turn_id_form));
    return run_on_blocking_pool(context, "Pellion turn answer worker failed: ", [=]() -> Result<CommandValue> {
        auto answer = TRY(take_pellion_native_turn_answer(*host, conversation, turn));
        // The ids written back are the trimmed ones, which may differ in blanks from what the
        // caller sent.
        return CommandValue::json_text(write_pellion_native_turn_answer(conversation, turn, answer));
    });
}

Result<CommandValue> pellion_native_turn_stop_command(const CommandContext& context, DecodedParameters& parameters) {
    auto host = query_host(parameters, 0);
    const auto conversation = std::string(trim_unicode_whitespace(parameters.value(1).get<std::string>()));
    const auto turn = std::string(trim_unicode_whitespace(parameters.value(2).get<std::string>()));
    if (conversation.empty()) return fail(invalid_args_text(context.command, "conversationId", "a blank text"));
    // A blank turn id has no test of its own here: it fails the form test and is refused with that
    // text.
    if (!is_turn_id(turn)) return fail(invalid_args_text(context.command, "turnId", turn_id_form));
    return run_on_blocking_pool(context, "Pellion turn stop worker failed: ", [=]() -> Result<CommandValue> {
        TRY(stop_pellion_native_turn(*host, conversation, turn));
        return CommandValue();
    });
}

}  // namespace orvel
