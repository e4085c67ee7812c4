// The Quarn run loop's own cost against a loopback provider that answers at
// once. "per_round" is wall time per provider round of a run that makes 8
// fs.read tool rounds and then a final answer; medians: --benchmark_repetitions.
//
// - BM_QuarnTurnRounds: the whole turn as the app makes it, the command that
//   accepts it under the authority frame and the run on its thread up to the
//   finished event, in a workspace initialised as the app does, with the
//   state the app builds for every command.
// - BM_ReferenceLoopRounds: the baseline of the row above, a loop doing the
//   least durable work any agent loop must do (bench/reference_agent_loop.h).
// - BM_QuarnLoopRounds: the loop alone, on a store opened outside the timing.
// - BM_BareRequestRounds: the same provider rounds as bare streamed requests.
// Each durable one runs on disk (a folder in the build tree, every commit waits
// for its fsync) and on tmpfs (what remains is the loop's own work).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "account/account_session.h"
#include "snapshot/initialize_workspace.h"
#include "core/database.h"
#include "platform/credential_store.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "quarn/commands/quarn_turn_commands.h"
#include "quarn/provider/provider_chat_client.h"
#include "quarn/provider/provider_credentials.h"
#include "quarn/provider/provider_tool_names.h"
#include "quarn/runtime/quarn_provider_context.h"
#include "quarn/runtime/quarn_run_executor.h"
#include "quarn/runtime/quarn_run_loop.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_tool_batches.h"
#include "quarn/store/quarn_tool_registry.h"
#include "quarn/store/quarn_turns.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"
#include "instant_provider.h"
#include "reference_agent_loop.h"

namespace {

namespace fs = std::filesystem;
using orvel::bench::InstantProvider;

constexpr int kToolRounds = 8;
constexpr std::int64_t kAccountId = 42;
constexpr const char* kAccountRef = "account.42";

enum class Storage { disk, tmpfs };

// A fresh folder on tmpfs, or on disk in the build tree beside this program.
fs::path make_bench_folder(Storage storage, const std::string& name) {
    fs::path base = "/dev/shm";
    if (storage == Storage::disk) {
        base = fs::read_symlink("/proc/self/exe").parent_path() / "bench-data";
        fs::create_directories(base);
    }
    std::string pattern = (base / (name + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

class RemovedAtEnd {
public:
    explicit RemovedAtEnd(fs::path root) : root(std::move(root)) {}
    RemovedAtEnd(RemovedAtEnd&& other) noexcept : root(std::exchange(other.root, {})) {}
    RemovedAtEnd& operator=(RemovedAtEnd&&) = delete;
    ~RemovedAtEnd() {
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
    fs::path root;
};

void write_notes(const fs::path& notes) {
    fs::create_directories(notes);
    for (int k = 0; k < kToolRounds; ++k) {
        std::ofstream note(notes / ("note-" + std::to_string(k) + ".txt"));
        note << "Note " << k << ": water the plants on Thursday.\n";
    }
}

orvel::quarn::ProviderClientSettings instant_settings() {
    orvel::quarn::ProviderClientSettings settings;
    settings.credential = "bench-credential";
    settings.route = orvel::quarn::ProviderRoute::openai;
    return settings;
}

void count_rounds(benchmark::State& state) {
    state.counters["per_round"] = benchmark::Counter(
        kToolRounds + 1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- The turn as the app makes it ------------------------------------------

// The provider key under the reference the vault names.
class BenchProviderSecrets final : public orvel::ProviderCredentialStore {
public:
    orvel::Result<std::string> load(std::string_view service, std::string_view account) override {
        if (service == orvel::quarn::kProviderSecretService && account == "vault-ref")
            return std::string("bench-credential");
        return orvel::fail("no such provider secret");
    }
    orvel::Status store(std::string_view, std::string_view, std::string_view) override {
        return orvel::fail("read only");
    }
};

// Waits for the finished event of a run and counts its tool results.
class TurnWaiter {
public:
    orvel::QuarnRunEventSink sink() {
        return [this](const orvel::QuarnRunEvent& event) {
            using Kind = orvel::QuarnRunEvent::Kind;
            if (event.kind != Kind::tool_result && event.kind != Kind::run_finished && event.kind != Kind::run_error)
                return;
            std::lock_guard lock(mutex_);
            if (event.kind == Kind::tool_result) {
                ++tool_results_[event.run_id];
            } else {
                outcomes_[event.run_id] = event.kind == Kind::run_finished ? event.text : "error: " + event.text;
                changed_.notify_all();
            }
        };
    }
    // "completed" with every tool round, or what went wrong.
    std::string wait(const std::string& run_id) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return outcomes_.contains(run_id); });
        std::string outcome = outcomes_[run_id];
        if (outcome == "completed" && tool_results_[run_id] != kToolRounds)
            outcome = std::to_string(tool_results_[run_id]) + " tool results";
        outcomes_.erase(run_id);
        tool_results_.erase(run_id);
        return outcome;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> outcomes_;
    std::map<std::string, int> tool_results_;
};

// What the app builds for every command (its field cipher with it), here with
// the continuity data key in the process-wide store the bench installs.
std::shared_ptr<orvel::QuarnSharedState> turn_shared_state(const fs::path& root) {
    auto shared = orvel::make_quarn_shared_state(root, orvel::platform::credential_store());
    shared->vault_credentials = [](orvel::db::Connection&, std::string_view)
        -> orvel::Result<std::optional<orvel::QuarnVaultCredential>> {
        return orvel::QuarnVaultCredential{"OpenAI", "api_key", "vault-ref", "verified"};
    };
    return shared;
}

// A workspace initialised as the app does, signed in with a live maker
// session, whose verified OpenAI provider is the instant provider.
struct TurnWorkspace {
    RemovedAtEnd folder;
    orvel::quarn::QuarnRuntimeContext context;
};

TurnWorkspace open_turn_workspace(Storage storage) {
    TurnWorkspace workspace{RemovedAtEnd(make_bench_folder(storage, "orvel-quarn-turn-bench")), {}};
    const fs::path root = fs::canonical(workspace.folder.root);
    // Set before the workspace: its set-up keeps the continuity data key there.
    auto secrets = std::make_shared<orvel::platform::MemoryCredentialStore>();
    orvel::platform::set_credential_store_for_testing(secrets);
    if (auto initialized = orvel::initialize_workspace(root); !initialized) {
        fprintf(stderr, "workspace: %s\n", initialized.error().c_str());
        std::abort();
    }
    ::setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
    orvel::AccountSessionSecret session{kAccountId, "bench-access", "bench-refresh", "Bearer",
                                        "2099-01-01T00:00:00Z", "2099-01-01T00:00:00Z"};
    if (!orvel::store_account_session_secret(session)) std::abort();
    {
        auto db = orvel::db::Connection::open(root / "system" / "orvel.db");
        if (!db || !db->run("INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, "
                            "message, signed_in, updated_at) VALUES ('default', 'signed_in', ?1, ?2, '', 1, 'now')",
                            kAccountId, orvel::account_session_keyring_user()) ||
            !db->run("INSERT OR REPLACE INTO ombrel_account_authority (id, active_account_ref, authority_revision, "
                     "transition_state, updated_at) VALUES ('default', ?1, 1, 'active', 'now')",
                     std::string(kAccountRef)))
            std::abort();
    }
    auto& context = workspace.context;
    context.database_path = root / "system" / "orvel.db";
    context.workspace_root = root;
    context.memory = std::shared_ptr<orvel::MemoryCommandState>();
    context.store = turn_shared_state(root);
    context.credential_store = std::make_shared<BenchProviderSecrets>();
    context.mcp_secret_store = secrets;
    context.require_session = true;
    write_notes(root / "notes");
    return workspace;
}

void BM_QuarnTurnRounds(benchmark::State& state, Storage storage) {
    auto workspace = open_turn_workspace(storage);
    const fs::path notes = workspace.context.workspace_root / "notes";
    InstantProvider provider(kToolRounds, orvel::quarn::provider_safe_tool_name("fs.read"), notes.string());
    ::setenv("ORVEL_OPENAI_BASE_URL", provider.url().c_str(), 1);
    TurnWaiter waiter;
    const auto sink = waiter.sink();
    int n = 0;
    for (auto _ : state) {
        orvel::QuarnTurnInput input{"Tidy the notes, please.", std::nullopt, "bench-request-" + std::to_string(n++),
                                    std::nullopt};
        workspace.context.store = turn_shared_state(workspace.context.workspace_root);
        auto accepted = orvel::quarn::execute_quarn_turn(sink, workspace.context, input);
        if (!accepted) {
            state.SkipWithError(accepted.error().c_str());
            break;
        }
        if (auto outcome = waiter.wait(accepted->run.run_id); outcome != "completed") {
            state.SkipWithError(("run ended " + outcome).c_str());
            break;
        }
    }
    count_rounds(state);
}
BENCHMARK_CAPTURE(BM_QuarnTurnRounds, disk, Storage::disk)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_QuarnTurnRounds, tmpfs, Storage::tmpfs)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- The reference loop ------------------------------------------------------

// The synchronous setting a Quarn store connection runs with.
int quarn_store_synchronous(orvel::QuarnStore& store) {
    auto value = store.connection.query_scalar<int>("PRAGMA synchronous");
    if (!value) std::abort();
    return *value;
}

// The built-in fs.read as the registry offers it.
orvel::quarn::ProviderToolDefinition fs_read_definition() {
    for (const auto& tool : orvel::build_quarn_builtin_tool_catalog())
        if (tool.tool_id == "fs.read") return {tool.tool_id, tool.description, tool.parameter_schema};
    std::abort();
}

struct BenchWorkspace {
    RemovedAtEnd folder;
    std::shared_ptr<orvel::QuarnSharedState> shared;
    orvel::QuarnStore store;
};

// The account tables a store checks, and the store opened on them.
BenchWorkspace open_bench_workspace(Storage storage) {
    RemovedAtEnd folder{make_bench_folder(storage, "orvel-quarn-loop-bench")};
    fs::create_directories(folder.root / "system");
    auto shared =
        orvel::make_quarn_shared_state(folder.root, std::make_shared<orvel::platform::MemoryCredentialStore>());
    {
        auto db = orvel::db::Connection::open(shared->database_path);
        if (!db || !db->execute(R"(
CREATE TABLE account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, account_id INTEGER, message TEXT NOT NULL,
    signed_in INTEGER NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE ombrel_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT,
    authority_revision INTEGER NOT NULL, transition_state TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO account_state VALUES ('default', 'signed_in', 42, '', 1, 'now');
INSERT INTO ombrel_account_authority VALUES ('default', 'account.42', 1, 'active', 'now');
)"))
            std::abort();
    }
    auto store = orvel::open_quarn_store(*shared, orvel::AccountAuthority{kAccountRef, kAccountId, 1});
    if (!store) std::abort();
    return {std::move(folder), shared, std::move(*store)};
}

void BM_ReferenceLoopRounds(benchmark::State& state, Storage storage) {
    // The setting is read from a Quarn store on the same storage.
    auto probe = open_bench_workspace(storage);
    const int synchronous = quarn_store_synchronous(probe.store);
    RemovedAtEnd folder{make_bench_folder(storage, "orvel-reference-loop-bench")};
    const fs::path root = fs::canonical(folder.root);
    write_notes(root / "notes");
    InstantProvider provider(kToolRounds, orvel::quarn::provider_safe_tool_name("fs.read"), (root / "notes").string());
    ::setenv("ORVEL_OPENAI_BASE_URL", provider.url().c_str(), 1);
    orvel::bench::ReferenceAgentLoop loop{root / "reference.db", synchronous, instant_settings(), fs_read_definition(),
                                          orvel::QuarnToolContext{root, std::chrono::seconds(120)}};
    if (!orvel::bench::create_reference_agent_schema(loop.database)) std::abort();
    std::int64_t run = 0;
    for (auto _ : state) {
        auto rounds = orvel::bench::run_reference_agent_loop(loop, ++run, "Tidy the notes, please.");
        if (!rounds || *rounds != kToolRounds + 1) {
            state.SkipWithError(rounds ? "wrong number of rounds" : rounds.error().c_str());
            break;
        }
    }
    count_rounds(state);
}
BENCHMARK_CAPTURE(BM_ReferenceLoopRounds, disk, Storage::disk)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReferenceLoopRounds, tmpfs, Storage::tmpfs)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- The loop alone and the bare requests ------------------------------------

orvel::QuarnRun accept_bench_turn(orvel::QuarnStore& store, int n,
                                  const std::optional<std::string>& conversation = std::nullopt) {
    auto accepted = orvel::accept_quarn_turn(store, {"Tidy the notes, please.", conversation,
                                                     "bench-request-" + std::to_string(n), false});
    if (!accepted) std::abort();
    return accepted->run();
}

void BM_QuarnLoopRounds(benchmark::State& state, Storage storage) {
    auto workspace = open_bench_workspace(storage);
    const fs::path root = fs::canonical(workspace.folder.root);
    write_notes(root / "notes");
    InstantProvider provider(kToolRounds, orvel::quarn::provider_safe_tool_name("fs.read"), (root / "notes").string());
    ::setenv("ORVEL_OPENAI_BASE_URL", provider.url().c_str(), 1);
    orvel::QuarnRunContext context;
    context.store = &workspace.store;
    context.provider = [](const orvel::quarn::ProviderChatRequest& request, const orvel::quarn::TextDeltaSink& sink) {
        return orvel::quarn::stream_provider_chat_completion(instant_settings(), request, sink);
    };
    context.tools = orvel::quarn::build_quarn_tool_services(nullptr);
    context.tool_environment = orvel::QuarnToolContext{root, std::chrono::seconds(120)};
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = accept_bench_turn(workspace.store, n++);
        state.ResumeTiming();
        auto turn = orvel::run_quarn_agent_loop(context, run.run_id);
        if (!turn || turn->run.status != "completed" || turn->run.completed_tool_call_count != kToolRounds) {
            state.SkipWithError(turn ? "run failed" : turn.error().c_str());
            break;
        }
    }
    count_rounds(state);
}
BENCHMARK_CAPTURE(BM_QuarnLoopRounds, disk, Storage::disk)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_QuarnLoopRounds, tmpfs, Storage::tmpfs)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareRequestRounds(benchmark::State& state) {
    InstantProvider provider(kToolRounds);
    ::setenv("ORVEL_OPENAI_BASE_URL", provider.url().c_str(), 1);
    orvel::quarn::ProviderChatRequest request;
    request.model = "gpt-bench";
    request.messages = {{"user", {}, "Tidy the notes, please.", std::nullopt}};
    for (auto _ : state) {
        for (int k = 0; k <= kToolRounds; ++k) {
            auto reply =
                orvel::quarn::stream_provider_chat_completion(instant_settings(), request, [](std::string_view) {});
            if (!reply) state.SkipWithError("request failed");
        }
    }
    count_rounds(state);
}
BENCHMARK(BM_BareRequestRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_QuarnContextBuild500Messages(benchmark::State& state) {
    auto workspace = open_bench_workspace(Storage::tmpfs);
    auto& store = workspace.store;
    std::optional<std::string> conversation;
    for (int i = 0; i < 250; ++i) {
        auto run = accept_bench_turn(store, i, conversation);
        conversation = run.conversation_id;
        if (!orvel::claim_quarn_run_for_dispatch(store, run.run_id)) std::abort();
        orvel::quarn::ProviderChatReply reply;
        reply.model = "gpt-bench";
        reply.text = "Answer number " + std::to_string(i) + ": the notes are tidy now.";
        if (!orvel::record_quarn_provider_response(store, run.run_id, reply, *reply.text)) std::abort();
    }
    auto run = accept_bench_turn(store, 250, conversation);
    orvel::QuarnRunContext context;
    context.store = &store;
    for (auto _ : state) {
        auto request = orvel::build_quarn_provider_request(context, run, true, std::nullopt, std::nullopt);
        if (!request) state.SkipWithError("build failed");
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_QuarnContextBuild500Messages)->Unit(benchmark::kMicrosecond);

}  // namespace
