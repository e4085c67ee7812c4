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
#include "core/base64url.h"
#include "core/canonical_json.h"
#include "core/crypto.h"
#include "core/sha256.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/device_server/readiness_proof.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "platform/http_client.h"
#include "signed_in_workspace.h"
#include "../tests/ombrel/device_server_fixture.h"

namespace {

using namespace orvel;

constexpr std::size_t kChunk = 1048576, kChunks = 64;

struct Bench {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("orvel-device-blob-bench-" + std::to_string(::getpid()));
    std::shared_ptr<platform::CredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    WorkspaceDatabase db = bench::open_signed_in_workspace(root, credentials);
    ed25519::KeyPair key = ed25519::generate().value();
    std::string key_id = "key.phone.bench";
    DeviceServerServices services;
    std::unique_ptr<DeviceServer> server;
    std::int64_t signed_count = 0;
    std::vector<std::string> chunks;

    Bench() {
        const auto record = build_installation_public_key(key_id, key.public_key);
        (void)db.run("INSERT INTO ombrel_trusted_devices VALUES ('account.42', 'trust.bench', 'device.phone.bench', "
                     "'Phone', 'ombrel', 'phone', 'android', 'Ed25519', ?, ?, ?, 'runtime.bench', 'ombrel-android', "
                     "'1.0.0', '[\"ombrel\"]', '[\"sync.push\"]', 'trusted', 1, '2026-01-01T00:00:00Z', 'device.desk', "
                     "NULL, NULL, '{}')",
                     key_id, record.value, record.thumbprint);
        const auto where = root;
        services.resolve_workspace_root = [where]() -> Result<std::filesystem::path> { return where; };
        services.credentials = credentials;
        services.data_key_credentials = credentials;
        server = DeviceServer::start("127.0.0.1", 0, services, {}).value();
        for (std::size_t i = 0; i < kChunks; ++i) chunks.emplace_back(kChunk, static_cast<char>('a' + i % 26));
    }

    // Each session keeps at most 4,096 accepted request ids: a fresh session per thousand.
    std::string session_for(std::int64_t n) {
        const auto session = "session.bench." + std::to_string(n / 1000);
        (void)db.run("INSERT OR IGNORE INTO ombrel_device_sessions VALUES ('account.42', ?, 'trust.bench', ?, "
                     "'[\"sync.push\"]', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', NULL, NULL)",
                     session, key_id);
        return session;
    }

    std::string signed_request(std::string_view method, const std::string& path, const nlohmann::json& signed_body,
                               const std::string& http_body) {
        const auto n = signed_count++;
        const auto session = session_for(n);
        const auto request_id = "blob.bench." + std::to_string(n);
        const auto now = now_rfc3339_utc();
        const auto material = build_signed_request_material(method, path, session, key_id, request_id, now,
                                                            std::nullopt, signed_body)
                                  .value();
        const auto signature = ed25519::sign(key.private_key, canonical_json_text(material).value()).value();
        return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
               "\r\nContent-Length: " + std::to_string(http_body.size()) + "\r\nx-vaskerune-account-ref: account.42\r\n" +
               "x-vaskerune-session-id: " + session + "\r\nx-vaskerune-key-id: " + key_id +
               "\r\nx-vaskerune-request-id: " + request_id + "\r\nx-vaskerune-requested-at: " + now +
               "\r\nx-vaskerune-signature: " + base64url_encode(std::span<const std::uint8_t>(signature)) + "\r\n\r\n" +
               http_body;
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
        (void)bench.db.execute("DELETE FROM artifact_peer_blob_chunks; DELETE FROM artifact_peer_blob_manifests; "
                               "DELETE FROM ombrel_continuity_blob_manifests;");
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(bench.root / "system" / "peer-blobs", ignored))
            std::filesystem::remove(entry.path(), ignored);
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
    const auto request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bench.server->port()) + "\r\n\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(testing::exchange(bench.server->port(), request));
}
BENCHMARK(BM_HealthGetBaseline)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

}  // namespace
