/*
 * Drives one run through provider calls and tool phases until an answer, a pause, a failure or a
 * limit ends it. The loop claims the run, restores its iteration count, elapsed time and earlier
 * tool calls from the store, then goes round: limits and checkpoint first, next a request and its
 * dispatch, and last a tool phase or a final answer. QuarnToolLoopState carries history, skill
 * allowlist and pending instruction from one pass to the next. The remaining functions store the
 * endings for a timeout and for the iteration limit, and word the follow-up sent when an answer
 * merely promises work.
 */
#include "quarn/runtime/quarn_run_loop.h"

#include <array>

#include "core/database.h"
#include "core/text.h"
#include "core/time.h"
#include "quarn/provider/provider_chat_client.h"
#include "quarn/provider/secret_redaction.h"
#include "quarn/runtime/quarn_provider_context.h"
#include "quarn/runtime/quarn_run_checkpoints.h"
#include "quarn/runtime/quarn_stream_dispatch.h"
#include "quarn/runtime/quarn_tool_outcomes.h"
#include "quarn/runtime/quarn_tool_phase.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_run_counters.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_tool_batches.h"

namespace orvel {

namespace {

// Counted in Unicode scalars, not bytes, so the cut cannot land inside a UTF-8 sequence.
constexpr std::size_t kRunLoopContinuationProseScalars = 2400;

// A run waiting for approval counts as ended here: its status must have moved on from
// requires_action before the loop will drive it again.
bool run_loop_is_terminal(std::string_view status) {
    return status == "completed" || status == "failed" || status == "cancelled" || status == "requires_action";
}

// finish_quarn_run_with_limit_note searches the answer for this exact sentence, and the fallback
// response opens with the same words. Change both together, or the fallback answer will carry the
// note twice.
std::string run_loop_limit_note(std::int64_t limit) {
    return "I reached the configured " + std::to_string(limit) + "-iteration limit.";
}

// Run time as the sum of what had passed before this call (offset) and what the monotonic clock
// has counted since start. With an offset of 50 s and a limit of 60 s, the limit is reached after
// 10 more seconds.
struct RunLoopClock {
    std::chrono::nanoseconds offset{0};
    std::chrono::steady_clock::time_point start;
    const QuarnRunClocks* clocks = nullptr;

    // Whole seconds, rounded down: 59.9 s has not reached a limit of 60, 60.0 s has. A limit of
    // zero is reached at once.
    bool reached(std::int64_t limit_seconds) const {
        const auto elapsed = offset + (clocks->monotonic() - start);
        return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >= limit_seconds;
    }
};

// Without a callback the run counts as not stopped.
bool is_stopped_at_exit(const QuarnRunContext& context) {
    return context.stopped_at_exit && context.stopped_at_exit();
}

// Closes the iteration in the store with the number of calls the reply asked for, the number
// completed and the reply's usage. The loop passes 0 as completed because its own uses are passes
// in which no tool ran.
Status run_loop_finish_iteration(QuarnStore& store, std::string_view run_id, std::uint64_t counter,
                                 const quarn::ProviderChatReply& response, std::int64_t completed,
                                 std::int64_t compacted) {
    return complete_quarn_run_iteration(store, run_id, static_cast<std::int64_t>(counter), response.response_id,
                                        static_cast<std::int64_t>(response.tool_calls.size()), completed,
                                        response.usage, compacted);
}

// One more provider call after the last counted iteration. It starts and finishes no iteration, so
// its usage is stored through a call of its own. A failed dispatch does not fail the run: the
// fallback text takes the place of the answer. A stop at exit is tested before that, since nothing
// may be written for such a run.
Result<QuarnTurnResult> run_loop_forced_final(const QuarnRunContext& context, std::string_view run_id,
                                              const QuarnRuntimeSettings& settings, QuarnToolLoopState& state) {
    QuarnStore& store = *context.store;
    auto run = TRY(read_quarn_run(store, run_id));
    const std::string note = run_loop_limit_note(settings.iteration_limit);
    auto request = TRY(build_quarn_provider_request(context, run, false, build_forced_final_instruction(note),
                                                    state.skill_allowlist, &state.history, &settings));
    emit_quarn_run_phase(context.event_sink, run_id, "finalizing");
    auto dispatched = dispatch_quarn_provider_stream(context, run_id, request);
    if (!dispatched && is_stopped_at_exit(context)) return fail(std::string(kQuarnRunLeftAtExit));
    quarn::ProviderChatReply response =
        dispatched ? std::move(*dispatched) : build_iteration_limit_fallback_response(run.model, settings.iteration_limit);
    TRY(record_quarn_finalization_usage(store, run_id, response.usage));
    // Read now because the response is moved away on the next statement.
    const bool whole = response.is_whole();
    TRY(finish_quarn_run_with_limit_note(store, run_id, std::move(response), note));
    // A forced answer cut off keeps the exit reason that says so.
    if (whole)
        TRY(record_quarn_run_exit_reason(store, run_id,
                                         "max_iterations_reached(" + std::to_string(settings.iteration_limit) + ")"));
    return read_quarn_run_latest_assistant_message(store, run_id);
}

}  // namespace

// A start time that cannot be parsed also gives none. The loop then keeps a zero offset and counts
// from its own start.
std::optional<std::chrono::nanoseconds> elapsed_since_timestamp(std::string_view started_at,
                                                                std::chrono::system_clock::time_point now) {
    auto parsed = parse_rfc3339(started_at);
    if (!parsed) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *parsed);
    if (elapsed.count() < 0) return std::nullopt;
    return elapsed;
}

// Names the configured limit, not the time really used: a limit of 90 gives the duration "90s" and
// the exit reason "timeout(90s)". The status changes first; if that is refused, neither the exit
// reason nor the receipt is written.
Result<QuarnTurnResult> fail_quarn_run_on_timeout(QuarnStore& store, std::string_view run_id, std::int64_t limit) {
    const std::string duration = std::to_string(limit) + "s";
    const std::string exit_reason = "timeout(" + duration + ")";
    TRY(transition_quarn_run(store, run_id, "failed", std::nullopt, std::string("run_timeout"),
                             std::string("Quarn reached the configured run wall-clock timeout")));
    TRY(record_quarn_run_exit_reason(store, run_id, exit_reason));
    // Keys in byte order: "duration" then "exitReason".
    TRY(insert_quarn_receipt(store, std::string(run_id), std::nullopt, "run", "failed", "Quarn run timed out",
                             nlohmann::json{{"duration", duration}, {"exitReason", exit_reason}}));
    return read_quarn_run_latest_assistant_message(store, run_id);
}

// Makes sure the final text states the limit exactly once. With a limit of 5, " Done. " becomes
// the note, a blank line and "Done."; a text that already holds the note is only trimmed; an empty
// or absent text becomes the note plus a sentence saying that the remaining work was not run.
Result<QuarnTurnResult> finish_quarn_run_with_limit_note(QuarnStore& store, std::string_view run_id,
                                                         quarn::ProviderChatReply response, std::string_view note) {
    const std::string_view trimmed =
        response.text ? trim_unicode_whitespace(*response.text) : std::string_view();
    std::string final_text;
    if (!trimmed.empty())
        final_text = trimmed.find(note) != std::string_view::npos ? std::string(trimmed)
                                                                  : std::string(note) + "\n\n" + std::string(trimmed);
    else
        final_text = std::string(note) + " I did not run the remaining tool work, and I am not claiming it completed.";
    // This overwrites the string that trimmed points into, so final_text has to be a finished copy
    // by now.
    response.text = final_text;
    // No tool phase follows a forced answer, so calls it still asks for must not be recorded with
    // it.
    response.tool_calls.clear();
    // Recorded as every final answer is, under the note that presents it: one cut off
    // (stopped at its length limit) is kept marked and fails the run.
    return record_quarn_provider_response(store, run_id, response, final_text);
}

// Used when the forced final call fails. It carries no tool calls and no usage of its own, only
// the model name and a text that already contains the limit note.
quarn::ProviderChatReply build_iteration_limit_fallback_response(std::string_view model, std::int64_t limit) {
    quarn::ProviderChatReply response;
    response.model = std::string(model);
    response.text = "I reached the configured " + std::to_string(limit) +
                    "-iteration limit. The durable tool receipts remain available for review.";
    return response;
}

// Plain substring search, so a phrase counts wherever it stands in the text. Only the text is
// lowered: new phrases must be written in lower case.
bool contains_unfulfilled_promise(std::string_view text) {
    // The array size must match the number of phrases. A spare slot would be an empty view, which
    // find reports as present in every text.
    static constexpr std::array<std::string_view, 17> phrases = {
        "i'll check",   "i will check",   "i'll look",     "i will look",    "i'll inspect",  "i will inspect",
        "i'll verify",  "i will verify",  "i'll retrieve", "i will retrieve", "i'll search",  "i will search",
        "let me check", "let me look",    "let me inspect", "i'll take care", "i will take care"};
    const std::string lowered = lower_ascii(text);
    for (auto phrase : phrases)
        if (lowered.find(phrase) != std::string::npos) return true;
    return false;
}

// The user's message goes in whole and only the prose is cut. Trimming comes before the cut, so
// leading blanks use up none of the allowance.
std::string build_unfulfilled_action_continuation(std::string_view user_text, std::string_view prose) {
    const std::string_view user = trim_unicode_whitespace(user_text);
    const std::string_view cut = utf8_prefix_scalars(trim_unicode_whitespace(prose), kRunLoopContinuationProseScalars);
    return "Quarn native unfulfilled-action continuation\nContinue the user's current turn with the same pinned "
           "provider, model, and credential authority.\nTools remain callable through structured tool_calls.\nThe "
           "prior prose is not final: it promised an action, but no tool ran.\nPerform the safe requested action now "
           "using the matching listed tool, or return final text that names the concrete blocker.\nDo not repeat the "
           "promise, describe what you would do, or claim success without a validated receipt.\n\nCurrent user "
           "message:\n" +
           std::string(user) + "\n\nPrior assistant working prose (not final):\n" + std::string(cut) +
           "\n\nReturn either structured tool_calls that act now or an honest final user-visible blocker.";
}

Result<QuarnTurnResult> run_quarn_agent_loop(const QuarnRunContext& context, std::string_view run_id) {
    if (context.store == nullptr) return fail("Quarn run has no store");
    QuarnStore& store = *context.store;
    auto initial = TRY(read_quarn_run(store, run_id));
    // Calling the loop again for an ended run returns its stored answer and claims nothing.
    if (run_loop_is_terminal(initial.status)) return read_quarn_run_latest_assistant_message(store, run_id);
    // Read once: the timeout and iteration limit stay the same for this whole call, even if the
    // stored settings change meanwhile.
    const auto settings = TRY(read_quarn_run_settings(store, run_id));
    // Comes before the claim, so a run that the checkpoint ends is never claimed for dispatch.
    if (auto ended = TRY(check_quarn_run_checkpoint(context, run_id, "before_provider_dispatch"))) return *ended;
    auto run = TRY(claim_quarn_run_for_dispatch(store, run_id));
    const auto prior_calls = TRY(list_quarn_run_prior_tool_calls(store, run));
    const std::size_t prior_count = prior_calls.size();

    // Filled from the calls stored before this point, so a resumed run still knows its earlier
    // effects and repeats instead of starting with empty guards.
    QuarnToolLoopState state;
    state.durable_effect_keys = collect_durable_effect_keys(prior_calls);
    // A negative count would turn into a huge unsigned number and trip the limit at once, hence
    // the clamp. A run stored with 3 iterations goes on with number 4.
    std::uint64_t counter = run.iteration_count < 0 ? 0 : static_cast<std::uint64_t>(run.iteration_count);
    RunLoopClock clock;
    clock.clocks = &context.clocks;
    // The stored start is a wall-clock time and cannot be compared with a monotonic reading. The
    // wall clock therefore supplies only the part before this call, and later adjustments of it do
    // not move the limit. Idle time since started_at counts too.
    if (run.started_at)
        if (auto elapsed = elapsed_since_timestamp(*run.started_at, context.clocks.utc())) clock.offset = *elapsed;
    clock.start = context.clocks.monotonic();
    seed_quarn_repeat_table(state, prior_calls);

    // At most one follow-up for an unkept promise in each call of the loop.
    bool continuation_allowed = true;
    // The answer that promised an action, kept while the follow-up is under way so that the run
    // still has an answer if that call fails.
    std::optional<quarn::ProviderChatReply> retained;
    // A negative limit becomes 0, which leads straight to the forced final answer.
    const std::uint64_t iteration_limit =
        settings.iteration_limit < 0 ? 0 : static_cast<std::uint64_t>(settings.iteration_limit);

    while (true) {
        if (clock.reached(settings.run_timeout_seconds))
            return fail_quarn_run_on_timeout(store, run_id, settings.run_timeout_seconds);
        if (auto ended = TRY(check_quarn_run_checkpoint(context, run_id, "before_provider_iteration"))) return *ended;
        // With a limit of 3, passes 1 to 3 call the provider normally; the fourth arrives with
        // counter 3 and gets the forced answer instead. The timeout is tested earlier, so it wins
        // when both limits are reached.
        if (counter >= iteration_limit) return run_loop_forced_final(context, run_id, settings, state);

        ++counter;
        // Stored before the event goes out: if the write fails, no iteration is announced.
        TRY(start_quarn_run_iteration(store, run_id, static_cast<std::int64_t>(counter)));
        QuarnRunEvent started;
        started.kind = QuarnRunEvent::Kind::iteration_started;
        started.run_id = std::string(run_id);
        started.n = counter;
        emit_quarn_run_event(context.event_sink, started);
        emit_quarn_run_phase(context.event_sink, run_id, "provider");
        std::optional<std::string> instruction = std::move(state.pending_instruction);
        // Moving from an optional leaves it engaged, so without this reset a spent instruction
        // would be sent again on the next pass.
        state.pending_instruction.reset();
        QuarnProviderRequest request;
        {
            // The run and all a request is built from are read as one snapshot,
            // under one read lock instead of one per statement.
            auto snapshot = TRY(db::Transaction::deferred(store.connection));
            run = TRY(read_quarn_run(store, run_id));
            request = TRY(build_quarn_provider_request(context, run, true, instruction, state.skill_allowlist,
                                                       &state.history, &settings));
            TRY(snapshot.commit());
        }

        // The read snapshot is already closed here, so it is not held open for the length of a
        // provider call.
        auto dispatched = dispatch_quarn_provider_stream(context, run_id, request);
        if (!dispatched) {
            if (is_stopped_at_exit(context)) return fail(std::string(kQuarnRunLeftAtExit));
            // A cancel that ended the call ends the run as cancelled.
            if (dispatched.error() == quarn::kProviderCallCancelled)
                if (auto ended = TRY(check_quarn_run_checkpoint(context, run_id, "provider_call"))) return *ended;
            // The follow-up failed, but the earlier answer is still at hand and ends the run in
            // place of a provider error.
            if (retained) {
                TRY(run_loop_finish_iteration(store, run_id, counter, *retained, 0, request.elided_count));
                return finish_quarn_provider_response(store, run_id, *retained);
            }
            TRY(fail_quarn_run(store, run_id, "provider_request_failed", dispatched.error()));
            TRY(record_quarn_run_exit_reason(store, run_id,
                                             "provider_error(" + quarn::redact_secret_values(dispatched.error()) + ")"));
            return read_quarn_run_latest_assistant_message(store, run_id);
        }
        quarn::ProviderChatReply response = std::move(*dispatched);

        // The call itself may have used up the time: begun at 50 s of 60, it can return at 65 s.
        // Its usage is still stored with the iteration, but its answer does not become the final
        // one.
        if (clock.reached(settings.run_timeout_seconds)) {
            TRY(run_loop_finish_iteration(store, run_id, counter, response, 0, request.elided_count));
            return fail_quarn_run_on_timeout(store, run_id, settings.run_timeout_seconds);
        }
        if (auto ended = TRY(check_quarn_run_checkpoint(context, run_id, "after_provider_iteration"))) return *ended;

        if (!response.tool_calls.empty()) {
            // The provider is acting now, so the earlier promise must no longer serve as a final
            // answer.
            retained.reset();
            auto ended = TRY(run_quarn_tool_phase(context, run, settings, counter, response, request.elided_count, state));
            // A value means the tool phase ended or paused the run; none sends the loop on to the
            // next provider call.
            if (ended) return std::move(*ended);
            continue;
        }

        emit_quarn_run_phase(context.event_sink, run_id, "finalizing");
        // The follow-up needs an iteration to spend: with a limit of 1 the first answer is final
        // even if it promises something. Runs that came in with earlier tool calls, and replies
        // that were cut off, get no follow-up.
        if (counter < iteration_limit && continuation_allowed && prior_count == 0 && response.is_whole() &&
            contains_unfulfilled_promise(response.text.value_or(""))) {
            auto user_message = TRY(read_quarn_message(store, run.requester_message_id));
            TRY(run_loop_finish_iteration(store, run_id, counter, response, 0, request.elided_count));
            state.pending_instruction =
                build_unfulfilled_action_continuation(user_message.content, response.text.value_or(""));
            // Moved last, since the iteration record and the instruction above still read the
            // response.
            retained = std::move(response);
            continuation_allowed = false;
            continue;
        }
        TRY(run_loop_finish_iteration(store, run_id, counter, response, 0, request.elided_count));
        return finish_quarn_provider_response(store, run_id, response);
    }
}

}  // namespace orvel
