// Signed phone requests against a replay table holding 4,000 records of the same
// session, beside the least work any verifier does on those bytes (one Ed25519
// verification and one SHA-256, and with one durable insert, since the guard must
// commit what it accepted); and the cost of ensure_installation_identity, which
// every signing operation pays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "account/account_authority.h"
#include "account/account_state.h"
#include "core/base64url.h"
#include "core/canonical_json.h"
#include "core/crypto.h"
#include "core/sha256.h"
#include "core/time.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"
#include "snapshot/initialize_workspace.h"

namespace {

using namespace orvel;

struct Workspace {
    std::filesystem::path root;
    WorkspaceDatabase db;
    Workspace() {
        root = std::filesystem::temp_directory_path() / ("orvel-trust-bench-" + std::to_string(::getpid()));
        // The workspace's set-up keeps its continuity data key in this store.
        db = bench::open_signed_in_workspace(root, std::make_shared<platform::MemoryCredentialStore>());
    }
    ~Workspace() {
        // The handle is emptied first, because the directory it has open is removed on the next
        // line, before the members are destroyed.
        db = WorkspaceDatabase();
        std::filesystem::remove_all(root);
    }
};

// The phone's side of a pairing. Each instance generates a new key pair while the key id and
// session id stay the same, so a request verifies only against the public key of the instance that
// signed it.
struct PairedPhone {
    ed25519::KeyPair key = ed25519::generate().value();
    std::string key_id = "key.phone.bench";
    std::string session = "session.continuity.bench";
};

// Writes the two rows that make the phone known: the trusted device with its public key, and a
// session open until 2099. The session names the device by 'trust.bench' and the same key id. Both
// rows list sync.push, the permission the timed call asks for. The values have no column names, so
// their order must follow the tables.
void pair(WorkspaceDatabase& db, const PairedPhone& phone) {
    // Gives the public key in the form the device row stores, together with its thumbprint; both
    // are bound below.
    const auto record = build_installation_public_key(phone.key_id, phone.key.public_key);
    (void)db.run("INSERT INTO ombrel_trusted_devices VALUES ('account.42', 'trust.bench', 'device.phone.bench', 'Phone', "
                 "'ombrel', 'phone', 'android', 'Ed25519', ?, ?, ?, 'runtime.bench', 'ombrel-android', '1.0.0', "
                 "'[\"ombrel\"]', '[\"sync.push\",\"pairing.trust\"]', 'trusted', 1, '2026-01-01T00:00:00Z', "
                 "'device.desk', NULL, NULL, '{}')",
                 phone.key_id, record.value, record.thumbprint);
    (void)db.run("INSERT INTO ombrel_device_sessions VALUES ('account.42', ?, 'trust.bench', ?, "
                 "'[\"sync.push\",\"pairing.trust\"]', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', NULL, NULL)",
                 phone.session, phone.key_id);
}

struct SignedRequest {
    RequestHeaders headers;
    nlohmann::json body;
    std::string material;
};

// Builds a complete request as the phone would send it. The number goes into the request id and
// the body, so a new n gives new bytes and a new signature. The method and path are fixed here,
// and the verifying call must pass the same two.
SignedRequest sign(const PairedPhone& phone, std::int64_t n, const std::string& now) {
    SignedRequest request;
    request.body = {{"accountRef", "account.42"}, {"deviceId", "device.phone.bench"}, {"sequence", n}};
    const auto request_id = "request.bench." + std::to_string(n);
    const auto material = build_signed_request_material("POST", "/v1/continuity/sync/push", phone.session, phone.key_id,
                                                        request_id, now, std::nullopt, request.body)
                              .value();
    // Canonical JSON gives one text for one value, whatever the order of its keys, so signer and
    // verifier arrive at the same bytes. The text is kept because the baselines hash and verify it
    // directly.
    request.material = canonical_json_text(material).value();
    const auto signature = ed25519::sign(phone.key.private_key, request.material).value();
    // The headers repeat the ids and the time that went into the signed material. If one of them
    // differed, the material rebuilt from the headers would no longer match the signature.
    request.headers = {{"x-vaskerune-account-ref", "account.42"},
                       {"x-vaskerune-session-id", phone.session},
                       {"x-vaskerune-key-id", phone.key_id},
                       {"x-vaskerune-request-id", request_id},
                       {"x-vaskerune-requested-at", now},
                       {"x-vaskerune-signature", base64url_encode(std::span<const std::uint8_t>(signature))}};
    return request;
}

// Times only the verifying call. Signing before it and deleting its record after it are done with
// the timer stopped, so each pass meets a table of the same size.
void BM_VerifySignedPeerRequest4000Retained(benchmark::State& state) {
    Workspace workspace;
    PairedPhone phone;
    pair(workspace.db, phone);
    const auto now = now_rfc3339_utc();
    // The kept ids start with request.kept and the new ones with request.bench, so no new request
    // matches a record already there. All 4,000 share the phone's session and the same time.
    for (int i = 0; i < 4000; ++i)
        (void)workspace.db.run("INSERT INTO ombrel_session_requests VALUES ('account.42', ?, ?, 'logical-v2:x', ?)",
                               phone.session, "request.kept." + std::to_string(i), now);
    const auto authority = require_account_authority(workspace.db).value();
    std::int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Counting up before signing gives ids 1, 2, 3 and so on, none used twice. The time is
        // taken anew for each request, so it does not grow old during a long run.
        const auto request = sign(phone, ++n, now_rfc3339_utc());
        state.ResumeTiming();
        auto verified = verify_signed_peer_request(workspace.db, request.headers, "POST", "/v1/continuity/sync/push",
                                                   request.body, {"sync.push"}, authority);
        if (!verified) state.SkipWithError(verified.error().c_str());
        state.PauseTiming();
        // Keep the table at 4,000 records.
        (void)workspace.db.run("DELETE FROM ombrel_session_requests WHERE request_id = ?",
                               request.headers.at("x-vaskerune-request-id"));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_VerifySignedPeerRequest4000Retained)->Unit(benchmark::kMicrosecond);

// The same bytes through one Ed25519 verification and one SHA-256, and nothing else.
void BM_Ed25519VerifyAndSha256Baseline(benchmark::State& state) {
    // Needs no workspace or paired rows: the public key is taken straight from the phone instead
    // of being looked up.
    PairedPhone phone;
    const auto request = sign(phone, 1, now_rfc3339_utc());
    // Decoded once before the loop, so the baseline leaves out the base64url work and the
    // rebuilding of the material.
    const auto signature = base64url_decode(request.headers.at("x-vaskerune-signature")).value();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256(request.material));
        benchmark::DoNotOptimize(ed25519::verify(phone.key.public_key, request.material, signature));
    }
}
BENCHMARK(BM_Ed25519VerifyAndSha256Baseline)->Unit(benchmark::kMicrosecond);

// The least durable form of the job: the same verification and hash, then one
// committed insert of the request id into a table with one unique index.
void BM_Ed25519VerifySha256AndDurableInsertBaseline(benchmark::State& state) {
    // Gives the insert a real database file with the settings of a signed-in workspace, so its
    // commit is of the same kind as the guard's.
    Workspace workspace;
    (void)workspace.db.execute("CREATE TABLE accepted (session_id TEXT NOT NULL, request_id TEXT NOT NULL, "
                               "UNIQUE (session_id, request_id))");
    PairedPhone phone;
    const auto request = sign(phone, 1, now_rfc3339_utc());
    const auto signature = base64url_decode(request.headers.at("x-vaskerune-signature")).value();
    // The session is the same in each row, so the request id alone must satisfy the unique index.
    // Counting up makes each insert a new row, and with no transaction open around it each insert
    // commits by itself.
    std::int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256(request.material));
        benchmark::DoNotOptimize(ed25519::verify(phone.key.public_key, request.material, signature));
        (void)workspace.db.run("INSERT INTO accepted VALUES (?, ?)", phone.session, "request." + std::to_string(++n));
    }
}
BENCHMARK(BM_Ed25519VerifySha256AndDurableInsertBaseline)->Unit(benchmark::kMicrosecond);

// The call before the loop creates the identity and its key if they are missing, so the loop times
// the usual case in which both exist. The key store is built over the credential store, which is
// therefore declared first and destroyed last.
void BM_EnsureInstallationIdentity(benchmark::State& state) {
    Workspace workspace;
    platform::MemoryCredentialStore store;
    InstallationSigningKeyStore keys(store);
    (void)ensure_installation_identity(workspace.db, true, keys);
    for (auto _ : state) benchmark::DoNotOptimize(ensure_installation_identity(workspace.db, true, keys));
}
BENCHMARK(BM_EnsureInstallationIdentity)->Unit(benchmark::kMicrosecond);

// The least an identity read can do: the cached row query alone.
void BM_ReadInstallationIdentityRowBaseline(benchmark::State& state) {
    // The same set-up as the benchmark above, so the row is present and the difference between the
    // two results is what ensuring costs beyond reading.
    Workspace workspace;
    platform::MemoryCredentialStore store;
    InstallationSigningKeyStore keys(store);
    (void)ensure_installation_identity(workspace.db, true, keys);
    for (auto _ : state) benchmark::DoNotOptimize(read_installation_identity(workspace.db));
}
BENCHMARK(BM_ReadInstallationIdentityRowBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
