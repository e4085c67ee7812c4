// The start's work before the ready line (the setup hook: workspace migrations
// and checks, the shared states, the account steps) on a workspace that holds
// N continuity ledger events and N sealed Quarn messages, beside the budget the
// start has to keep in the same run: twice an empty workspace's start, and a
// PRAGMA quick_check of the same database; and beside the least the start's
// proof has to do (read every sealed value, open as many ciphertexts); and the
// sealed values the start opened beside the values stored; and the start's two
// proofs alone, beside the same least work. Every start runs in
// a process of its own, as a launch does, on a workspace an earlier start has
// already opened.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "account/account_session.h"
#include "account/account_state.h"
#include "app/launch_channel.h"
#include "app/setup_hook.h"
#include "core/crypto.h"
#include "core/hex.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/proven_within_start.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "platform/credential_store.h"
#include "proof_floor.h"
#include "proofs_alone.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace {

using namespace orvel;
namespace fs = std::filesystem;

class BenchShell final : public platform::Shell {
public:
    int run(platform::ShellCallbacks) override { return 0; }
    void emit(std::string_view, std::string) override {}
    Status show_window(std::string_view) override { return {}; }
    bool has_window(std::string_view) override { return false; }
    Status close_window(std::string_view) override { return {}; }
    void request_exit() override {}
};

// The keys in memory, every write also kept in a file: a workspace made in a
// child process hands its keys to the parent, which stays as small as a new
// process for the starts it forks.
class LoggedCredentialStore final : public platform::CredentialStore {
public:
    explicit LoggedCredentialStore(fs::path log) : log_(std::move(log)) {}
    platform::CredentialStatus open() override { return memory_.open(); }
    platform::CredentialResult<std::string> load(std::string_view service, std::string_view user) override {
        return memory_.load(service, user);
    }
    platform::CredentialStatus store(std::string_view service, std::string_view user, std::string_view secret) override {
        append("store", service, user, secret);
        return memory_.store(service, user, secret);
    }
    platform::CredentialStatus remove(std::string_view service, std::string_view user) override {
        append("remove", service, user, "");
        return memory_.remove(service, user);
    }
    // Takes in what other processes wrote.
    void replay() {
        std::ifstream in(log_);
        std::string operation, service, user, secret;
        while (in >> operation >> service >> user >> secret) {
            if (operation == "store") (void)memory_.store(unhex(service), unhex(user), unhex(secret));
            else (void)memory_.remove(unhex(service), unhex(user));
        }
    }

private:
    void append(std::string_view operation, std::string_view service, std::string_view user, std::string_view secret) {
        std::ofstream(log_, std::ios::app) << operation << ' ' << hex(service) << ' ' << hex(user) << ' '
                                           << hex(secret) << '\n';
    }
    static std::string hex(std::string_view text) { return "x" + hex_lower(as_bytes_view(text)); }
    static std::string unhex(std::string_view text) {
        const auto bytes = hex_decode(text.substr(1)).value_or(std::vector<std::uint8_t>{});
        return std::string(bytes.begin(), bytes.end());
    }

    fs::path log_;
    platform::MemoryCredentialStore memory_;
};

struct BenchFolder {
    fs::path path = fs::temp_directory_path() / fmt::format("orvel-start-bench-{}", ::getpid());
    BenchFolder() { fs::create_directories(path); }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

BenchFolder& bench_folder() {
    static BenchFolder folder;
    return folder;
}

std::shared_ptr<LoggedCredentialStore> credentials() {
    static const auto store = [] {
        auto made = std::make_shared<LoggedCredentialStore>(bench_folder().path / "keys.log");
        platform::set_credential_store_for_testing(made);
        return made;
    }();
    return store;
}

void require(const Status& status, const char* step) {
    if (status) return;
    std::fprintf(stderr, "%s: %s\n", step, status.error().c_str());
    std::abort();
}

// A signed-in workspace as a user of some months leaves it.
void make_workspace(const fs::path& root, int events) {
    fs::remove_all(root);
    ::setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
    if (auto made = initialize_workspace(root); !made) require(std::unexpected(made.error()), "workspace");
    // The page's first call initialises the workspace again, which takes the
    // pre-migration snapshot of the database just made: the months of use come
    // after it, so the snapshot a start proves stays as small as it was then.
    if (auto first_call = initialize_workspace(root); !first_call)
        require(std::unexpected(first_call.error()), "first call");
    auto db = open_workspace_db(root).value();
    auto state = default_account_state();
    state.account_id = 42;
    state.signed_in = true;
    state.status = "signed_in";
    state.session_credential_id = account_session_keyring_user();
    require(write_account_state(db, state), "account");
    if (auto synced = sync_account_authority_from_state(db); !synced) require(std::unexpected(synced.error()), "authority");
    require(store_account_session_secret(AccountSessionSecret{42, "access-1", "refresh-1", "Bearer",
                                                              "2099-01-01T00:00:00Z", "2099-01-01T00:00:00Z"}),
            "session");

    ContinuityDataKeyStore data_keys(credentials(), true);
    InstallationSigningKeyStore signing_keys(*credentials());
    FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});
    for (int first = 0; first < events; first += 500) {
        std::vector<LocalContinuityChange> changes;
        for (int i = first; i < std::min(events, first + 500); ++i) {
            LocalContinuityChange change;
            change.event_id = fmt::format("evt.bench.{}", i);
            // A user's few projects, each revised again and again.
            change.entity_id = fmt::format("project.bench.{}", i % 20);
            change.revision = 1 + i / 20;
            change.occurred_at = "2026-03-01T08:00:00Z";
            change.correlation_id = "correlation.bench";
            change.causation_id = "causation.bench";
            change.domain = "projects";
            change.event_type = "project.upserted";
            change.data = {{"projectId", change.entity_id}, {"title", "A project of ordinary length"},
                           {"status", "active"}, {"note", i}};
            changes.push_back(std::move(change));
        }
        if (auto appended = append_local_continuity_events(db, {data_keys, signing_keys}, "stream.projects.account.42",
                                                           changes, {}, clock);
            !appended)
            require(std::unexpected(appended.error()), "ledger");
    }

    auto shared = make_quarn_shared_state(root);
    auto store = open_quarn_store(*shared, read_current_account_authority(db).value().value());
    if (!store) require(std::unexpected(store.error()), "quarn");
    require(store->connection.execute("BEGIN IMMEDIATE"), "begin");
    const int conversations = std::max(1, events / 27);
    for (int c = 0; c < (events ? conversations : 0); ++c) {
        const std::string id = fmt::format("conversation.bench.{}", c);
        auto title = seal_quarn_conversation_payload(store->cipher(), "account.42", id, {"Conversation"});
        require(store->connection.run("INSERT INTO quarn_conversations VALUES ('account.42', ?1, '[sealed]', 'open', "
                                      "'2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z', ?2)",
                                      id, *title),
                "conversation");
    }
    for (int i = 0; i < events; ++i) {
        const std::string id = fmt::format("quarn.message.bench.{}", i);
        auto payload = seal_quarn_message_payload(store->cipher(), "account.42", id,
                                                  {"A message of ordinary length, about as long as a chat line",
                                                   nlohmann::json::object()});
        require(store->connection.run(
                    "INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, role, content, "
                    "status, metadata_json, created_at, payload_ciphertext, provider_order) VALUES ('account.42', ?1, "
                    "?2, 'user', '', 'completed', '{}', '2026-03-01T08:00:00Z', ?3, ?4)",
                    id, fmt::format("conversation.bench.{}", i % conversations), *payload, (i + 1) * 10),
                "message");
    }
    require(store->connection.execute("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"), "commit");
}

// The steps that exist once per process or start background work are left out,
// as in the setup hook's tests: they do the same whatever the workspace holds.
SetupSteps pre_ready_steps(const fs::path& root) {
    SetupSteps steps = standard_setup_steps();
    steps.acquire_single_instance_guard = []() -> Status { return {}; };
    steps.vault_secure_storage_status = []() -> Status { return {}; };
    steps.resolve_workspace_root = [root]() -> Result<fs::path> { return root; };
    steps.install_memory_continuity_bridge = [](auto) -> Status { return {}; };
    steps.install_quarn_continuity_bridge = [](auto) -> Status { return {}; };
    steps.install_continuity_doorbell_client = [](const std::string&) -> Status { return {}; };
    steps.install_pellion_remote_turn_coordinator = [](auto) -> Status { return {}; };
    steps.setup_background_companion = [](StateRegistry&, platform::Shell&, WorkspaceDatabase&, const fs::path&,
                                          const std::string&) -> Status { return {}; };
    steps.wake_pellion_remote_turn_coordinator = [] {};
    steps.start_scheduler = [](StateRegistry&, platform::Shell&, WorkspaceDatabase&, const fs::path&,
                               const std::string&) -> Status { return {}; };
    steps.spawn_account_session_cleanup_worker = [](const fs::path&) -> Status { return {}; };
    return steps;
}

struct StartTaken {
    double seconds = 0;
    double opened = 0;  // sealed values the proofs opened
};

// What `work` gives in a child process of its own, as a launch runs, handed
// back through a pipe; none when it gave none or the child did not end well.
template <typename Value, typename Work>
std::optional<Value> in_a_child_process(Work work) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        const std::optional<Value> value = work();
        std::fflush(nullptr);
        const bool sent = value && ::write(pipe_ends[1], &*value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    Value value{};
    const bool received =
        child > 0 && ::read(pipe_ends[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    ::close(pipe_ends[0]);
    int exit_status = 0;
    if (child < 0 || ::waitpid(child, &exit_status, 0) != child || !WIFEXITED(exit_status) ||
        WEXITSTATUS(exit_status) != 0 || !received)
        return std::nullopt;
    return value;
}

// One start in a child process, timed there from the hook's call to its return
// (a launch's own cost does not grow with the workspace); a start that is not
// ready fails the benchmark.
StartTaken start_taken_in_a_process(const fs::path& root, benchmark::State& state) {
    const auto taken = in_a_child_process<StartTaken>([&]() -> std::optional<StartTaken> {
        ::setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
        StateRegistry states;
        BenchShell shell;
        const auto opened_before = sealed_values_opened_for_testing();
        const auto begin = std::chrono::steady_clock::now();
        const auto status = run_startup_setup(states, shell, pre_ready_steps(root));
        const StartTaken taken{std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(),
                               static_cast<double>(sealed_values_opened_for_testing() - opened_before)};
        if (!status.required) return taken;
        for (const auto& detail : status.details) std::fprintf(stderr, "start: %s\n", detail.c_str());
        return std::nullopt;
    });
    if (!taken) state.SkipWithError("the start did not reach the ready state");
    return taken.value_or(StartTaken{});
}

double start_in_a_process(const fs::path& root, benchmark::State& state) {
    return start_taken_in_a_process(root, state).seconds;
}

// The workspace of N events, made once per run of the program (in a child, whose
// keys come back through the store's file) and opened once by a start, so the
// measured starts are the ones a user meets every day.
const fs::path& opened_workspace(int events, benchmark::State& state) {
    static std::map<int, fs::path> roots;
    if (auto found = roots.find(events); found != roots.end()) return found->second;
    const fs::path& base = bench_folder().path;
    const fs::path made = base / fmt::format("made-{}", events);
    const fs::path root = base / fmt::format("start-{}", events);
    (void)credentials();
    const pid_t maker = ::fork();
    if (maker == 0) {
        make_workspace(made, events);
        // The keys a first start makes (the installation's, memory's) join the others.
        StateRegistry states;
        BenchShell shell;
        if (const auto status = run_startup_setup(states, shell, pre_ready_steps(made)); status.required)
            require(fail(status.details.empty() ? status.message : status.details.front()), "first start");
        std::fflush(nullptr);
        ::_exit(0);
    }
    int made_status = 0;
    if (maker < 0 || ::waitpid(maker, &made_status, 0) != maker || !WIFEXITED(made_status) ||
        WEXITSTATUS(made_status) != 0) {
        state.SkipWithError("the workspace could not be made");
        return roots[events] = root;
    }
    credentials()->replay();
    fs::remove_all(root);
    // The maker's start left its launch channel, a socket, which does not copy;
    // the next start on the copy opens its own.
    fs::remove(launch_channel_file(made));
    fs::copy(made, root, fs::copy_options::recursive);
    fs::remove_all(made);
    (void)start_in_a_process(root, state);
    return roots[events] = root;
}

// The start's two proofs alone (proofs_alone.h), in a process of their own as
// a start is.
double proofs_in_a_process(const fs::path& root, benchmark::State& state) {
    const auto seconds = in_a_child_process<double>([&] { return proofs_alone_seconds(root, credentials()); });
    if (!seconds) state.SkipWithError("the proofs did not pass");
    return seconds.value_or(0);
}

double quick_check(const fs::path& root) {
    const auto begin = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((root / "system" / "orvel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        (void)sqlite3_exec(db, "PRAGMA quick_check", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BM_StartPreReady(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    const auto& root = opened_workspace(events, state);
    double opened = 0;
    for (auto _ : state) {
        const auto taken = start_taken_in_a_process(root, state);
        state.SetIterationTime(taken.seconds);
        opened = std::max(opened, taken.opened);
    }
    // The most any start opened, beside the values it has to prove.
    state.counters["opened"] = opened;
    state.counters["values"] = static_cast<double>(ProofFloor(root / "system" / "orvel.db").values());
}
BENCHMARK(BM_StartPreReady)->Arg(0)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Twice the start of the empty workspace, and the quick check of the workspace of N.
void BM_StartBudget(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    const auto& empty = opened_workspace(0, state);
    const auto& root = opened_workspace(events, state);
    for (auto _ : state)
        state.SetIterationTime(start_in_a_process(empty, state) + start_in_a_process(empty, state) + quick_check(root));
}
BENCHMARK(BM_StartBudget)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Twice the start of the empty workspace, and the least the proof of the
// workspace of N has to do: how much of the budget that leaves.
void BM_StartFloor(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    const auto& empty = opened_workspace(0, state);
    ProofFloor floor(opened_workspace(events, state) / "system" / "orvel.db");
    for (auto _ : state)
        state.SetIterationTime(start_in_a_process(empty, state) + start_in_a_process(empty, state) + floor.seconds());
}
BENCHMARK(BM_StartFloor)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The proofs alone, with the empty start twice as the floor has it: the same
// footing as BM_StartFloor, so the two rows compare directly.
void BM_StartProofsAlone(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    const auto& empty = opened_workspace(0, state);
    const auto& root = opened_workspace(events, state);
    for (auto _ : state)
        state.SetIterationTime(start_in_a_process(empty, state) + start_in_a_process(empty, state) +
                               proofs_in_a_process(root, state));
}
BENCHMARK(BM_StartProofsAlone)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
