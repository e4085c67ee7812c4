// A Teams dispatch of 64 tasks to a fake CLI that prints a typed snapshot, timed to
// the last "done" event, against the same 64 command lines started directly and
// awaited with their output read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "account/account_state.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"
#include "snapshot/initialize_workspace.h"
#include "teams/team_runtime_command.h"
#include "teams/team_task_dispatch.h"
#include "teams/team_task_run.h"
#include "teams/teams_state.h"
#include "teams/teams_state_store.h"

// Handed to posix_spawn below, so the directly started command lines inherit this process's
// environment, with the variables BenchWorkspace sets.
extern char** environ;

namespace {

using namespace orvel;
using nlohmann::json;
using namespace std::chrono_literals;

// Sizes the stored team, the full round of requests and the count waited for, so the three stay
// equal.
constexpr int kSeats = 64;
constexpr const char* kAccount = "account.42";

// The seat must lie in 0 to kSeats - 1: the agent id is built as in BenchWorkspace, s0 to s63, and
// the team, runtime and model ids repeat the stored ones.
TeamTaskExecutionRequest request_for(int seat) {
    TeamTaskExecutionRequest request;
    request.team_id = "team.bench";
    request.agent_id = "s" + std::to_string(seat);
    request.task_id = "task" + std::to_string(seat);
    request.task_title = "Task";
    request.runtime_id = "codex";
    request.runtime_kind = "codex";
    request.runtime_label = "Codex";
    request.model_id = "gpt-x";
    request.instruction = "Build it";
    return request;
}

// A signed-in workspace holding one team of 64 idle seats on an acknowledged
// computer, and the fake CLI the seats run.
struct BenchWorkspace {
    std::filesystem::path root;
    std::string initial_state;

    // The folder is emptied first, then the workspace and the fake CLI are made in it, and last
    // the team document is built and stored by reset().
    BenchWorkspace() {
        root = std::filesystem::temp_directory_path() / ("orvel-teams-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        ::setenv("ORVEL_OS_WORKSPACE_ROOT", (root / "workspace").c_str(), 1);
        // The returned database handle is dropped at once; reset() and the benchmarks open their
        // own.
        bench::open_signed_in_workspace(root / "workspace", std::make_shared<platform::MemoryCredentialStore>());
        const auto cli = root / "codex";
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before it is made executable and run. It ignores its arguments and prints one
        // fixed document.
        std::ofstream(cli) << "#!/bin/sh\nprintf '%s' "
                              "'{\"status\":\"done\",\"outcome\":\"built\",\"receipts\":[{\"receiptId\":\"r1\","
                              "\"kind\":\"test\",\"label\":\"passes\"}]}'\n";
        ::chmod(cli.c_str(), 0755);
        ::setenv("ORVEL_CODEX_BIN", cli.c_str(), 1);

        json agents = json::array(), delegations = json::array();
        for (int i = 0; i < kSeats; ++i) {
            const auto id = "s" + std::to_string(i);
            agents.push_back({{"agentId", id}, {"name", id},
                              {"role", {{"roleId", "builder"}, {"title", "Builder"}, {"mission", "Build"},
                                        {"allowedActions", json::array()}, {"requiredProof", {"diff"}}}},
                              {"runtimeId", "codex"}, {"runtimeLabel", "Codex"}, {"modelId", "gpt-x"},
                              {"modelLabel", "GPT"}});
            // Agents and delegations are paired by agentId, so both lists are filled from the same
            // id in one pass.
            delegations.push_back({{"taskId", "old"}, {"agentId", id}, {"title", ""}, {"state", "idle"}});
        }
        json team = {{"teamId", "team.bench"}, {"name", "Bench"}, {"packId", "pack"},
                     {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "codex"}, {"modelId", "gpt-x"}}},
                     {"agents", agents}, {"delegations", delegations}, {"snapshots", json::array()},
                     {"execution", {{"connected", false}, {"detail", "Idle."}}},
                     {"createdAt", "2026-12-01T00:00:00.000Z"}, {"updatedAt", "2026-12-01T00:00:00.000Z"}};
        // The extra braces around the team and the acknowledgment matter: nlohmann::json reads a
        // list of string-and-value pairs as an object and other lists as an array, so both become
        // arrays of one object. The result is kept as text for reset() to decode and for the
        // history benchmark to parse and grow.
        initial_state = json{{"schemaVersion", 1}, {"teams", {team}},
                             {"dispatchAcknowledgments",
                              {{{"schemaVersion", 1}, {"hostKey", "local"}, {"hostLabel", "This computer"},
                                {"sshHost", nullptr}, {"acknowledgedAt", "2026-12-01T00:00:00.000Z"}}}}}
                            .dump();
        reset();
    }
    // The one instance is a function's static, so this runs at normal program exit, after the
    // benchmarks.
    ~BenchWorkspace() { std::filesystem::remove_all(root); }

    // Every seat idle again and the ledger empty, so each round stores the same document.
    void reset() {
        auto db = open_workspace_db(root / "workspace").value();
        auto stored = store_teams_state(db, kAccount, decode_teams_state_text(initial_state).value());
        if (!stored) {
            std::fprintf(stderr, "store: %s\n", stored.error().c_str());
            std::abort();
        }
    }
};

BenchWorkspace& bench_workspace() {
    // Built at the first call and then shared, so what one benchmark stores is still there for the
    // next unless it is reset.
    static BenchWorkspace workspace;
    return workspace;
}

// Counts the tasks whose worker has ended, to wait for the last without polling.
struct FinishedTasks {
    // Guards both counts, which the event callback changes while the benchmark thread waits on
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    int blocked = 0;

    // The cut keeps the 12 characters of "teamsState" with its quotes, because the patterns below
    // end with that key and would not match without it.
    void take(std::string_view payload) {
        // The state word comes before the document: the rest need not be scanned.
        if (const auto document = payload.find(R"("teamsState")"); document != std::string_view::npos)
            payload = payload.substr(0, document + 12);
        // Taken after the cut, so the search for the document's start does not hold up other
        // callbacks.
        std::lock_guard lock(mutex);
        // The state must stand directly before the teamsState key to count. A payload with another
        // state there changes neither number, and the waiter it wakes goes back to sleep.
        if (payload.find(R"("state":"done","teamsState")") != std::string_view::npos) ++done;
        else if (payload.find(R"("state":"blocked","teamsState")") != std::string_view::npos) ++blocked;
        changed.notify_all();
    }
    // False when they did not all end in time, or one was blocked.
    bool wait_all(int count) {
        std::unique_lock lock(mutex);
        // Blocked tasks count towards the end of the wait, so a failure does not hold it for the
        // full 300 seconds. With 63 done and 1 blocked the sum reaches 64 and the wait ends, but
        // done is 63 and the result is false. After a timeout the same comparison gives false.
        changed.wait_for(lock, 300s, [&] { return done + blocked >= count; });
        return done == count;
    }
};

// The snapshot the fake CLI prints, without a process: what the store's three
// rewrites per task cost on their own.
Result<TeamAgentSnapshot> snapshot_without_process(TeamTaskExecutionRequest request) {
    TeamAgentSnapshot snapshot;
    // One id per seat, such as snapshot.s5. It repeats from round to round, which works because
    // the stored state is replaced before each round. The history's ids carry a team id in this
    // place, so they do not collide with it.
    snapshot.snapshot_id = "snapshot." + request.agent_id;
    snapshot.team_id = request.team_id;
    snapshot.agent_id = request.agent_id;
    snapshot.task_id = request.task_id;
    snapshot.summary.status = RuntimeSnapshotStatus::done;
    snapshot.summary.outcome = "built";
    // The same receipt and outcome as in the fake CLI's output, so both runners report the same
    // result.
    snapshot.receipts = {{"r1", "test", "passes", std::nullopt}};
    snapshot.created_at = "2026-12-01T00:00:00.000Z";
    return snapshot;
}

// Argument 0: the fake CLI; 1: no process at all.
void BM_DispatchTeamTasks64ToLastDone(benchmark::State& state) {
    auto& workspace = bench_workspace();
    // The explicit TeamTaskRunner gives the conditional its type, and the plain function in the
    // other branch converts to it.
    const TeamTaskRunner run = state.range(0) == 0 ? TeamTaskRunner(run_team_task_runtime) : snapshot_without_process;
    std::vector<TeamTaskExecutionRequest> requests;
    for (int i = 0; i < kSeats; ++i) requests.push_back(request_for(i));
    for (auto _ : state) {
        state.PauseTiming();
        workspace.reset();
        // New for each round, and shared with the callback: a late event from an earlier round
        // cannot raise this round's counts, and the counts outlive an early return for as long as
        // a callback holds them.
        auto finished = std::make_shared<FinishedTasks>();
        state.ResumeTiming();
        auto dispatched = dispatch_team_tasks(
            set_up_workspace, requests,
            [finished](std::string_view, std::string payload) { finished->take(payload); }, run);
        if (!dispatched) {
            state.SkipWithError(dispatched.error().c_str());
            return;
        }
        // Still inside the timed part, so the time runs from the dispatch call to the last task's
        // end.
        if (!finished->wait_all(kSeats)) {
            state.SkipWithError("not every task ended done");
            return;
        }
    }
}
// Wall time is the measure because the work is spread over workers and child processes, which the
// calling thread's CPU time would leave out.
BENCHMARK(BM_DispatchTeamTasks64ToLastDone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Two tasks dispatched with no process started, measured in the CPU time of the
// whole process: argument 0 with the one team of 64 seats alone, 1 beside 31 more
// teams and 200 snapshots in each of the 32, as months of use leave the document.
void BM_DispatchTwoTasksBesideTheHistory(benchmark::State& state) {
    auto& workspace = bench_workspace();
    const bool with_history = state.range(0) == 1;
    std::string document = workspace.initial_state;
    if (with_history) {
        auto grown = json::parse(workspace.initial_state);
        auto& teams = grown["teams"];
        // A copy, not a reference: push_back below can move the array's elements, and a reference
        // to the first would then dangle.
        const auto first = teams[0];
        for (int t = 1; t < 32; ++t) {
            auto team = first;
            team["teamId"] = "team.history." + std::to_string(t);
            team["name"] = "History " + std::to_string(t);
            teams.push_back(std::move(team));
        }
        // Runs after the teams are added, so the original team gets its snapshots too: 32 teams
        // with 200 each make 6,400.
        for (auto& team : teams) {
            auto& snapshots = team["snapshots"];
            for (int n = 0; n < 200; ++n) {
                // Spreads the snapshots over the seats in turn. As 200 is 3 times 64 plus 8, seats
                // s0 to s7 get four and the others three.
                const auto seat = "s" + std::to_string(n % kSeats);
                snapshots.push_back(
                    {{"snapshotId", "snapshot." + team["teamId"].get<std::string>() + "." + std::to_string(n)},
                     {"teamId", team["teamId"]}, {"agentId", seat}, {"taskId", "task.old." + std::to_string(n)},
                     {"summary", {{"status", "done"}, {"outcome", "Built the change and checked it against the suite."},
                                  {"keyFindings", {"The parser kept its order.", "Two tests were slow."}},
                                  {"openQuestions", json::array()}}},
                     {"receipts", {{{"receiptId", "r" + std::to_string(n)}, {"kind", "test"}, {"label", "passes"}}}},
                     {"createdAt", "2026-11-01T00:00:00.000Z"}});
            }
        }
        document = grown.dump();
    }
    // Decoded once, outside the loop, so the rounds store the same value and a document that does
    // not decode ends the benchmark before any timing.
    const auto stored = decode_teams_state_text(document);
    if (!stored) {
        state.SkipWithError(stored.error().c_str());
        return;
    }
    state.counters["document_bytes"] = static_cast<double>(document.size());
    // Both seats belong to team.bench, which stands in the document with or without the history,
    // so the two arguments dispatch the same work.
    const std::vector<TeamTaskExecutionRequest> requests{request_for(0), request_for(1)};
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The inner block closes this connection before the clock resumes, so neither the
            // store nor the close is timed.
            auto db = open_workspace_db(workspace.root / "workspace").value();
            if (!store_teams_state(db, kAccount, *stored)) std::abort();
        }
        auto finished = std::make_shared<FinishedTasks>();
        state.ResumeTiming();
        auto dispatched = dispatch_team_tasks(
            set_up_workspace, requests,
            [finished](std::string_view, std::string payload) { finished->take(payload); },
            snapshot_without_process);
        if (!dispatched) {
            state.SkipWithError(dispatched.error().c_str());
            return;
        }
        if (!finished->wait_all(static_cast<int>(requests.size()))) {
            state.SkipWithError("not every task ended done");
            return;
        }
    }
    // The workspace is shared, so the grown document is replaced by the small one for whatever
    // runs next.
    workspace.reset();
}
// MeasureProcessCPUTime adds up the CPU time of all threads, so work done off the benchmark thread
// shows in the CPU column.
BENCHMARK(BM_DispatchTwoTasksBesideTheHistory)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(5);

// The least the job needs: the 64 command lines the seats run, started at once,
// their output read and their exit awaited.
void BM_Start64TeamCliProcessesAndAwait(benchmark::State& state) {
    // Called for its effect: the fake CLI and its environment variable must be in place before the
    // command lines are built.
    bench_workspace();
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < kSeats; ++i) {
        const auto request = request_for(i);
        auto launch = build_team_runtime_command(request, build_team_task_prompt(request));
        if (!launch) {
            state.SkipWithError(launch.error().c_str());
            return;
        }
        // The command lines are built before the loop, so the timed part holds just the starting,
        // reading and waiting.
        commands.push_back(launch->command.argv());
    }
    for (auto _ : state) {
        std::vector<std::pair<pid_t, int>> started;
        for (auto& argv : commands) {
            int ends[2];
            // With O_CLOEXEC a child does not inherit the pipes of the others. A write end left
            // open in another child would keep the reader from seeing the end of the output.
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                state.SkipWithError("no pipe");
                return;
            }
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // The duplicate on standard output does not carry the close-on-exec flag, so it is the
            // one pipe end the child keeps.
            posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
            std::vector<char*> raw;
            // These pointers lead into the strings in commands, which must stay unchanged until
            // the spawn returns; the null added after them ends the argument list.
            for (auto& argument : argv) raw.push_back(argument.data());
            raw.push_back(nullptr);
            pid_t pid = 0;
            const int error = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            ::close(ends[1]);
            if (error) {
                state.SkipWithError("spawn failed");
                return;
            }
            started.emplace_back(pid, ends[0]);
        }
        // The children already run side by side, so reading them in order costs little. Each is
        // read to the end before it is awaited: a child blocked on a full pipe would never exit.
        for (auto [pid, fd] : started) {
            char buffer[4096];
            std::size_t total = 0;
            // Ends at 0, when the write side is closed, or at -1 on an error. The parent closed
            // its own write end after the spawn, without which 0 would never come.
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(got);
            benchmark::DoNotOptimize(total);
            ::close(fd);
            ::waitpid(pid, nullptr, 0);
        }
    }
}
BENCHMARK(BM_Start64TeamCliProcessesAndAwait)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
