// Signed continuity pulls through the running device server on loopback (each
// pre-signed with a unique request id, one connection each) beside the same
// server's /health, which frames, routes and answers but signs and verifies
// nothing; and the latency of signed pulls with 64 connections open at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/base64url.h"
#include "core/canonical_json.h"
#include "core/crypto.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "signed_in_workspace.h"
#include "../tests/ombrel/device_server_fixture.h"

namespace {

using namespace orvel;

constexpr std::string_view kStream = "stream.continuity.primary.device.phone.bench";

struct Bench {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("orvel-device-server-bench-" + std::to_string(::getpid()));
    std::shared_ptr<platform::CredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    WorkspaceDatabase db = bench::open_signed_in_workspace(root, credentials);
    ed25519::KeyPair key = ed25519::generate().value();
    std::string key_id = "key.phone.bench";
    std::unique_ptr<DeviceServer> server;
    std::int64_t signed_count = 0;

    Bench() {
        const auto record = build_installation_public_key(key_id, key.public_key);
        (void)db.run("INSERT INTO ombrel_trusted_devices VALUES ('account.42', 'trust.bench', 'device.phone.bench', "
                     "'Phone', 'ombrel', 'phone', 'android', 'Ed25519', ?, ?, ?, 'runtime.bench', 'ombrel-android', "
                     "'1.0.0', '[\"ombrel\"]', '[\"sync.pull\"]', 'trusted', 1, '2026-01-01T00:00:00Z', 'device.desk', "
                     "NULL, NULL, '{}')",
                     key_id, record.value, record.thumbprint);
        DeviceServerServices services;
        const auto where = root;
        services.resolve_workspace_root = [where]() -> Result<std::filesystem::path> { return where; };
        services.credentials = credentials;
        services.data_key_credentials = credentials;
        server = DeviceServer::start("127.0.0.1", 0, services, {}).value();
    }
    ~Bench() {
        server.reset();
        db = WorkspaceDatabase();
        std::filesystem::remove_all(root);
    }

    // Each session keeps at most 4,096 accepted request ids: a fresh session per thousand.
    std::string session_for(std::int64_t n) {
        const auto session = "session.bench." + std::to_string(n / 1000);
        (void)db.run("INSERT OR IGNORE INTO ombrel_device_sessions VALUES ('account.42', ?, 'trust.bench', ?, "
                     "'[\"sync.pull\"]', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', NULL, NULL)",
                     session, key_id);
        return session;
    }

    std::string signed_pull() {
        const auto n = signed_count++;
        const auto session = session_for(n);
        const auto request_id = "pull.bench." + std::to_string(n);
        const auto now = now_rfc3339_utc();
        const nlohmann::json body = {
            {"protocolId", "vaskerune.continuity.sync.v1"}, {"version", 1}, {"messageType", "pull"},
            {"accountRef", "account.42"}, {"requestId", request_id}, {"requestingDeviceId", "device.phone.bench"},
            {"cursors", {{{"streamId", kStream}, {"lastSequence", 0}, {"lastEventId", nullptr}, {"lastHlc", nullptr},
                          {"opaque", "cursor_start_0000"}}}},
            {"limit", 100}};
        const auto material = build_signed_request_material("POST", "/v1/continuity/sync/pull", session, key_id,
                                                            request_id, now, std::nullopt, body)
                                  .value();
        const auto signature = ed25519::sign(key.private_key, canonical_json_text(material).value()).value();
        const std::string text = body.dump();
        return "POST /v1/continuity/sync/pull HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
               "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nx-vaskerune-account-ref: account.42\r\n" +
               "x-vaskerune-session-id: " + session + "\r\nx-vaskerune-key-id: " + key_id +
               "\r\nx-vaskerune-request-id: " + request_id + "\r\nx-vaskerune-requested-at: " + now +
               "\r\nx-vaskerune-signature: " + base64url_encode(std::span<const std::uint8_t>(signature)) + "\r\n\r\n" +
               text;
    }

    std::string health() const {
        return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
    }
};

Bench& bench_state() {
    static Bench* bench = new Bench;  // outlives the server's detached connection threads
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
