/*
 * Follows delegated tasks from the command call to the stored result, with a small shell script in
 * place of the codex CLI. Most tests store teams, dispatch requests that name seats, and then look
 * at both ends of the run: the progress events sent by the workers and the Teams state read back
 * from the database. Workers run beside the test, so it waits for events, or holds the scripts at
 * a FIFO, before it judges anything. The script notes each start in a marker file, which lets a
 * refusal be shown to have started nothing. Further tests call the transition, outcome and finish
 * functions directly.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "snapshot/initialize_workspace.h"
#include "teams/delegation_transitions.h"
#include "teams/host_dispatch_consent.h"
#include "teams/live_team_tasks.h"
#include "teams/team_task_dispatch.h"
#include "teams/team_task_run.h"
#include "teams/teams_commands_fixture.h"
#include "teams/teams_state_access.h"

namespace orvel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Printed by the fake CLI from inside single quotes, so it must not contain one. Its single
// receipt is what the ledger's receipt count of 1 comes from.
const std::string kSnapshot = R"({"status":"done","outcome":"built","receipts":[{"receiptId":"r1","kind":"test","label":"l"}]})";

// Each seat has a Codex runtime, so the one fake CLI serves them all.
json seat(const std::string& id) {
    return {{"agentId", id},
            {"name", "Ada"},
            {"role", {{"roleId", "builder"}, {"title", "Builder"}, {"mission", "Build"}, {"allowedActions", json::array()},
                      {"requiredProof", {"diff"}}}},
            {"runtimeId", "codex:1"},
            {"runtimeLabel", "Codex"},
            {"modelId", "gpt-x"},
            {"modelLabel", "GPT"}};
}

// Delegation i belongs to seat s<i>, so both lists can be indexed alike. The tasks are called
// old0, old1 and so on, which sets them apart from the task0, task1 of a request and makes a
// replaced delegation visible.
json team_of(const std::string& id, int seats) {
    json agents = json::array(), delegations = json::array();
    for (int i = 0; i < seats; ++i) {
        agents.push_back(seat("s" + std::to_string(i)));
        delegations.push_back({{"taskId", "old" + std::to_string(i)}, {"agentId", "s" + std::to_string(i)},
                               {"title", ""}, {"state", "idle"}});
    }
    return {{"teamId", id},
            {"name", "Team " + id},
            {"packId", "pack"},
            {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "codex"}, {"modelId", "gpt-x"}}},
            {"agents", agents},
            {"delegations", delegations},
            {"snapshots", json::array()},
            {"execution", {{"connected", false}, {"detail", "Idle."}}},
            {"createdAt", "2026-12-01T00:00:00.000Z"},
            {"updatedAt", "2026-12-01T00:00:00.000Z"}};
}

// The seat need not exist, which the refusal cases use. The blanks around the instruction are
// there to be trimmed, and the working directory is empty but present, since leaving the key out
// is refused.
json request_for(const std::string& team, int seat_index, std::optional<std::string> host = std::nullopt) {
    return {{"teamId", team},
            {"agentId", "s" + std::to_string(seat_index)},
            {"taskId", "task" + std::to_string(seat_index)},
            {"taskTitle", "Task"},
            {"runtimeId", "codex:1"},
            {"runtimeKind", "codex"},
            {"runtimeLabel", "Codex"},
            {"modelId", "gpt-x"},
            {"instruction", "  Build it  "},
            {"workingDirectory", ""},
            {"sshHost", host ? json(*host) : json(nullptr)}};
}

// A gate the fake CLIs wait at without polling, so sixty-four of them waiting
// leave the machine to the other tests: each reads one line from a FIFO this
// test holds open, and the test lets them through by writing the lines. Closing
// it lets any still waiting through.
class FifoGate {
public:
    explicit FifoGate(std::filesystem::path path) : path_(std::move(path)) {
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        // Opened for reading and writing, the FIFO neither blocks here until a script arrives nor
        // reports its end to a waiting script while this descriptor is open. Close-on-exec keeps
        // the descriptor out of the started scripts; a copy held there would stop the closing from
        // releasing the others.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~FifoGate() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    FifoGate(const FifoGate&) = delete;
    FifoGate& operator=(const FifoGate&) = delete;

    // The shell reads a FIFO byte by byte up to the newline, so one script does not swallow the
    // line meant for another. The path stands in single quotes and must not contain one.
    std::string wait_command() const { return "read -r _ < '" + path_.string() + "'"; }
    void let_through(int count) {
        // One newline lets one script through. Lines written early stay in the FIFO, so a script
        // that reaches the gate later still finds its own.
        const std::string lines(static_cast<std::size_t>(count), '\n');
        EXPECT_EQ(::write(fd_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Each test starts signed in as account.5, with a fake Codex that succeeds at once. Tests that
// need a CLI that waits, hangs or fails replace the script before dispatching.
class TeamsTaskCommands : public testing::TeamsCommandsTest {
protected:
    void SetUp() override {
        workspace.sign_in(5);
        // The override makes the program search settle on the fake file, so a Codex installed on
        // this computer is not used.
        environment.set("ORVEL_CODEX_BIN", (folder.path() / "codex").string());
        fake_cli("printf '%s' '" + kSnapshot + "'");
    }
    // Saves teams and acknowledges this computer.
    void store(json teams, bool acknowledge_local = true) {
        // Saving the acknowledgment along with the teams is what lets a dispatch on this computer
        // pass the consent check; with false, that check refuses it.
        json acknowledgments = json::array();
        if (acknowledge_local)
            acknowledgments.push_back({{"schemaVersion", 1}, {"hostKey", "local"}, {"hostLabel", "This computer"},
                                       {"sshHost", nullptr}, {"acknowledgedAt", "2026-12-17T15:00:00.000Z"}});
        call("save_teams_state",
             {{"state", {{"schemaVersion", 1}, {"teams", teams}, {"dispatchAcknowledgments", acknowledgments}}}});
    }
    // The marker line is written before the body runs, so a script that hangs or fails still
    // counts as started. The file is rewritten in place and a shell reads its script as it goes,
    // so call this only while no script is running.
    void fake_cli(const std::string& body) {
        const auto path = folder.path() / "codex";
        std::ofstream(path) << "#!/bin/sh\necho x >> '" << marker().string() << "'\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    std::filesystem::path marker() const { return folder.path() / "started"; }
    // Before the first start there is no marker file, and the count is then 0.
    std::size_t starts() const {
        std::ifstream in(marker());
        return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }
    // Each payload carries the whole Teams state, and the waits read them every
    // few milliseconds: parsed once each, as they come.
    const std::vector<json>& parsed_progress() {
        // Workers add events under this lock. The parsed list has no lock of its own, so only the
        // test's thread may call this.
        std::lock_guard lock(harness.shell.sink.mutex);
        const auto& events = harness.shell.sink.events;
        for (; progress_seen_ < events.size(); ++progress_seen_)
            if (events[progress_seen_].first == "teams://delegation-progress")
                progress_.push_back(json::parse(events[progress_seen_].second));
        return progress_;
    }
    // Gives a copy, which stays as it was when later events are parsed.
    std::vector<json> progress_events() { return parsed_progress(); }
    // The progress events once `finished` tasks have ended ("done" or "blocked").
    std::vector<json> wait_for_finished(std::size_t finished, std::chrono::seconds limit = 60s) {
        // Running out of time is not reported here: the events so far are returned, so the caller
        // has to check how many there are.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto& events = parsed_progress();
            const auto ended = std::ranges::count_if(events, [](const json& event) { return event["state"] != "running"; });
            if (static_cast<std::size_t>(ended) >= finished || std::chrono::steady_clock::now() > deadline) return events;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Refers to the fixture's harness, so it must not be used after the test has ended.
    TeamsEventEmitter sink_emitter() {
        return [this](std::string_view event, std::string payload) { harness.shell.events().emit(event, std::move(payload)); };
    }
    static TeamTaskExecutionRequest typed(const json& request) { return read_teams_record<TeamTaskExecutionRequest>(request).value(); }
    // Reads the column itself, because reading through the command can change the state: it blocks
    // work that was cut off. The account is named outright, so this works while another one is
    // signed in.
    std::string stored_text() {
        return workspace.db()
            .query_scalar<std::string>("SELECT state_json FROM teams_state WHERE owner_account_ref = 'account.5'")
            .value();
    }

    testing::TempFolder folder;
    testing::ScopedEnvironment environment;

private:
    // Counts the events of all names looked at so far, not just the progress events, so it can run
    // ahead of the list below.
    std::size_t progress_seen_ = 0;
    std::vector<json> progress_;
};

TEST(TeamsConsent, NamesEachUnacknowledgedMachineOnce) {
    TeamsState state;
    // The key is in lower case, so a request for " BOX " matches it once trimmed and lowered.
    state.dispatch_acknowledgments.push_back({1, "ssh:box", "Box", "Box", "2026-12-17T15:00:00.000Z"});
    const auto request = [](std::optional<std::string> host) {
        TeamTaskExecutionRequest r;
        r.ssh_host = std::move(host);
        return r;
    };
    const auto text = [](const std::string& labels, bool one) {
        return "This dispatch starts delegated work on " + labels +
               " with the reach of the account that launches it, and you have not acknowledged " +
               (one ? "that machine" : "those machines") +
               " yet. Open Teams, read what a dispatched seat is allowed to do there and what each dispatch command "
               "disables, then acknowledge " +
               (one ? "it" : "them") + " once before delegating to it.";
    };
    // No expected text means that nothing stands in the way of the dispatch.
    struct Case {
        std::vector<TeamTaskExecutionRequest> requests;
        std::optional<std::string> expected;
    };
    // A blank host counts as this computer, like no host at all. Machines are named in the order
    // they first appear, and repeats are dropped by the spelling given: Box-A is named once, but
    // Other and other are both named and get the plural wording. No requests need no consent.
    const Case cases[] = {
        {{request(" BOX "), request("box")}, std::nullopt},
        {{request(std::nullopt)}, text("this computer", true)},
        {{request("  ")}, text("this computer", true)},
        {{request("Box-A"), request("box-b"), request("Box-A")}, text("Box-A, box-b", false)},
        {{request("Other"), request("other")}, text("Other, other", false)},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(build_dispatch_consent_text(state, c.requests), c.expected);
}

TEST_F(TeamsTaskCommands, AcknowledgmentAnswersWhileTheTeamsLockIsHeld) {
    store(json::array());
    // Held by this thread to the end of the test, so a question that needed the lock could not be
    // answered.
    auto held = teams_state_mutex().lock();
    ASSERT_TRUE(held);
    auto answer = std::async(std::launch::async, [] { return is_host_dispatch_acknowledged(set_up_workspace, std::nullopt); });
    ASSERT_EQ(answer.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_EQ(answer.get(), true);
    // An unacknowledged host is answered with false, not with an error.
    EXPECT_EQ(is_host_dispatch_acknowledged(set_up_workspace, " Box "), false);
}

TEST_F(TeamsTaskCommands, ExecuteRunsOnAcknowledgedHostsOnlyAndStoresNothing) {
    // Stored without the acknowledgment, so consent is the first thing to refuse the task.
    store(json::array({team_of("alpha", 1)}), false);
    const auto before = call("read_teams_state");
    auto request = request_for("alpha", 0);
    request["instruction"] = " ";  // the consent check comes first
    EXPECT_EQ(refusal("execute_team_task", {{"request", request}}),
              "This dispatch starts delegated work on this computer with the reach of the account that launches it, "
              "and you have not acknowledged that machine yet. Open Teams, read what a dispatched seat is allowed to do "
              "there and what each dispatch command disables, then acknowledge it once before delegating to it.");
    EXPECT_EQ(starts(), 0u);

    // The blank instruction is still in the request; with consent given, it is now what gets
    // refused.
    store(json::array({team_of("alpha", 1)}));
    const auto acknowledged = call("read_teams_state");
    EXPECT_EQ(refusal("execute_team_task", {{"request", request}}),
              "The Teams task is missing a valid team, seat, runtime, instruction, or working directory.");
    EXPECT_EQ(starts(), 0u);
    request = request_for("nowhere", 3);  // no such team or seat: it still runs
    auto snapshot = call("execute_team_task", {{"request", request}});
    EXPECT_EQ(snapshot["teamId"], "nowhere");
    EXPECT_EQ(snapshot["summary"]["outcome"], "built");
    EXPECT_EQ(starts(), 1u);
    // The snapshot goes to the caller alone: even a run that succeeds leaves no ledger entry, no
    // delegation and no event behind.
    EXPECT_EQ(call("read_teams_state"), acknowledged);
    EXPECT_TRUE(progress_events().empty());
    // An empty working directory is accepted, but the key itself is required, and its absence is
    // caught while the arguments are read.
    request.erase("workingDirectory");
    EXPECT_EQ(refusal("execute_team_task", {{"request", request}}),
              "invalid args `request` for command `execute_team_task`: missing field `workingDirectory`");
    (void)before;
}

TEST_F(TeamsTaskCommands, DispatchRefusalsStoreNothingAndStartNothing) {
    store(json::array({team_of("alpha", 3), team_of("beta", 1)}));
    // Raw text, so that even a store with equal content but a new time would show.
    const auto before = stored_text();
    json too_many = json::array();
    // One more than the limit. Most of these seats do not exist, so the refusal also shows that
    // the size is checked before any seat is looked up.
    for (int i = 0; i < 65; ++i) too_many.push_back(request_for("alpha", i));
    EXPECT_EQ(refusal("dispatch_team_tasks", {{"requests", too_many}}),
              "Choose between 1 and 64 ready Teams seats to delegate.");
    EXPECT_EQ(refusal("dispatch_team_tasks", {{"requests", json::array()}}),
              "Choose between 1 and 64 ready Teams seats to delegate.");
    // Another task for the same seat: it is the seat that may appear only once, whatever the task
    // ids.
    auto twice = request_for("alpha", 0);
    twice["taskId"] = "other";
    EXPECT_EQ(refusal("dispatch_team_tasks", {{"requests", {request_for("alpha", 0), twice}}}),
              "Each seat can receive only one task in a delegation batch.");
    EXPECT_EQ(refusal("dispatch_team_tasks", {{"requests", {request_for("gone", 0)}}}), "The selected team no longer exists.");
    EXPECT_EQ(refusal("dispatch_team_tasks", {{"requests", {request_for("beta", 4)}}}),
              "The selected Teams seat no longer has that task.");
    // The first 47 characters reach as far as the host, which is named in the spelling of the
    // request.
    EXPECT_EQ(refusal("dispatch_team_tasks", {{"requests", {request_for("alpha", 0, "Box")}}}).substr(0, 47),
              "This dispatch starts delegated work on Box with");
    EXPECT_EQ(refusal("dispatch_team_tasks", {{"requests", "x"}}).substr(0, 57),
              "invalid args `requests` for command `dispatch_team_tasks`");
    EXPECT_EQ(stored_text(), before);
    EXPECT_EQ(starts(), 0u);

    // A seat kept busy by a task that never ends; the batch naming it changes nothing.
    fake_cli("sleep 300");
    // The limit must outlast the checks below (milliseconds) and ends the case: no event can stand in for it.
    environment.set("ORVEL_TEAMS_TASK_TIMEOUT_SECONDS", "3");
    // Answers as soon as the task is stored, while the script goes on in its worker.
    call("dispatch_team_tasks", {{"requests", {request_for("alpha", 2)}}});
    // Both signs are needed before the state is taken for comparison, as the move to running is
    // itself a store and would otherwise change the text in between.
    ASSERT_TRUE(testing::wait_until([&] { return starts() > 0 && !progress_events().empty(); }));
    const auto busy = call("read_teams_state");
    const auto busy_text = stored_text();
    const auto started = starts();
    // Seats 0 and 1 are free and come first in the batch. Refusing seat 2 must leave them alone
    // too, so nothing may be stored or started before the whole batch has been checked.
    EXPECT_EQ(refusal("dispatch_team_tasks",
                      {{"requests", {request_for("alpha", 0), request_for("alpha", 1), request_for("alpha", 2)}}}),
              "A selected Teams seat is already busy.");
    EXPECT_EQ(stored_text(), busy_text);
    auto after = call("read_teams_state");
    EXPECT_EQ(after["teams"], busy["teams"]);
    EXPECT_EQ(starts(), started);
    // The time limit ends it: blocked, with the run's text, and a FAILED entry.
    auto events = wait_for_finished(1);
    // One event for running and one for the end.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["state"], "blocked");
    const auto& entry = events[1]["teamsState"]["outcomeLedger"]["entries"][0];
    EXPECT_EQ(entry["outcome"], "FAILED");
    EXPECT_EQ(entry["blockedReason"],
              "Codex failed because the runtime exited before returning a result. Run `codex login status` on that "
              "host, fix what it reports, then retry.");
}

TEST_F(TeamsTaskCommands, DispatchedSeatsRunAndReport) {
    store(json::array({team_of("alpha", 2), team_of("beta", 1)}));
    fake_cli("printf '%s' '" + kSnapshot + "'");
    // The answer is the state as the dispatch stored it, so it says assigned even if a worker has
    // already moved on.
    auto stored = call("dispatch_team_tasks", {{"requests", {request_for("alpha", 0), request_for("alpha", 1)}}});
    ASSERT_EQ(stored["dispatchAuthorities"].size(), 12u);
    const auto& alpha = stored["teams"][0];
    EXPECT_EQ(alpha["delegations"][0]["state"], "assigned");
    EXPECT_EQ(alpha["delegations"][0]["taskId"], "task0");
    // The title comes from the instruction, trimmed from "  Build it  ", and not from the
    // request's taskTitle.
    EXPECT_EQ(alpha["delegations"][0]["title"], "Build it");
    EXPECT_EQ(alpha["delegations"][0]["assignedAt"], alpha["updatedAt"]);
    EXPECT_EQ(alpha["execution"]["detail"],
              "2 delegated tasks are assigned. A verified snapshot will confirm whether the adapter completed the work.");
    EXPECT_EQ(stored["teams"][1]["execution"]["detail"], "Idle.");

    auto events = wait_for_finished(2);
    // Two events for each of the two tasks.
    ASSERT_EQ(events.size(), 4u);
    // The workers overlap, so only the order within one seat is fixed, and the events are sorted
    // out by seat first.
    for (const auto& seat_id : {"s0", "s1"}) {
        std::vector<std::string> states;
        for (const auto& event : events)
            if (event["agentId"] == seat_id) states.push_back(event["state"]);
        EXPECT_EQ(states, (std::vector<std::string>{"running", "done"})) << seat_id;
    }
    const auto final_state = call("read_teams_state");
    const auto& ledger = final_state["outcomeLedger"]["entries"];
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_EQ(ledger[0]["outcome"], "SUCCEEDED");
    EXPECT_EQ(ledger[0]["receiptCount"], 1);
    EXPECT_EQ(final_state["teams"][0]["snapshots"].size(), 2u);
    // With no task left active, the detail speaks of the last result and the team counts as
    // connected.
    EXPECT_EQ(final_state["teams"][0]["execution"],
              (json{{"connected", true},
                    {"detail", "The latest delegated work returned a typed snapshot with its runtime-supplied receipts."}}));
}

TEST_F(TeamsTaskCommands, SixtyFourGatedSeatsEndWhileReadsGoOn) {
    store(json::array({team_of("alpha", 64)}));
    // Made before the dispatch, so that the FIFO exists when the first script opens it.
    FifoGate gate(folder.path() / "gate");
    fake_cli(gate.wait_command() + "; printf '%s' '" + kSnapshot + "'");
    json requests = json::array();
    // Sixty-four is the largest batch accepted.
    for (int i = 0; i < 64; ++i) requests.push_back(request_for("alpha", i));
    call("dispatch_team_tasks", {{"requests", requests}});
    // While every seat waits at the gate, a read of the account's state completes,
    // and takes none of the waiting tasks for cut-off work.
    auto reading = std::async(std::launch::async, [this] { return harness.call("read_teams_state"); });
    // The long limit leaves room for a loaded machine; the scripts cannot finish meanwhile, so a
    // read that waited for them would not be ready.
    ASSERT_EQ(reading.wait_for(300s), std::future_status::ready);
    const auto read = json::parse(reading.get().json);
    // A read blocks an unfinished delegation that no live task stands behind, so these must all
    // still be registered as live.
    for (const auto& delegation : read["teams"][0]["delegations"]) EXPECT_NE(delegation["state"], "blocked");
    // Shows that the read really happened during the wait and not after the tasks had ended.
    EXPECT_EQ(std::ranges::count_if(progress_events(), [](const json& e) { return e["state"] != "running"; }), 0);
    gate.let_through(64);
    auto events = wait_for_finished(64, 600s);
    EXPECT_EQ(std::ranges::count_if(events, [](const json& e) { return e["state"] == "done"; }), 64);
    // The workers finish close together, and each one loads and stores the whole state. Sixty-four
    // entries mean that none wrote over another's.
    EXPECT_EQ(call("read_teams_state")["outcomeLedger"]["entries"].size(), 64u);
}

// A worker whose first transition fails starts nothing and sends nothing; a
// delegation it leaves "assigned" is no longer live, so the next read of its
// account blocks it instead of keeping the seat busy.
TEST_F(TeamsTaskCommands, AWorkerWhoseFirstTransitionFailsStartsNothing) {
    auto alpha = team_of("alpha", 2);
    // Looks as a dispatch would have left it: assigned to seat s1, with no worker started yet.
    alpha["delegations"][1] = {{"taskId", "task1"}, {"agentId", "s1"}, {"title", "Build it"}, {"state", "assigned"},
                               {"assignedAt", "2026-12-01T00:00:00.000Z"}};
    const LiveTeamTask assigned{"account.5", "alpha", "s1", "task1"};
    // Registered before the state is stored and read. Otherwise the first read would take the
    // assigned delegation for cut-off work and block it before the test gets that far.
    register_live_team_task(assigned);
    store(json::array({alpha, team_of("beta", 1)}));

    // The team deleted before the worker starts.
    auto without_beta = call("read_teams_state");
    // Saving the state without its second team is how beta is deleted.
    without_beta["teams"].erase(1);
    call("save_teams_state", {{"state", without_beta}});
    const auto before = stored_text();
    // Done by hand because the worker function is called directly here; taking the task off the
    // register again is that function's part, and is checked below.
    register_live_team_task({"account.5", "beta", "s0", "task0"});
    run_dispatched_team_task(set_up_workspace, "account.5", typed(request_for("beta", 0)), sink_emitter(),
                             run_team_task_runtime);
    EXPECT_FALSE(is_live_team_task({"account.5", "beta", "s0", "task0"}));

    // Another account signed in before the worker starts: its state has no such team.
    workspace.sign_in(6);
    // The worker is told the account it was dispatched for, so it can stop when a different one is
    // signed in.
    run_dispatched_team_task(set_up_workspace, "account.5", typed(request_for("alpha", 1)), sink_emitter(),
                             run_team_task_runtime);
    EXPECT_FALSE(is_live_team_task(assigned));
    EXPECT_EQ(starts(), 0u);
    EXPECT_TRUE(progress_events().empty());
    // Compares account.5's own row, although account.6 is signed in at this point.
    EXPECT_EQ(stored_text(), before);

    workspace.sign_in(5);
    // The delegation is still assigned but no longer live, so this read blocks it and adds one
    // entry. The outcome is UNKNOWN because nothing tells how far the work got.
    const auto read = call("read_teams_state");
    EXPECT_EQ(read["teams"][0]["delegations"][1]["state"], "blocked");
    EXPECT_EQ(read["outcomeLedger"]["entries"].size(), 1u);
    EXPECT_EQ(read["outcomeLedger"]["entries"][0]["outcome"], "UNKNOWN");
}

TEST_F(TeamsTaskCommands, AThrowingRunEndsItsTaskWithTheWorkerText) {
    store(json::array({team_of("alpha", 1)}));
    // Throws where a runner would normally return an error, so the exception has to be caught on
    // the worker's side.
    const TeamTaskRunner throwing = [](TeamTaskExecutionRequest) -> Result<TeamAgentSnapshot> {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    const auto request = typed(request_for("alpha", 0));
    const BlockingWorker blocking = [this](std::function<void()> job) { return harness.runtime.run_blocking(std::move(job)); };
    // The run called directly has no delegation to block, so the worker's text comes back as its
    // error.
    EXPECT_EQ(execute_team_task(set_up_workspace, request, blocking, throwing).error(), kTeamsWorkerStopped);

    // The dispatch itself succeeds, as the runner throws only later in the worker. The same text
    // then becomes the reason on the blocked delegation.
    ASSERT_TRUE(dispatch_team_tasks(set_up_workspace, {request}, sink_emitter(), throwing));
    auto events = wait_for_finished(1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["state"], "blocked");
    EXPECT_EQ(events[1]["teamsState"]["teams"][0]["delegations"][0]["blockedReason"], kTeamsWorkerStopped);
    EXPECT_EQ(events[1]["teamsState"]["outcomeLedger"]["entries"][0]["outcome"], "FAILED");
}

TEST(TeamsTransitions, ExecutionDetailTexts) {
    // The count decides first: while tasks are active the state is ignored, so 2 with done still
    // speaks of active tasks. Only at 0 does the last state choose between the two closing texts.
    EXPECT_EQ(delegation_execution_detail(1, "running"), "1 delegated task is active. Each selected seat runs independently.");
    EXPECT_EQ(delegation_execution_detail(2, "done"), "2 delegated tasks are active. Each selected seat runs independently.");
    EXPECT_EQ(delegation_execution_detail(0, "done"),
              "The latest delegated work returned a typed snapshot with its runtime-supplied receipts.");
    EXPECT_EQ(delegation_execution_detail(0, "blocked"),
              "The latest delegated work stopped without a verified snapshot. Review the blocked task before retrying.");
}

TEST_F(TeamsTaskCommands, TransitionsAndOutcomesFindTheirRecords) {
    store(json::array({team_of("alpha", 2)}));
    EXPECT_EQ(transition_team_delegation(set_up_workspace, "gone", "s0", "old0", "running", std::nullopt, std::nullopt).error(),
              "The selected team no longer exists.");
    // The seat exists but holds old0: the seat and the task have to match together.
    EXPECT_EQ(transition_team_delegation(set_up_workspace, "alpha", "s0", "other", "running", std::nullopt, std::nullopt).error(),
              "The selected Teams seat no longer has that task.");
    TeamTaskExecutionRequest request;
    request.team_id = "alpha";
    request.agent_id = "s0";
    request.task_id = "old0";
    // The delegation is still idle and has no finish time, and an outcome takes its time from
    // there.
    EXPECT_EQ(record_delegation_outcome_for_testing(set_up_workspace, request, "FAILED", std::nullopt, "x").error(),
              "A terminal outcome needs a finish time.");
    // Leaves the reason "old" and a finish time behind, to show what a new start does with them.
    ASSERT_TRUE(transition_team_delegation(set_up_workspace, "alpha", "s0", "old0", "blocked", std::nullopt, "old"));
    auto running = transition_team_delegation(set_up_workspace, "alpha", "s0", "old0", "running", std::nullopt, std::nullopt);
    ASSERT_TRUE(running);
    // Starting again clears the reason of the earlier stop.
    EXPECT_EQ(running->teams[0].delegations[0].blocked_reason, std::nullopt);
    EXPECT_EQ(running->teams[0].execution.detail, "1 delegated task is active. Each selected seat runs independently.");
    auto blocked = transition_team_delegation(set_up_workspace, "alpha", "s0", "old0", "blocked", std::nullopt, "why");
    ASSERT_TRUE(blocked);
    // Ending the run keeps the start time set when it began to run.
    EXPECT_EQ(blocked->teams[0].delegations[0].started_at, running->teams[0].delegations[0].started_at);
    EXPECT_FALSE(blocked->teams[0].execution.connected);
    // Recorded twice for the same seat and task: the first entry has retry count 0, and the second
    // counts the one before it and has 1.
    auto first = record_delegation_outcome_for_testing(set_up_workspace, request, "FAILED", std::nullopt, "why");
    auto second = record_delegation_outcome_for_testing(set_up_workspace, request, "FAILED", std::nullopt, "why");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->outcome_ledger.entries.at(0).retry_count, 0u);
    EXPECT_EQ(second->outcome_ledger.entries.at(1).retry_count, 1u);
    // Only two seats exist, s0 and s1.
    request.agent_id = "s9";
    EXPECT_EQ(record_delegation_outcome_for_testing(set_up_workspace, request, "FAILED", std::nullopt, "why").error(),
              "The outcome's agent no longer exists.");
}

// One load and store for the last transition and its entry: a dispatch cannot
// take the seat between them and leave the run without its ledger entry.
TEST_F(TeamsTaskCommands, TheLastTransitionAndItsEntryAreStoredTogether) {
    store(json::array({team_of("alpha", 1)}));
    auto request = typed(request_for("alpha", 0));
    // Nothing was dispatched here, so the request has to name the task the seat already holds.
    request.task_id = "old0";
    ASSERT_TRUE(transition_team_delegation(set_up_workspace, "alpha", "s0", "old0", "running", std::nullopt, std::nullopt));
    TeamAgentSnapshot snapshot;
    snapshot.snapshot_id = "snapshot.1";
    snapshot.team_id = "alpha";
    snapshot.agent_id = "s0";
    snapshot.task_id = "old0";
    snapshot.summary.outcome = "built";
    snapshot.receipts = {{"r1", "test", "passes", std::nullopt}};
    snapshot.created_at = "2026-12-18T10:00:00.000Z";
    // The UNKNOWN passed along with a done state shows that the entry takes the outcome it is
    // given and does not work one out from the state.
    auto finished = finish_team_delegation(set_up_workspace, request, "done", snapshot, std::nullopt, "UNKNOWN");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->ledger_error, std::nullopt);
    const auto& team = finished->stored.teams.at(0);
    EXPECT_EQ(team.delegations[0].state, "done");
    EXPECT_EQ(team.snapshots.at(0).snapshot_id, "snapshot.1");
    ASSERT_EQ(finished->stored.outcome_ledger.entries.size(), 1u);
    const auto& entry = finished->stored.outcome_ledger.entries[0];
    EXPECT_EQ(entry.outcome, "UNKNOWN");
    EXPECT_EQ(entry.snapshot_id, "snapshot.1");
    EXPECT_EQ(entry.receipt_count, 1u);
    // Both come from the same store, so the entry and the delegation carry one finish time.
    EXPECT_EQ(entry.finished_at, team.delegations[0].finished_at.value());
    EXPECT_EQ(call("read_teams_state")["outcomeLedger"]["entries"].size(), 1u);

    const auto before = stored_text();
    // Stands for a seat that was given another task meanwhile. The late finish is refused as a
    // whole: neither the state nor the ledger changes.
    request.task_id = "replaced";
    EXPECT_EQ(finish_team_delegation(set_up_workspace, request, "blocked", std::nullopt, "why", "FAILED").error(),
              "The selected Teams seat no longer has that task.");
    EXPECT_EQ(stored_text(), before);
}

TEST_F(TeamsTaskCommands, TransitionWaitsOutABusyDatabase) {
    store(json::array({team_of("alpha", 1)}));
    // A second connection to the same database, as another process would have.
    auto blocker = open_workspace_db(workspace.root());
    ASSERT_TRUE(blocker);
    // Takes the write lock at once instead of at the first write, so the transition meets a busy
    // database from its start.
    ASSERT_TRUE(blocker->execute("BEGIN IMMEDIATE"));
    // Held past the connection's own five-second wait, then let go.
    std::thread release([&] {
        std::this_thread::sleep_for(6s);
        (void)blocker->execute("COMMIT");
    });
    // Begins while the lock is held and can succeed only by trying again after its connection's
    // first wait has run out at five seconds, since the lock is freed at about six.
    auto running = transition_team_delegation(set_up_workspace, "alpha", "s0", "old0", "running", std::nullopt,
                                              std::nullopt);
    // Joined before the check: a failed ASSERT leaves the function, and destroying a thread that
    // is still joinable ends the process.
    release.join();
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(running->teams[0].delegations[0].state, "running");
}

TEST_F(TeamsTaskCommands, ProgressPayloadKeysAndABlockedRun) {
    store(json::array({team_of("alpha", 1)}));
    FifoGate gate(folder.path() / "gate");
    // 127 is the status a shell gives for a command not found, and the reason expected below is
    // the one for that status.
    fake_cli(gate.wait_command() + "; exit 127");
    auto stored = call("dispatch_team_tasks", {{"requests", {request_for("alpha", 0)}}});
    ASSERT_TRUE(testing::wait_until([&] { return !progress_events().empty(); }));
    {
        // Kept to this block, because progress_events takes the same lock.
        std::lock_guard lock(harness.shell.sink.mutex);
        // The script is still at the gate, so there is exactly one event, the one for running.
        ASSERT_EQ(harness.shell.sink.events.size(), 1u);
        const auto& payload = harness.shell.sink.events[0].second;
        // Checked on the raw text, since the parsed object sorts its keys and would not show their
        // order.
        EXPECT_TRUE(payload.starts_with(R"({"teamId":"alpha","agentId":"s0","taskId":"task0","state":"running","teamsState":{"schemaVersion":1,)"))
            << payload.substr(0, 200);
        EXPECT_TRUE(payload.ends_with(R"(,"ledgerError":null})"));
    }
    auto events = progress_events();
    EXPECT_EQ(events[0]["teamsState"]["dispatchAuthorities"].size(), 12u);
    gate.let_through(1);
    events = wait_for_finished(1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["state"], "blocked");
    EXPECT_EQ(events[1]["ledgerError"], nullptr);
    const auto& entry = events[1]["teamsState"]["outcomeLedger"]["entries"][0];
    EXPECT_EQ(entry["outcome"], "FAILED");
    // A run that failed has no snapshot, so the entry points to none and counts no receipts.
    EXPECT_EQ(entry["snapshotId"], nullptr);
    EXPECT_EQ(entry["receiptCount"], 0);
    EXPECT_EQ(entry["blockedReason"],
              "Codex failed because the CLI was not found on the selected host. Run `codex login status` on that host, "
              "fix what it reports, then retry.");
}

}  // namespace
}  // namespace orvel
