// The memory record write path against plain single-row immediate transactions
// carrying the same bytes into the same database, a ranked retrieval over
// 10,000 records, and the memory page's two reads (the graph and the search)
// over 10,000 records beside the same reads over 10; and a save through the
// command gate while the search index is rebuilt beside one with no rebuild; and
// that rebuild beside two busy loops against the same rows made back to back.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/poisonable_mutex.h"
#include "memory/memory_command_state.h"
#include "memory/session/memory_command_bodies.h"
#include "memory/session/memory_search_rebuild.h"
#include "memory/node/memory_node_graph.h"
#include "memory/node/memory_record_search.h"
#include "memory/node/user_profile_document.h"
#include "memory/session/identity_documents.h"
#include "memory/store/memory_agent_shares.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_retrieval.h"
#include "memory/store/memory_store_rows.h"

namespace {

namespace fs = std::filesystem;

orvel::MemoryRecord bench_record(long index) {
    orvel::MemoryRecord record;
    record.memory_id = "memory.fact.bench" + std::to_string(index);
    record.kind = orvel::MemoryKind::fact;
    record.title = "Prefers tea number " + std::to_string(index);
    record.markdown = "The user prefers *green* tea in the morning and coffee after lunch, entry " +
                      std::to_string(index) + ".";
    record.data = nlohmann::json{{"strength", index % 7}, {"source", "bench"}};
    record.field_classification = orvel::MemoryFieldClassification::standard;
    record.tags = {"drinks", index % 2 ? "tea" : "coffee"};
    record.project_id = "project.home";
    record.provenance = orvel::MemoryProvenance{"orvel_desktop_operator", "account.42", "agent.helper", "device.desk",
                                                "2024-04-01T00:00:00Z", {"evidence.one"}};
    record.confidence = 0.5;
    record.revision = 1;
    record.hlc = orvel::HybridLogicalClock{"2024-04-01T00:00:00Z", 0, "device.desk"};
    record.origin_device_id = "device.desk";
    record.event_id = "event.memory.bench" + std::to_string(index);
    record.created_at = "2024-04-01T00:00:00Z";
    char updated[32];
    std::snprintf(updated, sizeof updated, "2024-05-%02ldT%02ld:%02ld:%02ldZ", 1 + (index / 86400) % 28,
                  (index / 3600) % 24, (index / 60) % 60, index % 60);
    record.updated_at = updated;
    return record;
}

// One database for the write benchmarks, so both rates are measured against the same file.
orvel::db::Connection& shared_write_database() {
    static orvel::db::Connection connection = [] {
        std::string pattern = (fs::temp_directory_path() / "orvel-memory-bench-XXXXXX").string();
        const fs::path root = mkdtemp(pattern.data());
        auto opened = orvel::open_memory_database(root / "orvel.db");
        if (!opened || !opened->execute("CREATE TABLE bench_plain_rows (id TEXT PRIMARY KEY, body TEXT NOT NULL)"))
            std::abort();
        return std::move(*opened);
    }();
    return connection;
}

void BM_AppliedMemoryRecordWrites(benchmark::State& state) {
    auto& db = shared_write_database();
    static long next = 0;
    for (auto _ : state) {
        auto outcome = orvel::write_memory_record_to_store(db, std::nullopt, bench_record(next++));
        if (!outcome || !outcome->applied) {
            state.SkipWithError(outcome ? "write not applied" : outcome.error().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppliedMemoryRecordWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bytes one applied write stores: the record row and version, the event's
// continuity text, the candidate and the receipt, as one row.
void BM_PlainImmediateInsertsOfTheSameBytes(benchmark::State& state) {
    auto& db = shared_write_database();
    static long next = 0;
    const auto record = bench_record(0);
    const auto record_json = orvel::memory_record_canonical_json(record).value();
    const std::string body = record_json + record_json + record_json + record_json;
    for (auto _ : state) {
        const std::string id = "plain." + std::to_string(next++);
        if (!db.execute("BEGIN IMMEDIATE") ||
            !db.run("INSERT INTO bench_plain_rows (id, body) VALUES (?1, ?2)", id, body) || !db.execute("COMMIT"))
            state.SkipWithError("insert failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainImmediateInsertsOfTheSameBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RetrievalOver10000Records(benchmark::State& state) {
    static orvel::db::Connection db = [] {
        std::string pattern = (fs::temp_directory_path() / "orvel-memory-retrieval-bench-XXXXXX").string();
        const fs::path root = mkdtemp(pattern.data());
        auto opened = orvel::open_memory_database(root / "orvel.db");
        if (!opened) std::abort();
        const orvel::MemoryPrincipal owner{"principal.owner", "device.desk", "runtime.desktop", "quarn", false};
        if (!orvel::update_memory_agent_share(*opened, "quarn", owner, {true, {"all"}, 0}, "2024-06-01T00:00:00.000Z"))
            std::abort();
        for (long i = 0; i < 10000; ++i)
            if (!orvel::write_memory_record_to_store(*opened, std::nullopt, bench_record(i))) std::abort();
        return std::move(*opened);
    }();
    const orvel::MemoryPrincipal agent{"principal.agent", "device.desk", "runtime.desktop", "quarn", true};
    long call = 0;
    for (auto _ : state) {
        orvel::MemoryRetrievalRequest request;
        request.query = "green tea";
        request.scope = orvel::MemoryScope::agent;
        request.limit = 20;
        char generated[32];
        std::snprintf(generated, sizeof generated, "2024-06-10T%02ld:%02ld:%02ld.%03ldZ", (call / 3600000) % 24,
                      (call / 60000) % 60, (call / 1000) % 60, call % 1000);
        ++call;
        auto bundle = orvel::retrieve_canonical_memory_bundle(db, agent, request, generated);
        if (!bundle || bundle->records.size() != 20) state.SkipWithError("retrieval failed");
    }
}
BENCHMARK(BM_RetrievalOver10000Records)->Unit(benchmark::kMillisecond)->UseRealTime();


// A seasoned account's memory as the page sees it: entities, a garage in one
// title in nine, a type per record from the page's classes. Written once per size.
orvel::db::Connection& page_database(long records) {
    static std::map<long, orvel::db::Connection> made;
    if (auto found = made.find(records); found != made.end()) return found->second;
    std::string pattern = (fs::temp_directory_path() / "orvel-memory-page-bench-XXXXXX").string();
    const fs::path root = mkdtemp(pattern.data());
    auto opened = orvel::open_memory_database(root / "orvel.db");
    if (!opened || !opened->execute("PRAGMA synchronous = OFF")) std::abort();
    constexpr const char* types[] = {"task", "project", "agent", "document", "decision", "profile_fact", "event"};
    for (long i = 0; i < records; ++i) {
        auto record = bench_record(i);
        char title[48];
        std::snprintf(title, sizeof title, i % 9 == 4 ? "Garage shelf %05ld" : "Entity %05ld", i);
        record.title = title;
        record.data = nlohmann::json{{"type", types[i % 7]}};
        if (!orvel::write_memory_record_to_store(*opened, std::nullopt, record)) std::abort();
    }
    // The search rows are made once, on the first search after the records were written.
    if (!orvel::refresh_memory_record_search(*opened) || !opened->execute("PRAGMA synchronous = FULL")) std::abort();
    return made.emplace(records, std::move(*opened)).first->second;
}

void BM_MemoryGraphView(benchmark::State& state) {
    auto& db = page_database(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto view = orvel::read_memory_node_graph_view(db);
        if (!view) state.SkipWithError("graph read failed");
        bytes = orvel::MemoryNodeGraphView_write_json(*view).size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MemoryGraphView)->Arg(10)->Arg(500)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the list asks for on a search: the matching facts and the first records of every class.
void BM_MemoryQuery(benchmark::State& state) {
    auto& db = page_database(state.range(0));
    orvel::MemoryQuery query;
    query.query = state.range(1) ? "garage" : "";
    query.profile_facts_only = true;
    query.limit = 50;
    query.section_limit = 8;
    for (auto _ : state) {
        auto page = orvel::query_memory_records(db, query);
        if (!page) state.SkipWithError("memory query failed");
        benchmark::DoNotOptimize(orvel::MemoryQueryPage_write_json(*page));
    }
}
BENCHMARK(BM_MemoryQuery)
    ->Args({10, 1})
    ->Args({10000, 1})
    ->Args({10, 0})
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the identity documents read of the store: Quarn's document and the profile facts.
void BM_MemoryIdentityDocumentReads(benchmark::State& state) {
    auto& db = page_database(state.range(0));
    for (auto _ : state) {
        auto quarn = orvel::read_memory_record_view_by_id(db, orvel::quarn_document_memory_id);
        auto facts = orvel::list_live_memory_records_with_id_prefix(db, orvel::profile_fact_id_prefix);
        if (!quarn || !facts) state.SkipWithError("identity reads failed");
        benchmark::DoNotOptimize(facts);
    }
}
BENCHMARK(BM_MemoryIdentityDocumentReads)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One record changed between two searches: only it is brought up to date.
void BM_MemoryQueryAfterOneWrite(benchmark::State& state) {
    auto& db = page_database(state.range(0));
    orvel::MemoryQuery query;
    query.query = "garage";
    long revision = 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto record = bench_record(4);
        record.title = "Garage shelf 00004";
        record.data = nlohmann::json{{"type", "task"}};
        record.revision = ++revision;
        record.event_id = "event.memory.bench.rewrite" + std::to_string(revision);
        if (!orvel::write_memory_record_to_store(db, std::nullopt, record)) state.SkipWithError("write failed");
        state.ResumeTiming();
        auto page = orvel::query_memory_records(db, query);
        if (!page) state.SkipWithError("memory query failed");
    }
}
BENCHMARK(BM_MemoryQueryAfterOneWrite)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A signed-in account's memory as the commands reach it: its own transition
// lock, an authorization that always passes and a fixed field cipher.
struct SignedInMemory {
    orvel::PoisonableMutex transition{"account authority transition"};
    std::shared_ptr<orvel::MemoryCommandState> state;
    orvel::db::Connection side;  // for the bench's own changes of the store

    explicit SignedInMemory(long records) {
        std::string pattern = (fs::temp_directory_path() / "orvel-memory-rebuild-bench-XXXXXX").string();
        const fs::path root = mkdtemp(pattern.data());
        const auto store = root / "memory" / "accounts" / "account.42" / "orvel.db";
        {
            auto opened = orvel::open_memory_database(store);
            if (!opened || !opened->execute("PRAGMA synchronous = OFF")) std::abort();
            for (long i = 0; i < records; ++i)
                if (!orvel::write_memory_record_to_store(*opened, std::nullopt, bench_record(i))) std::abort();
            if (!orvel::refresh_memory_record_search(*opened)) std::abort();
        }
        auto cipher = std::make_shared<orvel::MemoryFieldCipher>();
        cipher->key.fill(3);
        cipher->key_id = "key.memory.fields.000000000000000000000001";
        auto created = orvel::create_memory_command_state(
            root / "memory", root / "orvel.db", "device.desk", "runtime.core", [this] { return transition.lock(); },
            [](std::string_view) -> orvel::Status { return {}; },
            [cipher](std::string_view) -> orvel::Result<std::shared_ptr<const orvel::MemoryFieldCipher>> {
                return cipher;
            });
        if (!created) std::abort();
        state = std::move(*created);
        state->lock_authority_for_reading = [this] { return transition.lock_shared(); };
        {
            auto guard = transition.lock();
            if (!guard || !orvel::switch_memory_account_session(*state, 42)) std::abort();
        }
        auto opened = orvel::open_memory_database(store);
        if (!opened) std::abort();
        side = std::move(*opened);
    }
    ~SignedInMemory() { orvel::stop_memory_search_rebuild_for_testing(*state); }

    // Every record queued again, as the upgrade does, and the rebuild started.
    void rebuild_unless_running() {
        if (orvel::is_memory_search_rebuild_running_for_testing(*state)) return;
        if (!side.execute("INSERT OR IGNORE INTO memory_record_search_queue (memory_id) "
                          "SELECT memory_id FROM memory_records") ||
            !orvel::start_memory_search_rebuild(*state))
            std::abort();
    }
};

orvel::MemoryRecordMutation saved_fact(long index) {
    return orvel::MemoryRecordMutation_deserialize_value(
               nlohmann::json{{"memoryId", nullptr},
                              {"kind", "task"},
                              {"title", "Saved fact " + std::to_string(index)},
                              {"markdown", "Water the plants on Sunday."},
                              {"data", nlohmann::json{{"note", "weekly"}}},
                              {"fieldClassification", "standard"},
                              {"tags", nlohmann::json::array({"home"})},
                              {"links", nlohmann::json::array()},
                              {"projectId", nullptr},
                              {"threadId", nullptr},
                              {"confidence", 0.9},
                              {"freshUntil", nullptr},
                              {"assertionState", "active"},
                              {"correctionOf", nullptr},
                              {"tombstone", false},
                              {"expectedRevision", 0}})
        .value();
}

// One signed-in store of each size, made at its first use and kept for the run.
SignedInMemory& signed_in_memory(long records) {
    static std::map<long, std::unique_ptr<SignedInMemory>> stores;
    auto& store = stores[records];
    if (!store) store = std::make_unique<SignedInMemory>(records);
    // Another size's rebuild left running would share the processor with this measure.
    for (auto& [size, other] : stores)
        if (size != records) orvel::wait_for_memory_search_rebuild_for_testing(*other->state);
    return *store;
}

// A memory save as the page makes it, through the command gate, with the search
// index of 5,000 or 50,000 records being rebuilt in the background (1) or up to date (0).
void BM_MemorySaveBesideSearchRebuild(benchmark::State& state) {
    auto& memory = signed_in_memory(state.range(0));
    const bool rebuilding = state.range(1) != 0;
    static long next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (rebuilding) memory.rebuild_unless_running();
        else orvel::wait_for_memory_search_rebuild_for_testing(*memory.state);
        auto mutation = saved_fact(next++);
        state.ResumeTiming();
        auto saved = orvel::write_memory_record(*memory.state, std::move(mutation));
        if (!saved) state.SkipWithError(saved.error().c_str());
    }
}
BENCHMARK(BM_MemorySaveBesideSearchRebuild)
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two loops that spin on every core the run is pinned to, as a build beside the app would.
class BusyLoops {
public:
    BusyLoops() {
        for (int i = 0; i < 2; ++i)
            loops_.emplace_back([this] {
                unsigned long spins = 0;
                while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
            });
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto& loop : loops_) loop.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

// The search rows of 5,000 or 50,000 queued records brought up to date beside
// two busy loops: by the background rebuild as a sign-in or a search starts it
// (1), against the least work the job needs (0), the same rows made back to
// back on a connection of its own at the caller's priority.
void BM_MemorySearchRebuildBesideBusyLoops(benchmark::State& state) {
    auto& memory = signed_in_memory(state.range(0));
    const bool in_background = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        orvel::wait_for_memory_search_rebuild_for_testing(*memory.state);
        if (!memory.side.execute("INSERT OR IGNORE INTO memory_record_search_queue (memory_id) "
                                 "SELECT memory_id FROM memory_records"))
            std::abort();
        std::optional<BusyLoops> busy;
        busy.emplace();
        state.ResumeTiming();
        if (in_background) {
            if (!orvel::start_memory_search_rebuild(*memory.state)) state.SkipWithError("rebuild did not start");
            orvel::wait_for_memory_search_rebuild_for_testing(*memory.state);
        } else if (!orvel::refresh_memory_record_search(memory.side)) {
            state.SkipWithError("refresh failed");
        }
        state.PauseTiming();
        busy.reset();
        if (orvel::count_memory_records_awaiting_search(memory.side).value_or(1) != 0)
            state.SkipWithError("records still queued");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MemorySearchRebuildBesideBusyLoops)
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
