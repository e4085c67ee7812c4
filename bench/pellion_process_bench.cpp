// Starting an owned runtime to its first output line, against the same program run
// plainly; ending a tree of 50 processes.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

#include "pellion/pellion_discovery.h"
#include "pellion/pellion_owned_process.h"
#include "platform/owned_cgroup.h"
#include "platform/process.h"

namespace {

using namespace orvel;

// Argument 0: a small shell program; 1: the Claude Code CLI's "--version" (skipped when
// it is not installed; run the benchmark inside "unshare -n" with ORVEL_PELLION_CLAUDE_BIN).
std::optional<std::vector<std::string>> first_line_program(const benchmark::State& state) {
    if (state.range(0) == 0) return std::vector<std::string>{"/bin/sh", "-c", "echo ready; read _"};
    auto claude = locate_pellion_runtime_binary(PellionRuntimeKind::claude_code);
    if (!claude) return std::nullopt;
    return std::vector<std::string>{claude->string(), "--version"};
}

void read_first_line(int fd) {
    char byte = 0;
    while (::read(fd, &byte, 1) == 1 && byte != '\n') {
    }
}

void BM_OwnedRuntimeToFirstLine(benchmark::State& state) {
    auto program = first_line_program(state);
    if (!program) {
        state.SkipWithError("Claude Code is not installed");
        return;
    }
    for (auto _ : state) {
        PellionLaunchRequest request;
        request.command.program = program->front();
        request.command.arguments.assign(program->begin() + 1, program->end());
        request.cancel = new_pellion_cancel_token();
        PellionLaunchState launch;
        auto outcome = launch_pellion_runtime_process(request, launch);
        auto* launched = std::get_if<PellionLaunched>(&outcome);
        if (!launched) {
            state.SkipWithError("launch failed");
            return;
        }
        // As a turn does once its prompt is written: the CLI sees its input end.
        launched->owned->child->close_stdin();
        read_first_line(launched->stdout_fd);
        state.PauseTiming();
        (void)wait_pellion_runtime_exit(*launched->owned);
        finish_pellion_launch(launch);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OwnedRuntimeToFirstLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The same program started plainly from a shell, as a user would from a terminal.
void BM_ShellStartedToFirstLine(benchmark::State& state) {
    auto program = first_line_program(state);
    if (!program) {
        state.SkipWithError("Claude Code is not installed");
        return;
    }
    std::vector<std::string> arguments = {"/bin/sh", "-c", "exec \"$@\" </dev/null", "sh"};
    arguments.insert(arguments.end(), program->begin(), program->end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        int ends[2];
        if (::pipe(ends) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        pid_t pid = 0;
        int error = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (error) {
            ::close(ends[0]);
            state.SkipWithError("spawn failed");
            return;
        }
        read_first_line(ends[0]);
        state.PauseTiming();
        ::close(ends[0]);
        ::waitpid(pid, nullptr, 0);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ShellStartedToFirstLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Argument 0: the process-group backend; 1: a cgroup per tree (skipped where none is delegated).
void BM_TerminateTreeOf50(benchmark::State& state) {
    const bool cgroup = state.range(0) == 1;
    ::setenv("ORVEL_OWNED_CGROUP", cgroup ? "" : "off", 1);
    if (cgroup && !platform::delegated_cgroup_base()) {
        state.SkipWithError("no delegated cgroup v2 folder is writable here");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        platform::ProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", "i=0; while [ $i -lt 49 ]; do sleep 100 & i=$((i+1)); done; echo up; wait"};
        auto owned = platform::OwnedProcess::start_held(spec);
        if (!owned || !(*owned)->resume() || (*owned)->cgroup_path().has_value() != cgroup) {
            state.SkipWithError("start failed");
            return;
        }
        char buffer[8];
        benchmark::DoNotOptimize(::read((*owned)->stdout_fd(), buffer, sizeof buffer));
        state.ResumeTiming();
        benchmark::DoNotOptimize((*owned)->terminate(std::chrono::milliseconds(1000), std::chrono::seconds(3)));
        state.PauseTiming();
        owned->reset();
        state.ResumeTiming();
    }
    ::unsetenv("ORVEL_OWNED_CGROUP");
}
BENCHMARK(BM_TerminateTreeOf50)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
