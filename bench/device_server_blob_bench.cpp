// A 64 MiB file through the running device server on loopback: its signed
// manifest, then 64 signed chunk PUTs of 1 MiB (requests signed before the clock
// runs), beside the least the server must do for the same bytes in process,
// SHA-256 and base64 of each chunk. And the readiness finalisation of a running
// listener with 0, 1 and 5 candidate transports, one of them black-holed (it
// accepts and never answers), beside one direct GET of the listener's /health.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/sha256.h"
#include "ombrel/device_server/readiness_proof.h"
#include "platform/http_client.h"
#include "signed_phone_bench.h"
#include "../tests/ombrel/device_server/device_server_fixture.h"

namespace {

using namespace orvel;

constexpr std::size_t kChunk = 1048576, kChunks = 64;

struct Bench : bench::SignedPhoneBench {
    std::vector<std::string> chunks;

    Bench() : SignedPhoneBench("device-blob", "sync.push") {
        for (std::size_t i = 0; i < kChunks; ++i) chunks.emplace_back(kChunk, static_cast<char>('a' + i % 26));
    }

    // The manifest and every chunk of one new blob, signed.
    std::vector<std::string> blob_requests(const std::string& blob_id) {
        std::string whole;
        for (const auto& chunk : chunks) whole += chunk;
        const nlohmann::json manifest = {
            {"protocolId", "vaskerune.continuity.sync.v1"}, {"version", 1}, {"messageType", "blobManifest"},
            {"accountRef", "account.42"}, {"deviceId", "device.phone.bench"},
            {"manifest", {{"blobId", blob_id}, {"sha256", sha256_hex(whole)}, {"byteLength", whole.size()},
                          {"chunkSize", kChunk}, {"chunkCount", kChunks}, {"fileName", "bench.bin"},
                          {"mediaType", "application/octet-stream"}}}};
        std::vector<std::string> requests{
            signed_request("POST", "/v1/continuity/sync/blob/manifest", manifest, manifest.dump())};
        for (std::size_t i = 0; i < kChunks; ++i) {
            const nlohmann::json message = {
                {"protocolId", "vaskerune.continuity.sync.v1"}, {"version", 1}, {"messageType", "blobChunk"},
                {"accountRef", "account.42"}, {"deviceId", "device.phone.bench"},
                {"chunk", {{"blobId", blob_id}, {"index", i}, {"offset", i * kChunk}, {"byteLength", kChunk},
                           {"sha256", sha256_hex(chunks[i])}, {"data", base64_encode(chunks[i])}}}};
            requests.push_back(signed_request("PUT", "/v1/continuity/sync/blob/" + blob_id + "/chunks/" + std::to_string(i),
                                              message, chunks[i]));
        }
        return requests;
    }
};

Bench& bench_state() {
    static Bench* bench = new Bench;  // outlives the server's detached connection threads
    // The workspace holds every blob sent: gone with the process, not left in /tmp.
    static const int removed_at_exit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(bench_state().root, ignored);
    });
    (void)removed_at_exit;
    return *bench;
}

void BM_DeviceServerSignedChunks64MiB(benchmark::State& state) {
    auto& bench = bench_state();
    int blob = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto requests = bench.blob_requests("blob.bench." + std::to_string(blob++));
        state.ResumeTiming();
        for (const auto& request : requests) {
            const auto answer = testing::exchange(bench.server->port(), request);
            if (!answer.starts_with("HTTP/1.1 202")) {
                state.SkipWithError(answer.substr(0, 300).c_str());
                return;
            }
        }
        state.PauseTiming();
        // Each file once: the next one does not grow a store of the earlier ones.
        (void)bench.db.execute("DELETE FROM artifact_blob_chunks; DELETE FROM artifact_blob_manifests; "
                               "DELETE FROM ombrel_continuity_blob_manifests;");
        std::error_code ignored;
        std::filesystem::remove_all(bench.root / "files" / ".artifact-blobs", ignored);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk * kChunks));
}
BENCHMARK(BM_DeviceServerSignedChunks64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Sha256AndBase64Of64MiBBaseline(benchmark::State& state) {
    auto& bench = bench_state();
    for (auto _ : state)
        for (const auto& chunk : bench.chunks) {
            benchmark::DoNotOptimize(sha256_hex(chunk));
            benchmark::DoNotOptimize(base64_encode(chunk));
        }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk * kChunks));
}
BENCHMARK(BM_Sha256AndBase64Of64MiBBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A socket that accepts connections and never answers.
struct BlackHole {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    BlackHole() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        (void)::listen(socket, 16);
        socklen_t length = sizeof address;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
};

// The candidates are names; each probe reaches this listener's own /health over
// loopback, the black-holed one a socket that never answers (it runs into the
// probe's 3-second limit). TLS is what the proxies add, and stays out of this measure.
void BM_ReadinessFinalisation(benchmark::State& state) {
    auto& bench = bench_state();
    static BlackHole hole;
    const auto count = static_cast<int>(state.range(0));
    std::string urls;
    std::map<std::string, std::string> loopback;
    for (int i = 0; i < count; ++i) {
        const auto name = "https://candidate" + std::to_string(i) + ".test:8443";
        urls += (urls.empty() ? "" : ",") + name;
        loopback[name] = i == 0 ? "http://127.0.0.1:" + std::to_string(hole.port)
                                : "http://127.0.0.1:" + std::to_string(bench.server->port());
    }
    // The Host a proxy would send is the candidate's own name.
    const auto probe = [&](std::string_view url, bool final_stage) {
        platform::HttpRequest request;
        request.url = loopback.at(std::string(url)) + "/health";
        request.headers.push_back({"Host", std::string(url.substr(8))});
        request.connect_timeout = request.total_timeout = std::chrono::seconds(3);
        const auto answer = platform::send(request);
        if (!answer) return false;
        const auto body = nlohmann::json::parse(answer->body, nullptr, false);
        return !body.is_discarded() && body.value("identityReady", false) &&
               (!final_stage || (answer->is_success() && body.value("phoneReady", false)));
    };
    TransportSources sources;
    sources.outgoing_address = [] { return std::optional<std::string>(); };
    sources.setting = [&](std::string_view name) -> std::optional<std::string> {
        return name == "ORVEL_CONTINUITY_LAN_HTTPS_URLS" ? std::optional<std::string>(urls) : std::nullopt;
    };
    sources.provisional_probe = [&](std::string_view url) { return probe(url, false); };
    for (auto _ : state) {
        const auto finalized = finalize_device_server_readiness(*bench.server, bench.services, sources,
                                                                [&](std::string_view url) { return probe(url, true); });
        if (!finalized || finalized->transport.phone_ready != (count > 1)) {
            state.SkipWithError("unexpected readiness");
            return;
        }
    }
}
BENCHMARK(BM_ReadinessFinalisation)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HealthGetBaseline(benchmark::State& state) {
    auto& bench = bench_state();
    const auto request = bench.health();
    for (auto _ : state) benchmark::DoNotOptimize(testing::exchange(bench.server->port(), request));
}
BENCHMARK(BM_HealthGetBaseline)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

}  // namespace
