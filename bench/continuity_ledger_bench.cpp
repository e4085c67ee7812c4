// The continuity ledger's two write paths, each beside the least work its job
// needs in the same database in the same run:
// - the local append of a batch of 10 events (sign, seal, chain, insert, one
//   durable immediate transaction) against inserting the very rows it wrote,
//   sealed bytes included, in one durable immediate transaction;
// - a phone's push of 100 signed events (checks, hashes, signatures, sealed
//   inserts, the sealed receipt, one durable transaction) against verifying the
//   same 100 Ed25519 signatures alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "account/account_authority.h"
#include "account/account_state.h"
#include "core/base64url.h"
#include "core/crypto.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/ledger/continuity_push_handling.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"
#include "snapshot/initialize_workspace.h"

namespace {

using namespace orvel;

// A signed-in workspace in a temporary directory, with the key stores that appending and pushing
// need. Each benchmark that writes to the ledger builds its own, so it starts from fresh rows.
// Members are destroyed in reverse order, so credentials outlives signing_keys, which is built
// from a plain dereference of it and takes no share in its ownership.
struct Workspace {
    std::filesystem::path root;
    WorkspaceDatabase db;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    std::unique_ptr<ContinuityDataKeyStore> data_keys;
    std::unique_ptr<InstallationSigningKeyStore> signing_keys;

    Workspace() {
        // The process id keeps two runs of the program apart. Within one process the path is the
        // same each time, so two Workspace objects must not be alive together.
        root = std::filesystem::temp_directory_path() / ("orvel-ledger-bench-" + std::to_string(::getpid()));
        db = bench::open_signed_in_workspace(root, credentials);
        data_keys = std::make_unique<ContinuityDataKeyStore>(credentials, true);
        signing_keys = std::make_unique<InstallationSigningKeyStore>(*credentials);
    }
    ~Workspace() {
        // Assigning an empty database lets go of the open one first, so that its files are no
        // longer in use when the directory is removed.
        db = WorkspaceDatabase();
        std::filesystem::remove_all(root);
    }
};

constexpr int kBatch = 10;

// Builds the n-th change. The event id is unique for each n, while the entity id wraps after 50:
// change 57 is evt.bench.57 on project.bench.7, the same entity as change 7. A long run therefore
// keeps returning to the same 50 projects.
LocalContinuityChange change(int n) {
    LocalContinuityChange c;
    c.event_id = fmt::format("evt.bench.{}", n);
    c.entity_id = fmt::format("project.bench.{}", n % 50);
    c.occurred_at = "2026-03-01T08:00:00Z";
    c.correlation_id = "correlation.bench";
    c.causation_id = "causation.bench";
    c.domain = "projects";
    c.event_type = "project.upserted";
    // The note carries n, so two changes to one project still differ in their data.
    c.data = {{"projectId", c.entity_id}, {"title", "A project of ordinary length"}, {"revisionNote", n}};
    return c;
}

void BM_LocalAppendBatchOf10(benchmark::State& state) {
    Workspace workspace;
    FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});
    // Counts on across passes so that no event id comes twice in one workspace: the first pass
    // appends 0 to 9, the second 10 to 19.
    int n = 0;
    for (auto _ : state) {
        std::vector<LocalContinuityChange> changes;
        for (int i = 0; i < kBatch; ++i) changes.push_back(change(n++));
        auto appended = append_local_continuity_events(workspace.db, {*workspace.data_keys, *workspace.signing_keys},
                                                       "stream.projects.account.42", changes, {}, clock);
        if (!appended) state.SkipWithError(appended.error().c_str());
    }
    // Counts events, not batches, so the reported rate can be set beside that of the plain insert.
    state.SetItemsProcessed(state.iterations() * kBatch);
}
// Wall-clock time is used because a durable commit waits for the disk, and CPU time would leave
// that wait out.
BENCHMARK(BM_LocalAppendBatchOf10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The rows one append wrote, inserted again under new ids and positions.
void BM_PlainInsertOfTheSameRowsBatchOf10(benchmark::State& state) {
    Workspace workspace;
    FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});
    std::vector<LocalContinuityChange> changes;
    for (int i = 0; i < kBatch; ++i) changes.push_back(change(i));
    // One real append, made before the timed loop, supplies the rows to copy. Without them there
    // is nothing to compare, so a failure ends the benchmark here.
    if (auto appended = append_local_continuity_events(workspace.db, {*workspace.data_keys, *workspace.signing_keys},
                                                       "stream.projects.account.42", changes, {}, clock);
        !appended) {
        state.SkipWithError(appended.error().c_str());
        return;
    }
    (void)workspace.db.execute(
        "CREATE TEMP TABLE template AS SELECT * FROM ombrel_continuity_ledger ORDER BY stream_sequence");
    // Never reset between passes, as it makes both the new event id and the position in
    // stream.baseline. In the second pass, i = 3 gives sequence 14: template row 4 is inserted as
    // evt.baseline.14 at position 14.
    std::int64_t sequence = 0;
    for (auto _ : state) {
        auto transaction = db::Transaction::immediate(workspace.db).value();
        // Each statement copies one template row and replaces just its event id, stream id and
        // sequence; hashes, signature and payload go in as they were, with no cryptography. The
        // lookup by i + 1 relies on the template being numbered from 1 to kBatch, because a SELECT
        // that matches no row inserts nothing and reports no error.
        for (int i = 0; i < kBatch; ++i) {
            ++sequence;
            auto inserted = workspace.db.run(
                "INSERT INTO ombrel_continuity_ledger SELECT owner_account_ref, ?1, source_device_id, "
                "source_runtime_id, origin_product, 'stream.baseline', ?2, hlc_wall_time, hlc_counter, hlc_node_id, "
                "occurred_at, entity_id, entity_type, operation, revision, tombstone, correlation_id, causation_id, "
                "payload_json, content_hash, previous_event_hash, signature_algorithm, signature_key_id, "
                "signature_value, envelope_json, received_at FROM temp.template WHERE stream_sequence = ?3",
                fmt::format("evt.baseline.{}", sequence), sequence, i + 1);
            if (!inserted) state.SkipWithError(inserted.error().c_str());
        }
        // The commit belongs to the timed work: it is where the ten rows are made durable, once
        // per batch as in the append.
        if (auto committed = transaction.commit(); !committed) state.SkipWithError(committed.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PlainInsertOfTheSameRowsBatchOf10)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kPushEvents = 100;

// A push together with the exact text signed for each event, index for index, so that signatures
// can be verified without building the payloads again.
struct SignedPush {
    ContinuityPush push;
    std::vector<std::string> signing_payloads;
};

// Builds a whole push on a stream of its own. The round goes into the request, stream and event
// ids, so pushes from different rounds don't collide: event 5 of round 3 is evt.phone.3.5 at
// sequence 5. Entity ids leave the round out, so each round names the same 100 projects.
SignedPush signed_push(const ed25519::KeyPair& key, int round) {
    SignedPush signed_push;
    auto& push = signed_push.push;
    push = ContinuityPush{"vaskerune.continuity.sync.v1", 1, "push", "account.42",
                          fmt::format("request.bench.{}", round), "device.phone.bench",
                          fmt::format("stream.continuity.primary.bench.{}", round), std::nullopt, {}, {}};
    // Empty for the first event, which starts the stream's chain; after that it holds the content
    // hash of the event before.
    std::optional<std::string> previous;
    for (int i = 1; i <= kPushEvents; ++i) {
        const auto entity = fmt::format("project.phone.{}", i);
        ContinuityEventEnvelope e{
            .event_id = fmt::format("evt.phone.{}.{}", round, i),
            .stream_id = push.stream_id,
            .stream_sequence = i,
            .hlc = {"2026-03-01T07:59:00Z", 0, "device.phone.bench"},
            .occurred_at = "2026-03-01T07:59:00Z",
            .entity_id = entity,
            .revision = 1,
            .tombstone = false,
            .origin = {"account.42", "ombrel", "device.phone.bench", "runtime.phone.bench"},
            .correlation_id = "correlation.phone",
            .causation_id = "causation.phone",
            .payload = {"projects", "project.upserted", entity,
                        nlohmann::json{{"projectId", entity}, {"title", "A phone project of ordinary length"}}},
            .integrity = {"sha256", "", previous},
            .signature = {"Ed25519", "key.phone.bench", ""},
        };
        // The order matters from here: the hash is stored first, the signing payload is then built
        // from the envelope that holds it, and the signature over that payload goes in last.
        e.integrity.content_hash = compute_continuity_event_content_hash(e).value();
        auto payload = build_continuity_event_signing_payload(e).value();
        e.signature.value = base64url_encode(ed25519::sign(key.private_key, std::string_view(payload)).value());
        // Copied before the envelope is moved into the push below.
        previous = e.integrity.content_hash;
        signed_push.signing_payloads.push_back(std::move(payload));
        push.events.push_back(std::move(e));
    }
    return signed_push;
}

void BM_Push100SignedEvents(benchmark::State& state) {
    Workspace workspace;
    FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});
    const auto key = ed25519::generate().value();
    SessionKeyContinuityPeerVerifier verifier(build_installation_public_key("key.phone.bench", key.public_key));
    // The device and key ids are the ones signed_push writes into its events, and the key id is
    // also the verifier's. They have to change together.
    const TrustedDeviceSession session{"device.phone.bench", "session.bench", "key.phone.bench", "proof"};
    const auto captured = capture_account_authority(workspace.db).value();
    int round = 0;
    for (auto _ : state) {
        // Hashing and signing 100 events is the phone's work, so it stays outside the measured
        // time.
        state.PauseTiming();
        const auto push = signed_push(key, round++);
        state.ResumeTiming();
        // The round has already been incremented here, so push 0 goes with idem.1. What counts is
        // that each push gets a key of its own and is handled as a new request.
        auto receipt = handle_continuity_push(workspace.db, *workspace.data_keys, push.push, session, verifier,
                                              fmt::format("idem.{}", round), captured, clock);
        if (!receipt) state.SkipWithError(receipt.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * kPushEvents);
}
BENCHMARK(BM_Push100SignedEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Verify100SignaturesAlone(benchmark::State& state) {
    const auto key = ed25519::generate().value();
    const auto push = signed_push(key, 0);
    std::vector<std::vector<std::uint8_t>> signatures;
    // Decoded ahead of the loop, in event order, so that signatures[i] belongs to
    // signing_payloads[i] and the loop times verification alone.
    for (const auto& event : push.push.events) signatures.push_back(base64url_decode(event.signature.value).value());
    for (auto _ : state) {
        for (int i = 0; i < kPushEvents; ++i)
            if (!ed25519::verify(key.public_key, push.signing_payloads[i], signatures[i]))
                state.SkipWithError("signature refused");
    }
    state.SetItemsProcessed(state.iterations() * kPushEvents);
}
BENCHMARK(BM_Verify100SignaturesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
