// The Pellion catch-up that runs after every push and at every start and sign-in:
// every Pellion event the current phone session brought, re-applied one by one
// (opened, decoded, checked and applied in a transaction of its own), over 1,000
// and 10,000 stored events of one session that were all applied before. Beside
// it, in the same database in the same run, the least the job needs: the same
// rows read, their envelopes opened and decoded, nothing applied.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/pellion/pellion_contract.h"
#include "ombrel/pellion/pellion_materialization.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"

namespace {

using namespace orvel;

constexpr std::string_view kStream = "stream.continuity.primary.device.phone.bench";

void abort_on(const Status& status, const char* what) {
    if (status) return;
    std::fprintf(stderr, "%s: %s\n", what, status.error().c_str());
    std::abort();
}

// The phone's thread upsert of conversation `n`, linked to the event before it.
ContinuityEventEnvelope thread_upsert(int n, const std::optional<std::string>& previous) {
    const auto conversation = fmt::format("conversation.bench.{}", n);
    const auto binding = derive_pellion_thread_binding_id("account.42", conversation);
    ContinuityEventEnvelope event;
    event.event_id = fmt::format("event.phone.thread.{}", n);
    event.stream_id = std::string(kStream);
    event.stream_sequence = n + 1;
    event.hlc = ContinuityHlc{"2026-03-01T08:00:00Z", 0, "device.phone.bench"};
    event.occurred_at = "2026-03-01T08:00:00Z";
    event.entity_id = binding;
    event.revision = 1;
    event.origin = ContinuityOrigin{"account.42", "ombrel", "device.phone.bench", "runtime.phone.bench"};
    event.correlation_id = "correlation.bench";
    event.causation_id = "causation.bench";
    event.payload = ContinuityDomainEvent{
        "pellion", "pellion.thread.upserted", binding,
        nlohmann::json{{"agentId", "pellion"}, {"bindingId", binding}, {"conversationId", conversation},
                       {"archived", false}, {"title", fmt::format("Phone conversation {}", n)},
                       {"origin", "native_ombrel"}}};
    event.integrity = ContinuityIntegrity{"sha256", "", previous};
    event.integrity.content_hash = compute_continuity_event_content_hash(event).value();
    event.signature = ContinuitySignatureMetadata{"Ed25519", "key.phone.bench", "c2ln"};
    return event;
}

struct CatchUp {
    std::filesystem::path root;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    WorkspaceDatabase db;
    std::unique_ptr<ContinuityDataKeyStore> data_keys;
    AccountAuthority authority;
    VerifiedPeerSession verified{"device.phone.bench", "session.phone.bench", "key.phone.bench", "bench"};

    explicit CatchUp(int events)
        : root(std::filesystem::temp_directory_path() / fmt::format("orvel-pellion-catch-up-bench-{}-{}", ::getpid(),
                                                                    events)),
          db(bench::open_signed_in_workspace(root, credentials)) {
        data_keys = std::make_unique<ContinuityDataKeyStore>(credentials, true);
        authority = require_account_authority(db).value();
        abort_on(db.run("INSERT INTO ombrel_trusted_devices VALUES ('account.42', 'trust.bench', 'device.phone.bench', "
                        "'Phone', 'ombrel', 'phone', 'android', 'Ed25519', 'key.phone.bench', 'v', 't', "
                        "'runtime.phone.bench', 'ombrel-android', '1.0.0', '[\"ombrel\"]', '[]', 'trusted', 1, "
                        "'2026-01-01T00:00:00Z', 'device.desk', NULL, NULL, '{}')"),
                 "trusted device");
        abort_on(db.run("INSERT INTO ombrel_device_sessions VALUES ('account.42', 'session.phone.bench', 'trust.bench', "
                        "'key.phone.bench', '[]', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', NULL, NULL)"),
                 "device session");
        abort_on(db.execute("BEGIN IMMEDIATE"), "begin");
        std::optional<std::string> previous;
        for (int n = 0; n < events; ++n) {
            const auto event = thread_upsert(n, previous);
            abort_on(insert_continuity_ledger_event(db, *data_keys, event, "2026-03-01T08:00:00Z"), "ledger");
            previous = event.integrity.content_hash;
        }
        abort_on(db.execute("COMMIT"), "commit");
        // The first catch-up applies them; every later one meets them again.
        const auto first = run();
        if (!first) {
            std::fprintf(stderr, "catch-up: %s\n", first.error().c_str());
            std::abort();
        }
    }
    ~CatchUp() {
        db = WorkspaceDatabase();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    Result<int> run() {
        const PellionMaterialization context{*data_keys, system_clock(), std::nullopt};
        return materialize_pending_pellion_ledger_events(db, context, authority, verified);
    }

    // The same rows, their envelopes opened and decoded: the floor of the job.
    std::size_t open_and_decode() {
        struct Row {
            std::string event_id;
            std::int64_t revision = 0;
            std::string source_device_id, envelope_json;
        };
        const auto rows =
            db.query_all("SELECT event_id, revision, source_device_id, envelope_json FROM ombrel_continuity_ledger "
                         "WHERE owner_account_ref=?1 AND entity_type='pellion' AND origin_product='ombrel' AND "
                         "source_device_id=?2 ORDER BY received_at ASC, stream_sequence ASC, event_id ASC",
                         [](const db::Statement& row) {
                             return Row{row.column_text(0), row.column_int64(1), row.column_text(2),
                                        row.column_text(3)};
                         },
                         authority.active_account_ref, verified.device_id)
                .value();
        std::size_t decoded = 0;
        for (const auto& row : rows) {
            auto binding =
                ledger_field_binding(row.event_id, "pellion", row.revision, row.source_device_id, "envelope");
            binding.account_ref = authority.active_account_ref;
            const auto text = open_protected_continuity_field(*data_keys, db, binding, row.envelope_json).value();
            if (ContinuityEventEnvelope_deserialize_from_str(text)) ++decoded;
        }
        return decoded;
    }
};

CatchUp& catch_up(int events) {
    static std::map<int, std::unique_ptr<CatchUp>> made;
    auto& slot = made[events];
    if (!slot) slot = std::make_unique<CatchUp>(events);
    return *slot;
}

void BM_PellionCatchUp(benchmark::State& state) {
    auto& bench = catch_up(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto queued = bench.run();
        if (!queued || *queued != 0) state.SkipWithError(queued ? "the catch-up queued a turn" : queued.error().c_str());
        benchmark::DoNotOptimize(queued);
    }
}
BENCHMARK(BM_PellionCatchUp)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PellionCatchUpOpenAndDecode(benchmark::State& state) {
    auto& bench = catch_up(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto decoded = bench.open_and_decode();
        if (decoded != static_cast<std::size_t>(state.range(0))) state.SkipWithError("an envelope did not decode");
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_PellionCatchUpOpenAndDecode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
