// Pellion turns through the real coding CLIs against a loopback Messages API, in a
// network namespace of their own (the program re-runs itself under `unshare -n` as
// root). The CLIs are those of ORVEL_TEST_PEERS_BIN, else the checkout's tests/peers.
//  - A whole turn, from send_pellion_turn to the final "pellion://conversation" event,
//    against the same Claude Code run alone with the same arguments.
//  - A turn's start (send_pellion_turn until it returns with the runtime launched) while
//    the sign-in status of Claude Code and Codex is probed, against the same start with
//    the status read from the host's cache, beside the two status probes alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "bench_network_namespace.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_account_rows.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_test_peers.h"
#include "pellion/turns/pellion_submission_gate.h"
#include "pellion/turns/pellion_turn_host.h"
#include "platform/process.h"
#include "test_paths.h"

namespace {

using namespace orvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kInBenchNamespace = "ORVEL_BENCH_IN_NETNS";

struct EnterNamespace {
    EnterNamespace() { orvel::bench::enter_network_namespace(kInBenchNamespace); }
} enter_namespace;

std::string bench_sse(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

testing::LoopbackResponse bench_answer() {
    testing::LoopbackResponse response;
    response.headers = {{"Content-Type", "text/event-stream"}};
    response.chunks = {
        bench_sse("message_start",
                  R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                  R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}}})"),
        bench_sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        bench_sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})"),
        bench_sse("content_block_stop", R"({"type":"content_block_stop","index":0})"),
        bench_sse("message_delta",
                  R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":1}})"),
        bench_sse("message_stop", R"({"type":"message_stop"})"),
    };
    return response;
}

// One loopback model server and the CLIs' quiet environment for the whole run: Claude
// Code signed in with an API key, Codex with one in its own home.
struct BenchPeer {
    testing::LoopbackHttpServer server;
    testing::TempFolder folder{"pellion-turn-bench"};
    std::string claude;
    bool usable = false;

    BenchPeer() {
        server.on("POST", "/v1/messages", bench_answer());
        if (!std::getenv(kInBenchNamespace)) return;
        if (!std::getenv("ORVEL_TEST_PEERS_BIN")) ::setenv("ORVEL_TEST_PEERS_BIN", ORVEL_BENCH_PEERS_BIN, 1);
        use_installed_test_peers();
        auto located = locate_pellion_runtime_binary(PellionRuntimeKind::claude_code);
        if (!located || !locate_pellion_runtime_binary(PellionRuntimeKind::codex)) return;
        claude = located->string();
        fs::create_directories(folder.path() / "home");
        fs::create_directories(folder.path() / "project");
        fs::create_directories(folder.path() / "codex");
        std::ofstream(folder.path() / "codex" / "auth.json") << R"({"OPENAI_API_KEY":"sk-loopback-test"})";
        ::setenv("HOME", (folder.path() / "home").c_str(), 1);
        ::setenv("TMPDIR", folder.path().c_str(), 1);
        ::setenv("CODEX_HOME", (folder.path() / "codex").c_str(), 1);
        ::setenv("ANTHROPIC_BASE_URL", server.base_url().c_str(), 1);
        ::setenv("ANTHROPIC_API_KEY", "sk-ant-loopback-test", 1);
        for (const char* quiet : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY",
                                  "DISABLE_ERROR_REPORTING"})
            ::setenv(quiet, "1", 1);
        if (::geteuid() == 0) ::setenv("IS_SANDBOX", "1", 1);
        usable = true;
    }
};

BenchPeer& bench_peer() {
    static BenchPeer peer;
    return peer;
}

// A host with one idle Claude session for account 1, signed in, this computer
// acknowledged, and a count of the turns that ended.
struct BenchHost {
    std::shared_ptr<PellionRuntime> runtime;
    std::mutex mutex;
    std::condition_variable finished;
    int ends = 0;

    explicit BenchHost(const fs::path& root) {
        auto memory = std::make_shared<MemoryCommandState>();
        memory->active_account_id = 1;
        runtime = create_pellion_runtime(root, memory).value();
        (void)testing::write_workspace_account(root, 1);
        SessionRecord record;
        record.owner_account_ref = "account.1";
        record.session.id = "ses-bench";
        record.session.project_path = (bench_peer().folder.path() / "project").string();
        record.session.model_id = "claude-fable-5";
        record.session.status = "idle";
        runtime->store.sessions["ses-bench"] = record;
        (void)save_pellion_state(runtime->paths.state_file, runtime->store);
        set_pellion_local_execution_consent_provider(*runtime, [] { return Result<bool>(true); });
        set_pellion_event_emitter(*runtime, [this](std::string_view, std::string_view payload) -> Status {
            if (payload.find("\"finished\"") != std::string_view::npos ||
                payload.find("\"error\"") != std::string_view::npos) {
                std::lock_guard lock(mutex);
                ++ends;
                finished.notify_all();
            }
            return {};
        });
    }
    ~BenchHost() { (void)wait_pellion_turn_threads_idle_for_testing(*runtime, std::chrono::seconds(10)); }

    // Sends one turn and waits for its end; the time send_pellion_turn took to return.
    Result<Clock::duration> turn() {
        int before = 0;
        {
            std::lock_guard lock(mutex);
            before = ends;
        }
        const auto started = Clock::now();
        auto sent = send_pellion_turn(*runtime, "ses-bench", "say hi", {});
        const auto returned = Clock::now();
        if (!sent) return fail(sent.error());
        if (sent->status != "started") return fail("the turn was " + sent->status + ", not started");
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return ends > before; });
        lock.unlock();
        (void)wait_pellion_turn_threads_idle_for_testing(*runtime, std::chrono::seconds(10));
        return returned - started;
    }
};

void BM_PellionTurnFromSendToFinishedEvent(benchmark::State& state) {
    auto& peer = bench_peer();
    if (!peer.usable) return state.SkipWithError("needs root, a network namespace and the coding CLIs");
    BenchHost host(peer.folder.path() / "workspace-whole-turn");
    // The status probes are measured below; here the cache answers every readiness question.
    host.runtime->status_cache.set_probe_for_testing([](PellionRuntimeKind) {
        PellionRuntimeReadiness ready;
        ready.installed = ready.signed_in = true;
        return ready;
    });
    for (auto _ : state)
        if (auto turn = host.turn(); !turn) return state.SkipWithError(turn.error().c_str());
}
BENCHMARK(BM_PellionTurnFromSendToFinishedEvent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

void BM_ClaudeCliAlone(benchmark::State& state) {
    auto& peer = bench_peer();
    if (!peer.usable) return state.SkipWithError("needs root, a network namespace and the coding CLIs");
    auto command = build_pellion_runtime_exec_args(peer.claude, PellionRuntimeKind::claude_code, "claude-fable-5",
                                                   std::nullopt, peer.folder.path() / "project", "ses-bench",
                                                   peer.folder.path().string());
    platform::ProcessSpec spec;
    spec.argv = {command.program.string()};
    spec.argv.insert(spec.argv.end(), command.arguments.begin(), command.arguments.end());
    spec.working_directory = command.working_directory;
    spec.stdin_text = "say hi";
    for (auto _ : state) {
        auto result = platform::run_process(spec);
        if (!result || !result->succeeded()) return state.SkipWithError("the CLI failed");
    }
}
BENCHMARK(BM_ClaudeCliAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

double median_seconds(std::vector<Clock::duration> times) {
    std::sort(times.begin(), times.end());
    return std::chrono::duration<double>(times[times.size() / 2]).count();
}

// Five rounds, each: the two status probes alone; a start with the cache emptied, so it
// probes what it reads; a start with the cache just filled. Medians, in seconds.
void BM_PellionTurnStartStatus(benchmark::State& state) {
    auto& peer = bench_peer();
    if (!peer.usable) return state.SkipWithError("needs root, a network namespace and the coding CLIs");
    BenchHost host(peer.folder.path() / "workspace-turn-start");
    auto& runtime = *host.runtime;
    const auto forget = [&] {
        forget_pellion_runtime_status(runtime, PellionRuntimeKind::claude_code);
        forget_pellion_runtime_status(runtime, PellionRuntimeKind::codex);
    };
    const auto ask = [&] {
        const bool ready = is_pellion_runtime_ready(runtime, PellionRuntimeKind::claude_code);
        return is_pellion_runtime_ready(runtime, PellionRuntimeKind::codex) && ready;
    };
    std::vector<Clock::duration> probes, probing, cached;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            forget();
            const auto asked = Clock::now();
            if (!ask()) return state.SkipWithError("a CLI is not signed in");
            probes.push_back(Clock::now() - asked);

            forget();
            auto cold = host.turn();
            if (!cold) return state.SkipWithError(cold.error().c_str());
            probing.push_back(*cold);

            forget();
            (void)ask();
            auto warm = host.turn();
            if (!warm) return state.SkipWithError(warm.error().c_str());
            cached.push_back(*warm);
        }
    }
    const double alone = median_seconds(probes);
    state.counters["probes_alone"] = alone;
    state.counters["probe_allowance"] = 1.25 * alone;
    state.counters["start_probing"] = median_seconds(probing);
    state.counters["start_from_cache"] = median_seconds(cached);
}
BENCHMARK(BM_PellionTurnStartStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
