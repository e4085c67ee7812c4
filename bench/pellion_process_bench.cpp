// Starting an owned runtime to its first output line, against the same program run
// plainly; ending a tree of 50 processes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "pellion/pellion_owned_process.h"
#include "platform/owned_cgroup.h"
#include "platform/process.h"

namespace {

using namespace orvel;

const char* kFirstLine = "echo ready; read _";

void BM_OwnedRuntimeToFirstLine(benchmark::State& state) {
    for (auto _ : state) {
        PellionLaunchRequest request;
        request.command.program = "/bin/sh";
        request.command.arguments = {"-c", kFirstLine};
        request.cancel = new_pellion_cancel_token();
        PellionLaunchState launch;
        auto outcome = launch_pellion_runtime_process(request, launch);
        auto* launched = std::get_if<PellionLaunched>(&outcome);
        if (!launched) {
            state.SkipWithError("launch failed");
            return;
        }
        char buffer[16];
        benchmark::DoNotOptimize(::read(launched->stdout_fd, buffer, sizeof buffer));
        state.PauseTiming();
        launched->owned->child->close_stdin();
        (void)wait_pellion_runtime_exit(*launched->owned);
        finish_pellion_launch(launch);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OwnedRuntimeToFirstLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The same program started plainly, through a shell, as a user would from a terminal.
void BM_ShellStartedToFirstLine(benchmark::State& state) {
    for (auto _ : state) {
        std::string first;
        platform::ProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", "/bin/sh -c 'echo ready'"};
        spec.on_stdout = [&](std::string_view chunk) { first.append(chunk); };
        auto result = platform::run_process(spec);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ShellStartedToFirstLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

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
