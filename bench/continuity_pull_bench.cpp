// Serving pulls from a ledger of 10,000 desktop events, beside the least work the
// job needs in the same database in the same run:
// - a pull page (checks, page reads, opening the served envelopes, the byte
//   budget, the served cursor) over 1 and over 8 streams, against a plain
//   indexed SELECT of the rows the page serves, and against that SELECT with
//   the served envelopes opened and the served cursor written, the least a
//   durable page needs;
// - the acknowledgement of a page at sequence 100 and at 10,000 of one stream.
// A pull page also counts the envelopes it reads for opening: at most one more
// than it serves.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "account/account_authority.h"
#include "account/account_state.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_ack_handling.h"
#include "ombrel/ledger/continuity_pull.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"
#include "snapshot/initialize_workspace.h"

namespace {

using namespace orvel;

// Each benchmark builds its own Ledger, a temporary workspace filled through the real append path,
// before its timed loop, so setup stays out of the figures. The pull and acknowledgement runs then
// call the handlers directly with a fixed session and a verifier that accepts what it is given,
// while the two SELECT runs use the ledger's connection without the handlers. The runs are
// comparable because they read from the same place, just past sequence 100 of the first stream. An
// acknowledgement depends on a pull made just before it, since it sends back the cursor and event
// id that the page returned.
constexpr int kStreams = 8;
constexpr int kEvents = 10000;

// Owns the directory, the connection and the keys for one benchmark run. Members are destroyed in
// reverse order, so the credential store, declared before both key stores, outlives the signing
// store that was built from a reference to it.
struct Ledger {
    std::filesystem::path root;
    WorkspaceDatabase db;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    std::unique_ptr<ContinuityDataKeyStore> data_keys;
    std::unique_ptr<InstallationSigningKeyStore> signing_keys;
    FixedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};

    // streams: how many streams share the 10,000 events.
    explicit Ledger(int streams) {
        // The path depends on the process and the stream count alone, so two ledgers with the same
        // count must not be alive at once. Runs that follow each other can reuse the path because
        // the destructor removes it.
        root = std::filesystem::temp_directory_path() /
               fmt::format("orvel-pull-bench-{}-{}", ::getpid(), streams);
        db = bench::open_signed_in_workspace(root, credentials);
        data_keys = std::make_unique<ContinuityDataKeyStore>(credentials, true);
        signing_keys = std::make_unique<InstallationSigningKeyStore>(*credentials);
        for (int s = 0; s < streams; ++s) {
            std::vector<LocalContinuityChange> changes;
            // The division has to be exact to keep the total at 10,000: one stream gets all of
            // them, eight get 1,250 each. Each stream also needs more than 102 events, or the
            // reads past sequence 100 would come back short.
            for (int i = 0; i < kEvents / streams; ++i) {
                LocalContinuityChange c;
                c.event_id = fmt::format("evt.bench.{}.{}", s, i);
                // The 50 entities are shared by the streams, so each one collects 200 events in
                // all: 200 from a single stream, or 25 from each of eight. Event ids carry the
                // stream number too, which keeps them distinct.
                c.entity_id = fmt::format("project.bench.{}", i % 50);
                c.occurred_at = "2026-03-01T08:00:00Z";
                c.correlation_id = "correlation.bench";
                c.causation_id = "causation.bench";
                c.domain = "projects";
                c.event_type = "project.upserted";
                c.data = {{"projectId", c.entity_id}, {"title", "A project"}, {"status", "active"}};
                changes.push_back(std::move(c));
            }
            if (auto appended = append_local_continuity_events(db, {*data_keys, *signing_keys}, stream(s), changes, {},
                                                               clock);
                !appended) {
                std::fprintf(stderr, "append: %s\n", appended.error().c_str());
                std::abort();
            }
        }
    }
    ~Ledger() {
        // Assigning an empty database lets go of the connection before its files are deleted; left
        // to the member's own destructor, that would happen only after remove_all.
        db = WorkspaceDatabase();
        std::filesystem::remove_all(root);
    }
    static std::string stream(int s) { return fmt::format("stream.bench.{}", s); }
};

// An empty Status is success, so the peer checks pass at once and signature verification adds
// nothing to the measured times.
struct Allow final : ContinuityPeerVerifier {
    Status authorize_trusted_session(const TrustedDeviceSession&) override { return {}; }
    Status verify_signed_push_request(const TrustedDeviceSession&, std::string_view) override { return {}; }
    Status verify_event_signature(const TrustedDeviceSession&, const ContinuityEventEnvelope&,
                                  std::string_view) override {
        return {};
    }
};

const TrustedDeviceSession kSession{"device.phone.bench", "session.bench", "key.phone.bench", "proof"};

// Builds one cursor per stream, all standing at the same sequence: with cursors 8 and last 100,
// the page is asked for what follows event 100 in each of the eight streams.
ContinuityPullRequest pull_request(int cursors, std::int64_t last) {
    ContinuityPullRequest request{"vaskerune.continuity.sync.v1", 1, "pull", "account.42", "pull.bench",
                                  "device.phone.bench", {}, 100};
    for (int s = 0; s < cursors; ++s)
        request.cursors.push_back({Ledger::stream(s), last, std::nullopt, std::nullopt, "cursor_start_0000"});
    return request;
}

// Counts the statements that read one sealed envelope for opening.
int count_envelope_reads(unsigned, void* context, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql && std::string_view(sql).starts_with("SELECT envelope_json FROM ombrel_continuity_ledger"))
        ++*static_cast<std::int64_t*>(context);
    return 0;
}

void BM_PullPage(benchmark::State& state) {
    const int cursors = static_cast<int>(state.range(0));
    Ledger ledger(cursors);
    Allow verifier;
    const auto captured = capture_account_authority(ledger.db).value();
    // The request stays the same throughout the loop, so each iteration asks again from sequence
    // 100 instead of walking through the ledger.
    const auto request = pull_request(cursors, 100);
    std::int64_t served = 0;
    std::int64_t opened = 0;
    sqlite3_trace_v2(ledger.db.handle(), SQLITE_TRACE_STMT, count_envelope_reads, &opened);
    for (auto _ : state) {
        auto page = handle_continuity_pull(
            {ledger.db, *ledger.data_keys, kSession, verifier, "device.desktop.bench", captured, ledger.clock},
            request);
        if (!page) state.SkipWithError(page.error().c_str());
        else served += static_cast<std::int64_t>(page->events.size());
    }
    // The trace holds the address of a local that is destroyed before the ledger closes its
    // connection, so it has to be removed here.
    sqlite3_trace_v2(ledger.db.handle(), 0, nullptr, nullptr);
    // Both sides are cast because integer division would lose the fraction: 5 opens over 2
    // iterations must show as 2.5.
    state.counters["events_per_page"] = static_cast<double>(served) / static_cast<double>(state.iterations());
    state.counters["envelope_opens_per_page"] = static_cast<double>(opened) / static_cast<double>(state.iterations());
}
// Wall time is used so that waiting on the disk counts, which CPU time would leave out.
BENCHMARK(BM_PullPage)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The rows a page serves (two events of the first stream), read by the index alone.
void BM_PlainIndexedSelectOfTheServedRows(benchmark::State& state) {
    const int cursors = static_cast<int>(state.range(0));
    Ledger ledger(cursors);
    for (auto _ : state) {
        auto rows = ledger.db.query_all(
            "SELECT event_id, envelope_json FROM ombrel_continuity_ledger WHERE owner_account_ref = 'account.42' AND "
            "stream_id = ?1 AND stream_sequence > 100 ORDER BY stream_sequence, occurred_at, event_id LIMIT 2",
            [](const db::Statement& row) { return row.column_text(1); }, Ledger::stream(0));
        if (!rows) state.SkipWithError(rows.error().c_str());
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_PlainIndexedSelectOfTheServedRows)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The least a durable page needs: the same indexed SELECT of the served rows,
// each envelope opened with the same field cipher, and the one served-cursor
// write, committed alone on the same connection (so the same synchronous setting).
void BM_SelectOpenAndRecordTheServedRows(benchmark::State& state) {
    const int cursors = static_cast<int>(state.range(0));
    Ledger ledger(cursors);
    struct Row {
        std::string event_id, entity_type, source_device_id, sealed;
        std::int64_t revision = 0;
    };
    for (auto _ : state) {
        auto rows = ledger.db.query_all(
            "SELECT event_id, entity_type, revision, source_device_id, envelope_json FROM ombrel_continuity_ledger "
            "WHERE owner_account_ref = 'account.42' AND stream_id = ?1 AND stream_sequence > 100 ORDER BY "
            "stream_sequence, occurred_at, event_id LIMIT 2",
            [](const db::Statement& row) {
                // Row keeps its strings first and the revision last, so column 2 is read after
                // columns 3 and 4. A change to the SELECT list must be matched here by index.
                return Row{row.column_text(0), row.column_text(1), row.column_text(3), row.column_text(4),
                           row.column<std::int64_t>(2)};
            },
            Ledger::stream(0));
        if (!rows) {
            state.SkipWithError(rows.error().c_str());
            break;
        }
        std::string ids = "[";
        for (const auto& row : *rows) {
            // The binding is rebuilt from the row's own columns, which is why this SELECT reads
            // the type, revision and source device as well as the envelope.
            auto binding = ledger_field_binding(row.event_id, row.entity_type, row.revision, row.source_device_id,
                                                "envelope");
            binding.account_ref = "account.42";
            auto opened = open_protected_continuity_field(*ledger.data_keys, ledger.db, binding, row.sealed);
            if (!opened) {
                state.SkipWithError(opened.error().c_str());
                break;
            }
            benchmark::DoNotOptimize(opened);
            // Builds a JSON array by hand: a size above 1 means an id already follows the bracket,
            // so a comma comes first, as in ["a","b"]. Nothing is escaped, which holds because the
            // bench ids contain only letters, digits and dots.
            ids += (ids.size() > 1 ? ",\"" : "\"") + row.event_id + "\"";
        }
        ids += "]";
        // The first iteration inserts the row and later ones update it, so the table does not grow
        // during the run. The 102 is the starting sequence 100 plus the two rows read.
        if (auto written = ledger.db.run(
                "INSERT INTO ombrel_continuity_served_cursors (owner_account_ref, device_id, stream_id, cursor_json, "
                "event_ids_json, served_through_sequence, served_at) VALUES ('account.42', 'device.phone.bench', ?1, "
                "'{}', ?2, 102, '2026-03-01T00:00:00Z') ON CONFLICT(owner_account_ref, device_id, stream_id) DO "
                "UPDATE SET cursor_json = excluded.cursor_json, event_ids_json = excluded.event_ids_json, "
                "served_through_sequence = excluded.served_through_sequence, served_at = excluded.served_at",
                Ledger::stream(0), ids);
            !written)
            state.SkipWithError(written.error().c_str());
    }
}
BENCHMARK(BM_SelectOpenAndRecordTheServedRows)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A pull of the page ending at `through`, then its acknowledgement (timed alone).
void BM_AckAtSequence(benchmark::State& state) {
    Ledger ledger(1);
    Allow verifier;
    const auto captured = capture_account_authority(ledger.db).value();
    // The cursor stands one before the sequence to acknowledge: for 100 it is 99, so the page's
    // first event is number 100; for 10,000 it is the last event of the stream.
    const auto last = state.range(0) - 1;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto request = pull_request(1, last);
        // With one event per page, the single id listed in the acknowledgement covers the whole
        // page, and the page's cursor ends at that event.
        request.limit = 1;
        const auto page = handle_continuity_pull(
            {ledger.db, *ledger.data_keys, kSession, verifier, "device.desktop.bench", captured, ledger.clock},
            request);
        if (!page || page->events.empty()) {
            state.SkipWithError("pull failed");
            break;
        }
        // The cursor is sent back exactly as the page returned it. The round number gives each
        // acknowledgement a new id, so a repeat at the same sequence is not the same message
        // again.
        const ContinuityAck ack{"vaskerune.continuity.sync.v1", 1, "ack", "account.42",
                                fmt::format("ack.bench.{}", round++), "device.phone.bench", Ledger::stream(0),
                                page->cursors[0].last_sequence, {page->events[0].event_id}, page->cursors[0], {}};
        state.ResumeTiming();
        if (auto acknowledged =
                handle_continuity_ack({ledger.db, *ledger.data_keys, kSession, verifier, captured, ledger.clock}, ack);
            !acknowledged)
            state.SkipWithError(acknowledged.error().c_str());
    }
}
BENCHMARK(BM_AckAtSequence)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
