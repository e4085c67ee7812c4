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

#include "account/account_session.h"
#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_record.h"
#include "commands/command_dispatcher.h"
#include "commands/command_runtime.h"
#include "core/state_registry.h"
#include "ombrel/crypto/continuity_receipt_rows.h"
#include "workspace/workspace_db.h"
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
std::string save_arguments(int index) {
    artifacts::ArtifactRecord record;
    char id[48];
    std::snprintf(id, sizeof id, "document.orvel.%032d", index);
    record.artifact_id = id;
    record.owner_account_ref = "account.42";
    record.kind = artifacts::ArtifactKind::document;
    record.title = "Note " + std::to_string(index);
    record.document_type = "note";
    for (int block = 0; block < 4; ++block)
        record.blocks.push_back({id + std::string(".block.") + std::to_string(block), "paragraph",
                                 std::string(480, static_cast<char>('a' + block)), false, {}});
    record.provenance.source_kind = "user";
    record.provenance.metadata = nlohmann::json{{"createdOn", "desktop"}};
    record.revision = 1;
    record.created_at = "2026-01-01T00:00:00.000Z";
    record.updated_at = "2026-05-01T00:00:00.000Z";
    record.content_hash = artifacts::compute_artifact_content_hash(record).value();
    const nlohmann::json request{{"record", artifacts::ArtifactRecord_to_json_value(record)},
                                 {"expectedRevision", 0},
                                 {"expectedContentHash", nullptr}};
    return nlohmann::json{{"request", request}}.dump();
}

struct Saves {
    fs::path root;
    StateRegistry states;
    NullShell shell;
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
    std::string pattern = (fs::temp_directory_path() / "orvel-artifact-save-bench-XXXXXX").string();
    const fs::path root = mkdtemp(pattern.data());
    {
        auto db = bench::open_signed_in_workspace(root, credentials);
        // Signed in as a sign-in leaves it: the state names the session credential too.
        auto signed_in = default_account_state();
        signed_in.account_id = 42;
        signed_in.signed_in = true;
        signed_in.status = "signed_in";
        signed_in.session_credential_id = std::string(kAccountSessionUser);
        if (!write_account_state(db, signed_in) || !sync_account_authority_from_state(db)) std::abort();
    }
    setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
    auto saves = std::make_unique<Saves>(root);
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

// The least a save needs of the outbox: its rows read as they are stored, nothing opened.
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
