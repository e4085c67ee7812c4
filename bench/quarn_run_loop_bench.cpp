// The Quarn run loop's own cost against a loopback provider that answers at
// once: per iteration (a run of N tool iterations, each an fs.read of a small
// file, then a final answer) beside the same N+1 answers fetched as bare
// streamed requests; one whole one-iteration turn beside one bare request; and
// one context build over a 500-message conversation. "per_iteration" is wall
// time per provider round; medians: --benchmark_repetitions=7.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "platform/credential_store.h"
#include "quarn/provider/provider_chat_client.h"
#include "quarn/provider/provider_tool_names.h"
#include "quarn/runtime/quarn_provider_context.h"
#include "quarn/runtime/quarn_run_executor.h"
#include "quarn/runtime/quarn_run_loop.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_tool_batches.h"
#include "quarn/store/quarn_turns.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"
#include "bench_loopback.h"

namespace {

namespace fs = std::filesystem;

// Answers every POST at once, then closes. With tool_answers N, requests cycle
// through N answers that each call fs.read on <notes>/note-<k>.txt followed by
// one text answer; with 0 every answer is text.
class InstantProvider {
public:
    explicit InstantProvider(int tool_answers = 0, std::string tool_name = "fs.read", std::string notes = "/notes")
        : tool_answers_(tool_answers), tool_name_(std::move(tool_name)), notes_(std::move(notes)) {
        listener_ = orvel::bench::open_loopback_listener(64, port_);
        worker_ = std::thread([this] { serve(); });
    }
    ~InstantProvider() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        worker_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        static const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        const std::string text_answer =
            head +
            "data: {\"id\":\"r1\",\"model\":\"gpt-bench\",\"choices\":[{\"delta\":{\"content\":\"All done.\"}}]}\n\n"
            "data: [DONE]\n\n";
        std::vector<std::string> tool_answers;
        for (int k = 0; k < tool_answers_; ++k)
            tool_answers.push_back(
                head + "data: {\"id\":\"r1\",\"model\":\"gpt-bench\",\"choices\":[{\"delta\":{\"tool_calls\":[{"
                       "\"index\":0,\"id\":\"call-" + std::to_string(k) + "\",\"type\":\"function\",\"function\":{"
                       "\"name\":\"" + tool_name_ + "\",\"arguments\":\"{\\\"path\\\":\\\"" + notes_ + "/note-" +
                std::to_string(k) + ".txt\\\"}\"}}]}}]}\n\ndata: [DONE]\n\n");
        std::uint64_t served = 0;
        while (!stopping_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            // The request ends with its JSON body; a closing brace at the end of a read is enough here.
            std::string request;
            char buffer[16384];
            while (true) {
                const auto n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
                const auto head = request.find("\r\n\r\n");
                if (head != std::string::npos && request.back() == '}') break;
            }
            const auto position = static_cast<int>(served++ % static_cast<std::uint64_t>(tool_answers_ + 1));
            const std::string& answer = position < tool_answers_ ? tool_answers[static_cast<std::size_t>(position)]
                                                                 : text_answer;
            for (std::size_t sent = 0; sent < answer.size();) {
                const auto n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    int tool_answers_ = 0;
    std::string tool_name_;
    std::string notes_;  // plain path characters only: it is written into JSON unescaped
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread worker_;
};

struct BenchWorkspace {
    fs::path root;
    std::shared_ptr<orvel::QuarnSharedState> shared;
    orvel::QuarnStore store;

    ~BenchWorkspace() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// On disk every commit waits for its fsync; on tmpfs what remains is the loop's own work.
BenchWorkspace open_bench_workspace(bool on_tmpfs = false) {
    const fs::path base = on_tmpfs ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "orvel-quarn-loop-bench-XXXXXX").string();
    fs::path root = mkdtemp(pattern.data());
    fs::create_directories(root / "system");
    auto shared = orvel::make_quarn_shared_state(root, std::make_shared<orvel::platform::MemoryCredentialStore>());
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
    auto store = orvel::open_quarn_store(*shared, orvel::AccountAuthority{"account.42", 42, 1});
    if (!store) std::abort();
    return {root, shared, std::move(*store)};
}

orvel::quarn::ProviderClientSettings instant_settings() {
    orvel::quarn::ProviderClientSettings settings;
    settings.credential = "bench-credential";
    settings.route = orvel::quarn::ProviderRoute::openai;
    return settings;
}

orvel::QuarnRun accept_bench_turn(orvel::QuarnStore& store, int n,
                                  const std::optional<std::string>& conversation = std::nullopt) {
    auto accepted = orvel::accept_quarn_turn(store, {"Tidy the notes, please.", conversation,
                                                     "bench-request-" + std::to_string(n), false});
    if (!accepted) std::abort();
    return accepted->run();
}

// A loop against the instant provider, counting the events it sends.
orvel::QuarnRunContext instant_loop_context(BenchWorkspace& workspace, std::size_t& events) {
    orvel::QuarnRunContext context;
    context.store = &workspace.store;
    context.provider = [](const orvel::quarn::ProviderChatRequest& request, const orvel::quarn::TextDeltaSink& sink) {
        return orvel::quarn::stream_provider_chat_completion(instant_settings(), request, sink);
    };
    context.event_sink = [&events](const orvel::QuarnRunEvent&) { ++events; };
    return context;
}

// Times whole runs, each a fresh turn accepted outside the timing; `finished` says whether the run went as planned.
template <typename Finished>
void time_runs(benchmark::State& state, BenchWorkspace& workspace, const orvel::QuarnRunContext& context,
               Finished finished) {
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = accept_bench_turn(workspace.store, n++);
        state.ResumeTiming();
        auto turn = orvel::run_quarn_agent_loop(context, run.run_id);
        if (!turn || !finished(turn->run)) state.SkipWithError("run failed");
    }
}

void BM_QuarnLoopTurnOnLoopback(benchmark::State& state) {
    InstantProvider provider;
    ::setenv("ORVEL_OPENAI_BASE_URL", provider.url().c_str(), 1);
    auto workspace = open_bench_workspace(state.range(0) != 0);
    std::size_t events = 0;
    auto context = instant_loop_context(workspace, events);
    time_runs(state, workspace, context, [](const orvel::QuarnRun& run) { return run.status == "completed"; });
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
// Argument 0: the workspace on the temporary folder's disk; 1: on /dev/shm.
BENCHMARK(BM_QuarnLoopTurnOnLoopback)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_QuarnBareRequestOnLoopback(benchmark::State& state) {
    InstantProvider provider;
    ::setenv("ORVEL_OPENAI_BASE_URL", provider.url().c_str(), 1);
    orvel::quarn::ProviderChatRequest request;
    request.model = "gpt-bench";
    request.messages = {{"user", {}, "Tidy the notes, please.", std::nullopt}};
    for (auto _ : state) {
        auto reply = orvel::quarn::stream_provider_chat_completion(instant_settings(), request, [](std::string_view) {});
        if (!reply) state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_QuarnBareRequestOnLoopback)->Unit(benchmark::kMicrosecond);

// Tool iterations of one run in the per-iteration pair below; each run makes
// that many provider rounds with an fs.read call, then one with the final text.
void BM_QuarnLoopPerIterationOnLoopback(benchmark::State& state) {
    const int tool_iterations = static_cast<int>(state.range(1));
    auto workspace = open_bench_workspace(state.range(0) != 0);
    const fs::path notes = fs::canonical(workspace.root) / "notes";
    fs::create_directories(notes);
    for (int k = 0; k < tool_iterations; ++k) {
        std::ofstream note(notes / ("note-" + std::to_string(k) + ".txt"));
        note << "Note " << k << ": water the plants on Thursday.\n";
    }
    InstantProvider provider(tool_iterations, orvel::quarn::provider_safe_tool_name("fs.read"), notes.string());
    ::setenv("ORVEL_OPENAI_BASE_URL", provider.url().c_str(), 1);
    std::size_t events = 0;
    auto context = instant_loop_context(workspace, events);
    context.tools = orvel::quarn::build_quarn_tool_services(nullptr);
    context.tool_environment = orvel::QuarnToolContext{fs::canonical(workspace.root), std::chrono::seconds(120)};
    time_runs(state, workspace, context, [&](const orvel::QuarnRun& run) {
        return run.status == "completed" && run.completed_tool_call_count == tool_iterations;
    });
    const double rounds = tool_iterations + 1;
    state.counters["per_iteration"] =
        benchmark::Counter(rounds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
// Arguments: 0 the workspace on the temporary folder's disk, 1 on /dev/shm; the number of tool iterations.
BENCHMARK(BM_QuarnLoopPerIterationOnLoopback)->Args({0, 8})->Args({1, 8})->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same provider rounds as one run above, each as a bare streamed request.
void BM_QuarnBareRequestsPerIterationOnLoopback(benchmark::State& state) {
    const int tool_iterations = static_cast<int>(state.range(0));
    InstantProvider provider(tool_iterations);
    ::setenv("ORVEL_OPENAI_BASE_URL", provider.url().c_str(), 1);
    orvel::quarn::ProviderChatRequest request;
    request.model = "gpt-bench";
    request.messages = {{"user", {}, "Tidy the notes, please.", std::nullopt}};
    for (auto _ : state) {
        for (int k = 0; k <= tool_iterations; ++k) {
            auto reply =
                orvel::quarn::stream_provider_chat_completion(instant_settings(), request, [](std::string_view) {});
            if (!reply) state.SkipWithError("request failed");
        }
    }
    const double rounds = tool_iterations + 1;
    state.counters["per_iteration"] =
        benchmark::Counter(rounds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QuarnBareRequestsPerIterationOnLoopback)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_QuarnContextBuild500Messages(benchmark::State& state) {
    auto workspace = open_bench_workspace(true);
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
