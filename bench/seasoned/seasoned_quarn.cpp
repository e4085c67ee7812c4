// Quarn conversations as the page makes them (a conversation, then turns that
// each run to their end against the loopback model), and the schedules whose
// runs the scheduler's own pass carries through Quarn turns of their conversations.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "seasoned/quarn_run_ends.h"
#include "core/time.h"
#include "workspace/workspace_db.h"
#include "scheduler/scheduler_worker_pass.h"
#include "scheduler/scheduler_worker_state.h"
#include "seasoned/seasoned_parts.h"

namespace orvel::seasoned {
namespace {

// One turn through the command, waited for to its end.
Status quarn_turn(Seeding& s, QuarnRunEnds& ends, const std::string& conversation, const std::string& content,
                  const std::string& request_id) {
    const auto turn = TRY(s.call("execute_quarn_turn", {{"input",
                                                         {{"conversationId", conversation},
                                                          {"content", content},
                                                          {"requestId", request_id}}}}));
    const auto run_id = turn.at("run").at("runId").get<std::string>();
    if (!ends.wait(run_id)) return fail("the Quarn run " + run_id + " did not end within two minutes");
    return {};
}

Result<std::string> new_conversation(Seeding& s, const std::string& title) {
    const auto made = TRY(s.call("create_quarn_conversation", {{"input", {{"title", title}}}}));
    return made.at("conversationId").get<std::string>();
}

}  // namespace

Status seed_quarn(Seeding& s) {
    const auto& a = s.amounts;
    if (a.quarn_conversations == 0) return {};
    QuarnRunEnds ends;
    s.app.observe_events([&ends](std::string_view event, const std::string& payload) { ends.take(event, payload); });
    int turns = 0;
    auto converse = [&](const std::string& conversation, int count, bool with_lookups) -> Status {
        for (int t = 0; t < count; ++t, ++turns) {
            std::string content = seasoned_sentence(turns);
            // Every other turn asks for a memory lookup, which the model answers with a tool call.
            if (with_lookups && turns % 2 == 1) content += " Please look it up in my notes first.";
            TRY(quarn_turn(s, ends, conversation, content, fmt::format("request.seasoned.quarn.{:06}", turns)));
        }
        return {};
    };
    // The two long conversations: text turns only, two messages each.
    const auto long_one = TRY(new_conversation(s, "The long garage thread"));
    TRY(converse(long_one, a.quarn_long_messages / 2, false));
    s.id("quarn_conversation_300", long_one);
    const auto longest = TRY(new_conversation(s, "Everything about the house"));
    TRY(converse(longest, a.quarn_longest_messages / 2, false));
    s.id("quarn_conversation_1000", longest);
    s.quarn_conversations = {long_one, longest};

    // The rest: the schedules' conversations get their turns from the scheduler.
    const int others = a.quarn_conversations - 2;
    const int scheduled_runs = a.schedules > 0 ? a.schedule_runs : 0;
    const int left = std::max(0, a.quarn_turns - turns - scheduled_runs);
    for (int c = 0; c < others; ++c) {
        const auto id = TRY(new_conversation(s, fmt::format("About the {} ({})", seasoned_topic(c), c)));
        s.quarn_conversations.push_back(id);
        const int count = left / std::max(1, others) + (c < left % std::max(1, others) ? 1 : 0);
        TRY(converse(id, count, true));
    }
    s.count("quarn_conversations", static_cast<std::int64_t>(s.quarn_conversations.size()));
    s.count("quarn_turns_from_the_page", turns);
    // The messages sealed so far (the scheduled runs add theirs), as the store counts them.
    {
        auto db = TRY(open_workspace_db(s.app.root()));
        s.count("quarn_messages_from_the_page", TRY(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM quarn_messages")));
    }
    s.app.observe_events({});
    return {};
}

Status seed_schedules(Seeding& s) {
    const auto& a = s.amounts;
    if (a.schedules == 0) return {};
    std::vector<std::string> schedules;
    for (int i = 0; i < a.schedules; ++i) {
        nlohmann::json input = {
            {"title", fmt::format("Morning summary of the {} ({})", seasoned_topic(i), i)},
            {"capability", "quarn.prompt"},
            {"prompt", "Summarise what changed about the " + std::string(seasoned_topic(i)) + " since yesterday."},
            {"rrule", fmt::format("FREQ=DAILY;BYHOUR={};BYMINUTE=0", i % 24)},
            {"timeZone", "Etc/UTC"},
            {"enabled", true},
        };
        // Each schedule writes into a conversation of its own, after the two long ones.
        const auto at = static_cast<std::size_t>(2 + i);
        if (at < s.quarn_conversations.size()) input["conversationId"] = s.quarn_conversations[at];
        const auto made = TRY(s.call("create_schedule", {{"input", input}}));
        const auto& schedule = made.contains("schedule") ? made["schedule"] : made;
        schedules.push_back(schedule.at("scheduleId").get<std::string>());
    }
    s.count("schedules", a.schedules);

    // "Run now" queues a run; the worker's pass claims three at a time and runs
    // each as a Quarn turn of the schedule's conversation.
    auto worker = s.app.states().find<SchedulerWorkerState>();
    if (!worker) return fail("the scheduler's state is not registered");
    int queued = 0;
    auto run_passes = [&]() -> Status {
        for (int guard = 0; guard < 10000; ++guard) {
            run_scheduler_pass(*worker, worker->environment);
            const auto snapshot = TRY(s.call("read_scheduler_snapshot"));
            bool waiting = false;
            for (const auto& run : snapshot.value("runs", nlohmann::json::array()))
                waiting = waiting || run.value("status", std::string()) == "queued";
            if (!waiting) return {};
        }
        return fail("the scheduler kept runs queued");
    };
    for (int r = 0; r < a.schedule_runs; ++r) {
        // A schedule runs at most once a second: a second "run now" within the
        // same second is refused, so the next one waits for the clock.
        const nlohmann::json input = {{"input",
                                       {{"scheduleId", schedules[static_cast<std::size_t>(r) % schedules.size()]},
                                        {"idempotencyKey", fmt::format("seasoned.run.{:05}", r)}}}};
        for (int attempt = 0;; ++attempt) {
            auto queued_run = s.call("run_schedule_now", input);
            if (queued_run) break;
            if (attempt == 20 || queued_run.error().find("was not found") == std::string::npos)
                return fail(queued_run.error());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The page allows runs to pile up a little; the worker keeps up.
        if (++queued % 3 == 0) run_scheduler_pass(*worker, worker->environment);
    }
    TRY(run_passes());
    s.count("schedule_runs", a.schedule_runs);
    return {};
}

}  // namespace orvel::seasoned
