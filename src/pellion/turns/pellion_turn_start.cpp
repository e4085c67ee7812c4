/*
 * Takes one direct instruction or a batch of queued turns through to a running turn thread. The
 * dispatcher takes a snapshot of the session, picks a model, checks that its runtime is ready and
 * builds the instruction, then hands these to the launch step together with the account, model and
 * policy it saw. The launch step opens the account again and refuses if those values have moved.
 * It changes the stored record, saves it and registers the active run, undoing the record when the
 * save or the registration fails. The thread starts last, from the finished plan.
 */
#include "pellion/turns/pellion_turn_start.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/text.h"
#include "pellion/attachments/pellion_attachments.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_runtime.h"
#include "pellion/sessions/pellion_remote_turn_host.h"
#include "pellion/pellion_session_events.h"
#include "pellion/native/pellion_persona_memory.h"
#include "pellion/native/pellion_persona_prompt.h"
#include "pellion/routing/pellion_model_routing.h"
#include "pellion/turns/pellion_session_driver.h"
#include "pellion/turns/pellion_stream_journal.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_outcomes.h"

namespace orvel {

// Callers can compare the result with one fixed text, whatever wording the account layer used.
// Text that matches none of the patterns comes back unchanged.
std::string normalize_pellion_authority_error(std::string_view text) {
    // The memory denial has to open the text, while "account authority" may stand anywhere in it.
    if (text.starts_with("memory authorization denied") || text.find("account authority") != std::string_view::npos ||
        text == pellion_authority_changed_text)
        return std::string(pellion_authority_changed_text);
    return std::string(text);
}

bool has_pellion_user_message_for_request(const std::vector<nlohmann::json>& events, std::string_view request_id) {
    // Each field is checked for presence and type before it is read, so events without a request
    // id, or with a null one, simply don't match.
    return std::any_of(events.begin(), events.end(), [&](const nlohmann::json& event) {
        if (!event.is_object()) return false;
        auto kind = event.find("kind");
        auto request = event.find("requestId");
        return kind != event.end() && kind->is_string() && *kind == "user_message" && request != event.end() &&
               request->is_string() && request->get<std::string>() == request_id;
    });
}

// A batch of 3 gives "3 queued messages delivered" and ignores the headline. A size of 0 or 1 uses
// the headline, so "Fix login\r\nthen test" gives "Fix login".
std::string pellion_turn_start_last_line(std::size_t batch_size, std::string_view headline) {
    if (batch_size >= 2) return std::to_string(batch_size) + " queued messages delivered";
    // Without a newline, find returns npos and substr keeps the whole headline.
    auto line = headline.substr(0, headline.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(utf8_prefix_scalars(line, 120));
}

// The access opened here is held until return, so the checks, the record change, the save and the
// run registration work on one view of the store. Refusals before the store is touched need no
// undo; later ones put the copy back.
Result<PellionTurnLaunch> prepare_pellion_turn_launch(PellionRuntime& runtime, const PellionTurnStartInput& input) {
    auto access = TRY(open_pellion_account_access(runtime));
    // The dispatcher's snapshot used an earlier access that has since ended, so another account
    // may be active by now.
    if (access.account_ref() != input.expected_account_ref) return fail(std::string(pellion_authority_changed_text));
    auto* record = TRY(access.session(input.session_id));
    auto& session = record->session;
    // The model was routed from the snapshot's model and policy. A pending switch or a changed
    // value makes that choice stale, and it is reported with the same text as an account change.
    if (session.pending_model_id || session.model_id != input.expected_model_id ||
        session.model_policy != input.expected_model_policy)
        return fail(std::string(pellion_authority_changed_text));
    // This is what keeps a second dispatch out: the first one sets "working" below before it gives
    // up access.
    if (session.status == "switching" || session.status == "working")
        return fail("Pellion is already working in this session.");
    auto workspace = TRY(resolve_pellion_session_workspace(session));
    // This id is both the session's runtime value and the key of its native session entry.
    const std::string runtime_id(pellion_runtime_kind_id(input.kind));
    // Every turn starts a fresh runtime conversation: the earlier exchanges travel in the prompt.
    PellionPersonaPromptInput persona;
    persona.conversation_key = input.session_id;
    persona.runtime_name = runtime_id;
    // The first user message names the turn: the captured facts and the node's trace point at it.
    if (!input.user_messages.empty()) persona.second_key = input.user_messages.front().message_id;
    persona.instruction = input.instruction;
    // The queued turns being launched now are left out by request id, since their words already
    // travel in the instruction.
    persona.earlier_transcript = collect_pellion_turn_assistant_text(record->events, input.excluded_request_ids);
    persona.capture_allowed = true;
    persona.extra_note = input.routing_note;
    auto instruction = build_pellion_persona_prompt(persona, pellion_memory_persona_sources(runtime.memory));
    // Shutdown is tested again because it may have begun since the dispatcher looked, and this is
    // the last test before the record changes.
    if (runtime.stopping.load()) return fail("ORVEL OS is shutting down; queued work remains saved.");

    // A phone turn whose cancellation is under way never starts, also when it waited in
    // the queue or in a batch handed back after a stop.
    auto is_fenced = [&](const std::optional<std::string>& request_id) -> Result<bool> {
        // A turn without a request id can't be matched to a cancellation, so it counts as not
        // fenced.
        if (!request_id) return false;
        return is_pellion_request_fenced(runtime, access.account_ref(), input.session_id, *request_id);
    };
    // A direct turn has no queue entry to remove, so it is refused before the store is copied.
    if (input.batch.empty() && TRY(is_fenced(input.request_id))) return fail(std::string(pellion_fenced_request_text));
    std::vector<QueuedTurn> batch;
    std::vector<std::string> fenced_ids;
    // Splits the batch into turns to run and ids to drop. With A, B and C queued and B fenced,
    // batch becomes A and C, and fenced_ids holds B.
    for (const auto& turn : input.batch) {
        if (TRY(is_fenced(turn.request_id))) fenced_ids.push_back(turn.request_id);
        else batch.push_back(turn);
    }

    // This is the undo point for the whole store. It must be taken before the first change to the
    // record, and each failing path below moves it back.
    auto copy = access.store();
    auto is_fenced_id = [&](const std::string& id) {
        return std::find(fenced_ids.begin(), fenced_ids.end(), id) != fenced_ids.end();
    };
    if (!fenced_ids.empty()) {
        // Erasing fenced turns here takes them out of the queue for good once the save succeeds,
        // so a later dispatch doesn't meet them again.
        std::erase_if(record->pending_turns, [&](const QueuedTurn& turn) { return is_fenced_id(turn.request_id); });
        record->session.queued_count = record->pending_turns.size();
        // With no turn left to run, the shortened queue is still saved before the refusal;
        // otherwise the dropped turns would be back after a reload.
        if (batch.empty()) {
            auto saved = save_pellion_state(runtime.paths.state_file, access.store());
            if (!saved) {
                access.store() = std::move(copy);
                return fail(saved.error());
            }
            return fail(std::string(pellion_fenced_request_text));
        }
    }
    if (!batch.empty()) {
        // The in-flight slot holds one batch. Overwriting it would lose turns that are no longer
        // in the pending queue.
        if (!record->inflight_queued_batch.empty()) {
            access.store() = std::move(copy);
            return fail("Pellion already has a queued batch in handoff.");
        }
        // Each turn must still be pending before any is moved. One that has left the queue since
        // the caller read it fails the launch and restores the store, fenced turns included.
        for (const auto& turn : batch) {
            bool pending = std::any_of(record->pending_turns.begin(), record->pending_turns.end(),
                                       [&](const QueuedTurn& queued) { return queued.request_id == turn.request_id; });
            if (!pending) {
                access.store() = std::move(copy);
                return fail("A queued Pellion turn is no longer pending.");
            }
        }
        std::erase_if(record->pending_turns, [&](const QueuedTurn& queued) {
            return std::any_of(batch.begin(), batch.end(),
                               [&](const QueuedTurn& turn) { return turn.request_id == queued.request_id; });
        });
        // The batch leaves the pending queue but stays in the record and is saved with it, so it
        // can be put back if the turn doesn't start or is stopped.
        record->inflight_queued_batch = batch;
        record->session.queued_count = record->pending_turns.size();
        set_pellion_work_order_status(*record, collect_queued_turn_work_order_ids(batch), "running", std::nullopt,
                                      unix_time_millis_now());
    }
    // Recorded before the save, so the accepted id and the "working" status reach the state file
    // together.
    if (input.request_id) remember_accepted_pellion_request_id(*record, *input.request_id);
    // Dropping the stored native session for this runtime keeps the turn from resuming an older
    // conversation, whose exchanges are already in the prompt.
    record->native_sessions.erase(runtime_id);
    session.runtime = runtime_id;
    session.model_id = input.model_to_seat;
    session.status = "working";
    session.updated_at = unix_time_millis_now();
    // Counts the turns left after fencing: a batch of 3 with one fenced reads "2 queued messages
    // delivered". An empty input batch counts as one direct turn.
    session.last_line = pellion_turn_start_last_line(input.batch.empty() ? 1 : batch.size(), input.headline);
    for (const auto& message : input.user_messages) {
        if (message.request_id && is_fenced_id(*message.request_id)) continue;
        // A relaunched turn may have its message in the events from an earlier attempt; writing it
        // again would show it twice.
        if (message.request_id && has_pellion_user_message_for_request(record->events, *message.request_id)) continue;
        nlohmann::json attachments = nlohmann::json::array();
        for (const auto& attachment : message.attachments)
            attachments.push_back(nlohmann::json::parse(PellionAttachment_to_json_value(attachment).dump()));
        (void)append_pellion_session_event(
            *record, nlohmann::json{{"kind", "user_message"},
                                    {"text", message.text},
                                    {"attachments", std::move(attachments)},
                                    {"messageId", message.message_id},
                                    {"requestId", message.request_id ? nlohmann::json(*message.request_id) : nullptr}});
    }
    (void)append_pellion_session_event(*record, nlohmann::json{{"kind", "thinking"}, {"label", "Pellion is thinking"}});
    // The record is saved before the run is registered, so a failed save only has to restore the
    // store in memory.
    auto saved = save_pellion_state(runtime.paths.state_file, access.store());
    if (!saved) {
        access.store() = std::move(copy);
        return fail(saved.error());
    }

    PellionTurnLaunch launch;
    launch.account_ref = access.account_ref();
    launch.session_id = input.session_id;
    launch.workspace = std::move(workspace);
    launch.instruction = std::move(instruction);
    launch.cancel = new_pellion_cancel_token();
    launch.launch_state = std::make_shared<PellionLaunchState>();
    launch.model_id = input.model_to_seat;
    launch.kind = input.kind;
    // Fenced ids are left out, so the run is registered only for the requests it really carries.
    for (const auto& id : input.run_request_ids)
        if (!is_fenced_id(id)) launch.request_ids.push_back(id);
    // Put back and saved again when the run cannot be registered: a "working" session
    // without a run would refuse every later turn until a restart.
    auto roll_back = [&](std::string error) -> Result<PellionTurnLaunch> {
        // The copy is moved out, so this may run once only; both uses return straight away. The
        // second save is best effort, and the caller gets the original error.
        access.store() = std::move(copy);
        (void)save_pellion_state(runtime.paths.state_file, access.store());
        return fail(std::move(error));
    };
    // The plan keeps this number so that the later restore and failure steps can pass on which
    // account generation the turn began under.
    auto generation = current_pellion_account_generation(runtime, launch.account_ref);
    if (!generation) return roll_back(generation.error());
    launch.generation = *generation;
    // The run shares its cancel token and launch state with the plan, so a stop that finds the run
    // acts on the same objects the turn thread uses.
    auto inserted = insert_pellion_active_run(
        runtime, input.session_id,
        PellionActiveRun{launch.account_ref, launch.request_ids, launch.cancel, launch.launch_state});
    if (!inserted) return roll_back(inserted.error());
    return launch;
}

// An empty batch returns the direct text untouched. One turn gets the safety note alone; two or
// more also get numbered headings, such as "[Queued message 1 of 2]", in batch order.
std::string compose_pellion_batch_instruction(std::string_view direct_text, const std::vector<QueuedTurn>& batch) {
    // A turn's execution instruction, when it has one, replaces the text shown to the user.
    auto instruction_of = [](const QueuedTurn& turn) { return turn.execution_instruction.value_or(turn.text); };
    if (batch.empty()) return std::string(direct_text);
    if (batch.size() == 1)
        return "[Queued work safety] Reconcile the current workspace before changing state so work already completed "
               "during an interrupted handoff is not repeated.\n\n" +
               instruction_of(batch.front());
    std::string blocks;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) blocks += "\n\n";
        blocks += "[Queued message " + std::to_string(i + 1) + " of " + std::to_string(batch.size()) + "]\n" +
                  instruction_of(batch[i]);
    }
    return "[Queued work safety] Process every queued message in FIFO order. Reconcile the current workspace before "
           "changing state so work already completed during an interrupted handoff is not repeated.\n\n" +
           blocks;
}

namespace {

// What the dispatcher needs from the store, copied out so that routing and the readiness checks
// can run after access has ended. The launch step compares the account, model and policy again.
struct PellionDispatchSnapshot {
    std::string account_ref;
    std::string model_id;
    std::string model_policy;
    // Empty unless the batch's first turn belongs to a work order found in the record.
    std::optional<std::string> work_order_model;
    std::optional<std::string> peer_model;
    PellionSessionWorkspace workspace;
    bool delegate_enabled = true;
    // The batch's phone turns whose cancellation is under way.
    std::vector<std::string> fenced_request_ids;
};

// Reads the session without changing it. A busy or switching session is refused here, before the
// cost of routing; the launch step repeats the test because the status can change in between.
Result<PellionDispatchSnapshot> snapshot_pellion_dispatch(PellionRuntime& runtime, std::string_view session_id,
                                                          const std::vector<QueuedTurn>& batch) {
    auto access = TRY(open_pellion_account_access(runtime));
    auto* record = TRY(access.session(session_id));
    const auto& session = record->session;
    if (session.pending_model_id || session.status == "switching") return fail("Pellion is switching models.");
    if (session.status == "working") return fail("Pellion is already working in this session.");
    PellionDispatchSnapshot snapshot{access.account_ref(), session.model_id, session.model_policy, {}, {}, {}};
    snapshot.delegate_enabled = is_pellion_delegate_enabled(access.store(), snapshot.account_ref);
    // Only the first turn's work order is looked up, so its model and peer model apply to the
    // whole batch. A direct turn, or an order id not in the record, leaves both empty and the
    // model is routed.
    if (!batch.empty() && batch.front().work_order_id) {
        for (const auto& order : record->work_orders) {
            if (order.id != *batch.front().work_order_id) continue;
            snapshot.work_order_model = order.model_id;
            snapshot.peer_model = order.peer_model_id;
        }
    }
    snapshot.workspace = TRY(resolve_pellion_session_workspace(session));
    for (const auto& turn : batch)
        if (TRY(is_pellion_request_fenced(runtime, snapshot.account_ref, session_id, turn.request_id)))
            snapshot.fenced_request_ids.push_back(turn.request_id);
    return snapshot;
}

std::string new_pellion_user_message_id() { return "pellion-user-" + new_uuid_v4_hyphenated(); }

}  // namespace

// The order runs from checks that touch no session state to the launch step, which changes it.
// Until that step a failure returns with the queue as it was; after it, a failed thread start has
// to be undone.
Status dispatch_next_pellion_queued_turn(PellionRuntime& runtime, std::string_view session_id, std::string_view text,
                                         const std::vector<PellionAttachment>& attachments,
                                         const std::optional<std::string>& request_id,
                                         const std::vector<QueuedTurn>& batch,
                                         const std::optional<PellionLaunchExpectation>& expectation) {
    if (runtime.stopping.load()) return fail("ORVEL OS is shutting down; queued work remains saved.");
    TRY(require_pellion_local_execution_consent(runtime));
    std::vector<PellionAttachment> supplied = attachments;
    // A batch brings its own files, so the attachments argument is used only for a direct turn.
    // They are joined in batch order, which the slicing further down relies on.
    if (!batch.empty()) {
        supplied.clear();
        for (const auto& turn : batch) supplied.insert(supplied.end(), turn.attachments.begin(), turn.attachments.end());
    }
    // Checked again at launch: a queued file may have been deleted or replaced since it was attached.
    auto turn_attachments = TRY(prepare_pellion_attachments(supplied));
    // Run once for the full batch and again if cancelled turns are taken out. Blank text is
    // accepted only when there are attachments, and then a default instruction stands in. A batch
    // is never blank, because the safety note is added first.
    auto prepare_instruction = [&](const std::vector<QueuedTurn>& turns) -> Result<std::string> {
        auto prepared = std::string(trim_unicode_whitespace(compose_pellion_batch_instruction(text, turns)));
        if (!prepared.empty()) return prepared;
        if (turn_attachments.empty()) return fail("Pellion needs an instruction or attachment.");
        return std::string("Review the attached item(s).");
    };
    auto prepared = TRY(prepare_instruction(batch));
    // The lambda gathers both steps into one result, so an authority error from either gets the
    // common text below.
    auto snapshot = [&]() -> Result<PellionDispatchSnapshot> {
        TRY(require_pellion_account_authority(runtime));
        return snapshot_pellion_dispatch(runtime, session_id, batch);
    }();
    if (!snapshot) return fail(normalize_pellion_authority_error(snapshot.error()));
    // A cancelled phone turn is never heard by the runtime, neither its words nor its
    // attachments; the turn start drops it from the queue. A batch of nothing else is
    // left whole for the turn start to drop and refuse.
    std::vector<QueuedTurn> live = batch;
    if (!snapshot->fenced_request_ids.empty()) {
        const auto& fenced = snapshot->fenced_request_ids;
        std::vector<QueuedTurn> kept_turns;
        std::vector<PellionAttachment> kept_attachments;
        std::size_t at = 0;
        for (const auto& turn : batch) {
            // Prepared attachments form one flat list, cut by each turn's own count. For turns
            // with 2, 1 and 3 files and the second cancelled, the slices start at 0, 2 and 3, and
            // entries 0 to 1 and 3 to 5 are kept. The min keeps a slice inside the list if it is
            // shorter.
            const auto count = std::min(turn.attachments.size(), turn_attachments.size() - at);
            if (std::find(fenced.begin(), fenced.end(), turn.request_id) == fenced.end()) {
                kept_turns.push_back(turn);
                kept_attachments.insert(kept_attachments.end(), turn_attachments.begin() + at,
                                        turn_attachments.begin() + at + count);
            }
            // Moves on for cancelled turns too; otherwise the next turn would take their files.
            at += count;
        }
        if (!kept_turns.empty()) {
            live = std::move(kept_turns);
            turn_attachments = std::move(kept_attachments);
            // The first instruction was composed with the cancelled turns in it, so it is built
            // again from the kept ones, with the numbering and total to match.
            prepared = TRY(prepare_instruction(live));
        }
    }
    TRY(verify_pellion_session_folder(snapshot->workspace));

    // A work order keeps the model it was routed to; a turn is routed by the session's policy.
    std::string model;
    if (snapshot->work_order_model) {
        model = *snapshot->work_order_model;
    } else {
        CodingSession routed;
        // The router gets a bare session holding just the model and the policy from the snapshot.
        routed.model_id = snapshot->model_id;
        routed.model_policy = snapshot->model_policy;
        model = TRY(route_pellion_model_adaptively(runtime, routed, prepared));
    }
    const auto kind = pellion_runtime_kind_for_model(model);
    if (kind == PellionRuntimeKind::hermes) return fail("The selected Pellion model is not supported.");
    // Both the model and the route must match what the submitter saw. The check comes after
    // routing, since routing may pick another model than the session's.
    if (expectation && (expectation->model_id != model ||
                        expectation->runtime_route != "runtime.pellion." + std::string(pellion_runtime_kind_id(kind))))
        return fail("Pellion local model policy changed before provider launch.");
    if (!is_known_pellion_runtime_ready(runtime, kind))
        return fail(std::string(pellion_runtime_kind_label(kind)) +
                    " is offline or not ready on this computer. Install or sign in here, then try again.");
    // A work order with a peer needs both runtimes. Testing the second one here leaves the order
    // queued instead of starting half of it.
    if (snapshot->peer_model) {
        const auto peer = pellion_runtime_kind_for_model(*snapshot->peer_model);
        if (peer == PellionRuntimeKind::hermes) return fail("The Velmix peer model is not supported.");
        if (!is_known_pellion_runtime_ready(runtime, peer))
            return fail(std::string(pellion_runtime_kind_label(peer)) +
                        " is no longer ready. The Velmix work order remains queued without claiming a second-runtime "
                        "receipt.");
    }
    auto instruction = TRY(compose_pellion_runtime_instruction(prepared, turn_attachments, snapshot->workspace));

    PellionTurnStartInput input;
    input.expected_account_ref = snapshot->account_ref;
    input.session_id = std::string(session_id);
    input.expected_model_id = snapshot->model_id;
    input.expected_model_policy = snapshot->model_policy;
    input.kind = kind;
    input.instruction = std::move(instruction);
    input.routing_note = build_pellion_routing_context(runtime, snapshot->delegate_enabled, model);
    // The full batch goes along, cancelled turns included, because the launch step is what removes
    // those from the queue. Messages and run ids below come from the live turns only.
    input.batch = batch;
    input.work_order_ids = collect_queued_turn_work_order_ids(live);
    input.model_to_seat = model;
    std::optional<QueuedTurn> single_turn;
    if (batch.empty()) {
        input.request_id = request_id;
        input.headline = prepared;
        input.user_messages.push_back({prepared, turn_attachments, request_id, new_pellion_user_message_id()});
        if (request_id) input.run_request_ids.push_back(*request_id);
        QueuedTurn queued;
        // A direct turn may have no request id, but a queued turn needs one, so a fresh id is made
        // for the case that it is queued later.
        queued.request_id = request_id.value_or("resource-retry-" + new_uuid_v4_hyphenated());
        queued.text = prepared;
        queued.attachments = turn_attachments;
        queued.queued_at = unix_time_millis_now();
        single_turn = std::move(queued);
    } else {
        input.headline = live.front().text;
        for (const auto& turn : live) {
            input.user_messages.push_back({turn.text, turn.attachments, turn.request_id, new_pellion_user_message_id()});
            input.run_request_ids.push_back(turn.request_id);
            // Keeps these turns' own earlier events, such as from an interrupted attempt, out of
            // the transcript in the prompt.
            input.excluded_request_ids.push_back(turn.request_id);
        }
    }
    if (input.user_messages.empty()) return fail("Pellion could not prepare the user message.");
    auto launch = prepare_pellion_turn_launch(runtime, input);
    if (!launch) return fail(normalize_pellion_authority_error(launch.error()));
    launch->single_turn = std::move(single_turn);

    // The plan is shared between the thread and this function, which still needs it if the thread
    // can't be started.
    auto shared_launch = std::make_shared<PellionTurnLaunch>(std::move(*launch));
    // Lock gives null when no shared pointer owns the runtime. The thread captures the strong
    // reference, so the runtime outlives the turn.
    auto runtime_ref = runtime.weak_from_this().lock();
    auto started = runtime_ref ? start_pellion_turn_thread(runtime, [runtime_ref, shared_launch] {
        drive_pellion_session_turn(*runtime_ref, *shared_launch);
        // Runs after the driver has returned, so the turn is over before its requests' final
        // states are handed off.
        hand_off_pellion_remote_terminals(*runtime_ref, shared_launch->account_ref, shared_launch->session_id,
                                          shared_launch->request_ids);
    })
                               : Status(fail("the Pellion host is not shared"));
    if (!started) {
        // Without a thread nobody would ever end the turn: hand the batch back and leave
        // the session failed rather than "working" until the next start.
        const auto& plan = *shared_launch;
        // The run is released first, then the batch goes back to the queue, and the failure is
        // written last. The plan's account and generation go with these calls, as the active
        // account may have changed since the launch.
        release_pellion_active_run(runtime, plan.session_id, plan.cancel);
        restore_pellion_queued_batch(runtime, plan.account_ref, plan.generation, plan.session_id);
        auto error = "Pellion could not start its turn worker: " + started.error();
        (void)persist_failed_pellion_turn(runtime, plan.account_ref, plan.generation, plan.session_id, error);
        return fail(std::move(error));
    }
    return {};
}

}  // namespace orvel
