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

#include "account/account_session.h"
#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_store.h"
#include "artifacts/artifact_writes.h"
#include "commands/command_dispatcher.h"
#include "commands/command_runtime.h"
#include "core/state_registry.h"
#include "platform/credential_store.h"
#include "platform/shell/command_shell.h"
#include "signed_in_workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace orvel;

class NullEvents : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

class NullShell : public CommandShell {
public:
    EventSink& events() override { return events_; }
    Status restart_application() override { return {}; }

private:
    NullEvents events_;
};

// A document as a user keeps them: a title and a few paragraphs.
artifacts::ArtifactRecord bench_document(int index) {
    artifacts::ArtifactRecord record;
    char id[48];
    std::snprintf(id, sizeof id, "document.orvel.%032d", index);
    record.artifact_id = id;
    record.owner_account_ref = "account.42";
    record.kind = artifacts::ArtifactKind::document;
    record.title = "Note " + std::to_string(index);
    if (index % 3) record.project_id = "project.home";
    record.document_type = "note";
    for (int block = 0; block < 4; ++block)
        record.blocks.push_back({id + std::string(".block.") + std::to_string(block), "paragraph",
                                 std::string(480, static_cast<char>('a' + block)), false, {}});
    record.provenance.source_kind = "user";
    record.provenance.metadata = nlohmann::json{{"createdOn", "desktop"}};
    record.revision = 1;
    record.created_at = "2026-01-01T00:00:00.000Z";
    char updated[32];
    std::snprintf(updated, sizeof updated, "2026-05-%02dT%02d:%02d:00.000Z", 1 + index / 1440 % 28, index / 60 % 24,
                  index % 60);
    record.updated_at = updated;
    record.content_hash = artifacts::compute_artifact_content_hash(record).value();
    return record;
}

const fs::path& workspace_of(int documents) {
    static auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    static std::map<int, fs::path> made;
    if (auto found = made.find(documents); found != made.end()) return found->second;
    std::string pattern = (fs::temp_directory_path() / "orvel-artifact-snapshot-bench-XXXXXX").string();
    const fs::path root = mkdtemp(pattern.data());
    auto db = bench::open_signed_in_workspace(root, credentials);
    // Signed in as a sign-in leaves it: the state names the session credential too.
    auto signed_in = default_account_state();
    signed_in.account_id = 42;
    signed_in.signed_in = true;
    signed_in.status = "signed_in";
    signed_in.session_credential_id = std::string(kAccountSessionUser);
    if (!write_account_state(db, signed_in) || !sync_account_authority_from_state(db)) std::abort();
    auto store = artifacts::open_artifact_store(root).value();
    for (int i = 0; i < documents; ++i)
        if (!artifacts::apply_artifact_write(store, {bench_document(i), std::nullopt, std::nullopt}, "account.42"))
            std::abort();
    return made.emplace(documents, root).first->second;
}

void read_snapshot(benchmark::State& state, const char* arguments) {
    const auto& root = workspace_of(static_cast<int>(state.range(0)));
    setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
    StateRegistry states;
    NullShell shell;
    CommandRuntime runtime(1, 1);
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime});
    std::size_t bytes = 0;
    for (auto _ : state)
        dispatcher.dispatch("read_artifact_snapshot", arguments, "main", [&](CommandReply reply) {
            if (reply.is_error) state.SkipWithError(reply.json.c_str());
            bytes = reply.json.size();
        });
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_FilesNewestPage(benchmark::State& state) { read_snapshot(state, R"({"page":{"offset":0,"limit":50}})"); }
BENCHMARK(BM_FilesNewestPage)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FilesWholeSnapshot(benchmark::State& state) { read_snapshot(state, "{}"); }
BENCHMARK(BM_FilesWholeSnapshot)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
