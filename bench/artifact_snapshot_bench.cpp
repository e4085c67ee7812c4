// The Files screen's read, end to end through the dispatcher: the newest page
// of a seasoned account (200 documents) beside the same read of an account
// with 2, and the whole snapshot the screen read before it asked for a page.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "artifacts/artifact_store.h"
#include "artifacts/artifact_writes.h"
#include "commands/command_dispatcher.h"
#include "commands/command_runtime.h"
#include "core/state_registry.h"
#include "platform/credential_store.h"
#include "artifact_bench_workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace orvel;

using bench::bench_document;
using bench::NullShell;

// Seeds a workspace the first time a document count is asked for and returns the same one
// afterwards, so both benchmarks read the same data. References into a std::map survive later
// insertions, so the returned path stays valid.
const fs::path& workspace_of(int documents) {
    // One store serves every workspace made here, so it has to live as long as the map does.
    static auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    static std::map<int, fs::path> made;
    if (auto found = made.find(documents); found != made.end()) return found->second;
    const auto root = bench::session_signed_in_workspace("orvel-artifact-snapshot-bench", credentials);
    auto store = artifacts::open_artifact_store(root).value();
    for (int i = 0; i < documents; ++i)
        if (!artifacts::apply_artifact_write(store, {bench_document(i), std::nullopt, std::nullopt}, "account.42"))
            std::abort();
    return made.emplace(documents, root).first->second;
}

void read_snapshot(benchmark::State& state, const char* arguments) {
    const auto& root = workspace_of(static_cast<int>(state.range(0)));
    // Set on every call, because the previous benchmark may have left the variable pointing at the
    // workspace of another size.
    setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
    StateRegistry states;
    NullShell shell;
    CommandRuntime runtime(1, 1);
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime});
    std::size_t bytes = 0;
    for (auto _ : state)
        dispatcher.dispatch("read_artifact_snapshot", arguments, "main", [&](CommandReply reply) {
            if (reply.is_error) state.SkipWithError(reply.json.c_str());
            // Overwritten on each reply, so the counter shows the size of the last one and not a
            // sum.
            bytes = reply.json.size();
        });
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The limit of 50 is more than the small account holds and a quarter of the 200 documents in the
// large one.
void BM_FilesNewestPage(benchmark::State& state) { read_snapshot(state, R"({"page":{"offset":0,"limit":50}})"); }
BENCHMARK(BM_FilesNewestPage)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// Without a page in the arguments the same command is asked for everything.
void BM_FilesWholeSnapshot(benchmark::State& state) { read_snapshot(state, "{}"); }
BENCHMARK(BM_FilesWholeSnapshot)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
