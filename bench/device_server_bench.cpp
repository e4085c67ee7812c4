// Signed continuity pulls through the running device server on loopback (each
// pre-signed with a unique request id, one connection each) beside the same
// server's /health, which frames, routes and answers but signs and verifies
// nothing; and the latency of signed pulls with 64 connections open at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "signed_phone_bench.h"
#include "../tests/ombrel/device_server/device_server_fixture.h"

namespace {

using namespace orvel;

constexpr std::string_view kStream = "stream.continuity.primary.device.phone.bench";

struct Bench : bench::SignedPhoneBench {
    Bench() : SignedPhoneBench("device-server", "sync.pull") {}

    std::string signed_pull() {
        const auto request_id = next_request_id();
        const nlohmann::json body = {
            {"protocolId", "vaskerune.continuity.sync.v1"}, {"version", 1}, {"messageType", "pull"},
            {"accountRef", "account.42"}, {"requestId", request_id}, {"requestingDeviceId", "device.phone.bench"},
            {"cursors", {{{"streamId", kStream}, {"lastSequence", 0}, {"lastEventId", nullptr}, {"lastHlc", nullptr},
                          {"opaque", "cursor_start_0000"}}}},
            {"limit", 100}};
        return signed_request("POST", "/v1/continuity/sync/pull", body, body.dump());
    }
};

Bench& bench_state() {
    static Bench* bench = new Bench;  // outlives the server's detached connection threads
    static const int removed_at_exit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(bench_state().root, ignored);
    });
    (void)removed_at_exit;
    return *bench;
}

bool answered(const std::string& answer, std::string_view status) { return answer.starts_with(status); }

void BM_DeviceServerSignedPull(benchmark::State& state) {
    auto& bench = bench_state();
    for (auto _ : state) {
        state.PauseTiming();
        const auto request = bench.signed_pull();
        state.ResumeTiming();
        const auto answer = testing::exchange(bench.server->port(), request);
        if (!answered(answer, "HTTP/1.1 200")) state.SkipWithError(answer.substr(0, 300).c_str());
    }
}
BENCHMARK(BM_DeviceServerSignedPull)->Unit(benchmark::kMillisecond)->Iterations(1000)->UseRealTime();

void BM_DeviceServerHealthBaseline(benchmark::State& state) {
    auto& bench = bench_state();
    const auto request = bench.health();
    for (auto _ : state) {
        const auto answer = testing::exchange(bench.server->port(), request);
        // No transport is advertised, so a healthy server answers 503 with its document.
        if (!answered(answer, "HTTP/1.1 503")) state.SkipWithError(answer.substr(0, 300).c_str());
    }
}
BENCHMARK(BM_DeviceServerHealthBaseline)->Unit(benchmark::kMillisecond)->Iterations(1000)->UseRealTime();

// 64 clients at once, each with its own requests made beforehand: the 99th
// percentile of one request's time from connect to the server's close, in
// seconds, and the requests answered per second of the whole run.
template <class MakeRequest>
void run_64_connections(benchmark::State& state, MakeRequest make_request, std::string_view expected_status) {
    auto& bench = bench_state();
    constexpr int kClients = 64, kEach = 20;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<std::string>> requests(kClients);
        for (auto& list : requests)
            for (int i = 0; i < kEach; ++i) list.push_back(make_request(bench));
        std::vector<std::vector<double>> latencies(kClients);
        std::atomic<int> failures{0};
        std::mutex first_failure_mutex;
        std::string first_failure;
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                for (const auto& request : requests[c]) {
                    const auto start = std::chrono::steady_clock::now();
                    const auto answer = testing::exchange(bench.server->port(), request);
                    latencies[c].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                    if (!answered(answer, expected_status) && failures.fetch_add(1) == 0) {
                        std::lock_guard lock(first_failure_mutex);
                        first_failure = answer.substr(0, 300);
                    }
                }
            });
        for (auto& client : clients) client.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        std::vector<double> all;
        for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
        std::sort(all.begin(), all.end());
        state.counters["p99"] = all[static_cast<std::size_t>(all.size() * 0.99)];
        state.counters["p50"] = all[all.size() / 2];
        state.counters["per_second"] = static_cast<double>(all.size()) / wall;
        state.counters["failures"] = failures.load();
        if (failures.load() > 0) {
            state.SkipWithError(("a request failed: " + first_failure).c_str());
            break;
        }
        state.ResumeTiming();
    }
}

void BM_DeviceServerSignedPull64Connections(benchmark::State& state) {
    run_64_connections(state, [](Bench& bench) { return bench.signed_pull(); }, "HTTP/1.1 200");
}
BENCHMARK(BM_DeviceServerSignedPull64Connections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same load of /health: framing, routing and answering with nothing signed.
void BM_DeviceServerHealth64Connections(benchmark::State& state) {
    run_64_connections(state, [](Bench& bench) { return bench.health(); }, "HTTP/1.1 503");
}
BENCHMARK(BM_DeviceServerHealth64Connections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
