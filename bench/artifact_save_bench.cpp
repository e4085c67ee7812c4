// A document save as the Files screen makes it (`mutate_artifact_record` through the
// dispatcher, its continuity event and outbox receipt queued for the phone) after
// 200 and 1,000 documents saved the same way, beside the same save into an empty
// outbox: its cost must not grow with the documents saved before.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "artifacts/artifact_record.h"
#include "commands/command_dispatcher.h"
#include "commands/command_runtime.h"
#include "core/state_registry.h"
#include "ombrel/crypto/continuity_receipt_rows.h"
#include "platform/credential_store.h"
#include "workspace/workspace_db.h"
#include "artifact_bench_workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace orvel;

std::string save_arguments(int index) {
    const nlohmann::json request{{"record", artifacts::ArtifactRecord_to_json_value(bench::bench_document(index))},
                                 {"expectedRevision", 0},
                                 {"expectedContentHash", nullptr}};
    return nlohmann::json{{"request", request}}.dump();
}

struct Saves {
    fs::path root;
    StateRegistry states;
    bench::NullShell shell;
    CommandRuntime runtime{1, 1};
    CommandDispatcher dispatcher{CommandServices{states, shell, runtime}};
    int next = 0;

    explicit Saves(const fs::path& workspace) : root(workspace) {}

    bool save(std::string* error = nullptr) {
        bool saved = false;
        dispatcher.dispatch("mutate_artifact_record", save_arguments(next++), "main", [&](CommandReply reply) {
            saved = !reply.is_error;
            if (reply.is_error && error) *error = reply.json;
        });
        return saved;
    }
};

Saves& saves_after(int documents) {
    static auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    static std::map<int, std::unique_ptr<Saves>> made;
    if (auto found = made.find(documents); found != made.end()) return *found->second;
    const auto root = bench::session_signed_in_workspace("orvel-artifact-save-bench", credentials);
    setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
    auto saves = std::make_unique<Saves>(root);
    // What a workspace's and a dispatcher's first artifact change make (the artifact tables,
    // the installation's identity and signing key), made by a change that stores nothing, so
    // the empty outbox times a save like any other.
    saves->dispatcher.dispatch("tombstone_artifact_and_queue", R"({"artifactId":"document.none","expectedRevision":0})",
                               "main", [](CommandReply) {});
    for (int i = 0; i < documents; ++i) {
        std::string error;
        if (!saves->save(&error)) {
            std::fprintf(stderr, "seeding save %d: %s\n", i, error.c_str());
            std::abort();
        }
    }
    return *made.emplace(documents, std::move(saves)).first->second;
}

void BM_DocumentSaveAfter(benchmark::State& state) {
    auto& saves = saves_after(static_cast<int>(state.range(0)));
    setenv("ORVEL_OS_WORKSPACE_ROOT", saves.root.c_str(), 1);
    for (auto _ : state) {
        std::string error;
        if (!saves.save(&error)) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_DocumentSaveAfter)->Arg(0)->Arg(200)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a save would read of the outbox if it opened nothing: its rows as they are stored.
void BM_OutboxRowsReadAfter(benchmark::State& state) {
    auto& saves = saves_after(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto db = open_workspace_db(saves.root).value();
        auto rows = read_continuity_receipts(db, "account.42", "desktop-artifact-outbox");
        if (!rows) state.SkipWithError(rows.error().c_str());
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_OutboxRowsReadAfter)->Arg(0)->Arg(200)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
