// A whole turn through the real Claude Code CLI against a loopback Messages API:
// from send_pellion_turn to the final "pellion://conversation" event, against the
// same CLI run alone with the same arguments. Run inside a network namespace:
//   unshare -n sh -c 'ip link set lo up && ORVEL_BENCH_IN_NETNS=1 ORVEL_PELLION_CLAUDE_BIN=<claude> <bench>'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "fixtures/loopback_http_server.h"
#include "fixtures/temp_folder.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_runtime.h"
#include "pellion/turns/pellion_submission_gate.h"
#include "pellion/turns/pellion_turn_host.h"
#include "platform/process.h"

namespace {

using namespace orvel;
namespace fs = std::filesystem;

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

// One loopback model server and the CLI's quiet environment for the whole run.
struct BenchPeer {
    testing::LoopbackHttpServer server;
    testing::TempFolder folder{"pellion-turn-bench"};
    std::string claude;
    bool usable = false;

    BenchPeer() {
        server.on("POST", "/v1/messages", bench_answer());
        auto located = locate_pellion_runtime_binary(PellionRuntimeKind::claude_code);
        if (!std::getenv("ORVEL_BENCH_IN_NETNS") || !located) return;
        claude = located->string();
        fs::create_directories(folder.path() / "home");
        fs::create_directories(folder.path() / "project");
        ::setenv("HOME", (folder.path() / "home").c_str(), 1);
        ::setenv("TMPDIR", folder.path().c_str(), 1);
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

void BM_PellionTurnFromSendToFinishedEvent(benchmark::State& state) {
    auto& peer = bench_peer();
    if (!peer.usable) return state.SkipWithError("needs a network namespace and Claude Code");
    auto memory = std::make_shared<MemoryCommandState>();
    memory->active_account_id = 1;
    auto runtime = create_pellion_runtime(peer.folder.path() / "workspace", memory).value();
    SessionRecord record;
    record.owner_account_ref = "account.1";
    record.session.id = "ses-bench";
    record.session.project_path = (peer.folder.path() / "project").string();
    record.session.model_id = "claude-fable-5";
    record.session.status = "idle";
    runtime->store.sessions["ses-bench"] = record;
    (void)save_pellion_state(runtime->paths.state_file, runtime->store);
    auto& host = pellion_turn_host(*runtime);
    host.is_runtime_ready = [](PellionRuntimeKind) { return true; };
    set_pellion_local_execution_consent_provider(*runtime, [] { return Result<bool>(true); });
    std::mutex mutex;
    std::condition_variable finished;
    int ends = 0;
    set_pellion_event_emitter(*runtime, [&](std::string_view, std::string_view payload) -> Status {
        if (payload.find("\"finished\"") != std::string_view::npos || payload.find("\"error\"") != std::string_view::npos) {
            std::lock_guard lock(mutex);
            ++ends;
            finished.notify_all();
        }
        return {};
    });
    for (auto _ : state) {
        int before = 0;
        {
            std::lock_guard lock(mutex);
            before = ends;
        }
        auto sent = send_pellion_turn(*runtime, "ses-bench", "say hi", {});
        if (!sent) return state.SkipWithError(sent.error().c_str());
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return ends > before; });
    }
    (void)wait_pellion_turn_threads_idle(*runtime, std::chrono::seconds(10));
}
BENCHMARK(BM_PellionTurnFromSendToFinishedEvent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

void BM_ClaudeCliAlone(benchmark::State& state) {
    auto& peer = bench_peer();
    if (!peer.usable) return state.SkipWithError("needs a network namespace and Claude Code");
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

}  // namespace
