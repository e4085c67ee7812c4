// The portable memory backup: export of an account's store and import of the
// file into a fresh store, at 2,500, 5,000 and 10,000 records with 500 edges.
// Run with --benchmark_repetitions to read the medians and how they grow.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "memory/backup/memory_node_backup.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/store/memory_record_store.h"

namespace {

namespace fs = std::filesystem;

const orvel::BackupImportScope bench_scope{"account.42", "device.desk", "runtime.core", "quarn"};

const fs::path& bench_backup_root() {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "orvel-backup-bench-XXXXXX").string();
        return fs::path(mkdtemp(pattern.data()));
    }();
    return root;
}

orvel::db::Connection fresh_bench_store() {
    static long next = 0;
    auto opened = orvel::open_memory_database(bench_backup_root() / ("store-" + std::to_string(next++)) / "orvel.db");
    if (!opened) std::abort();
    return std::move(*opened);
}

orvel::PortableBackupEnvelope synthetic_backup(long records) {
    orvel::PortableBackupEnvelope envelope;
    envelope.schema = std::string(orvel::portable_backup_schema);
    envelope.format_version = orvel::portable_backup_format_version;
    envelope.app_version = "bench";
    envelope.exported_at = 1'700'000'000'000;
    for (long i = 0; i < records; ++i)
        envelope.payload.nodes.push_back(orvel::PortableBackupNode{
            "memory.bench." + std::to_string(i), "Document", "Garden note number " + std::to_string(i),
            nlohmann::json{{"type", "document"}, {"index", i}, {"value", "Water the plants on Sunday."}},
            1'600'000'000'000, 1'600'000'000'000 + i * 1000, 2});
    for (long i = 0; i + 1 < records && i < 500; ++i) {
        orvel::PortableBackupEdge edge;
        edge.edge_type = "related";
        edge.from_node_id = "memory.bench." + std::to_string(i);
        edge.to_node_id = "memory.bench." + std::to_string(i + 1);
        edge.edge_id = orvel::sha256_hex_of_text("related:" + edge.from_node_id + ":" + edge.to_node_id);
        edge.payload = nlohmann::json{{"index", i}};
        edge.created_at = 1'600'000'000'000;
        edge.updated_at = 1'600'000'000'000 + i;
        edge.schema_version = 1;
        envelope.payload.edges.push_back(std::move(edge));
    }
    std::sort(envelope.payload.nodes.begin(), envelope.payload.nodes.end(),
              [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
    std::sort(envelope.payload.edges.begin(), envelope.payload.edges.end(),
              [](const auto& a, const auto& b) { return a.edge_id < b.edge_id; });
    envelope.counts = {0, records, static_cast<std::int64_t>(envelope.payload.edges.size()), 0};
    return envelope;
}

// The backup file of `records` records, written once.
const fs::path& bench_backup_file(long records) {
    static std::map<long, fs::path> files;
    auto& path = files[records];
    if (path.empty()) {
        path = bench_backup_root() / ("backup-" + std::to_string(records) + ".json");
        const auto text = orvel::write_memory_node_backup_json(synthetic_backup(records));
        if (!text) std::abort();
        std::ofstream(path, std::ios::binary) << *text;
    }
    return path;
}

void BM_MemoryBackupImport(benchmark::State& state) {
    const long records = state.range(0);
    const auto& file = bench_backup_file(records);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_bench_store();
        state.ResumeTiming();
        const auto summary = orvel::import_memory_node_backup_file(store, file.string(), bench_scope);
        if (!summary || summary->nodes_added != records) {
            state.SkipWithError(summary ? "not every node was added" : summary.error().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_MemoryBackupImport)->Arg(2500)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MemoryBackupExport(benchmark::State& state) {
    const long records = state.range(0);
    static std::map<long, orvel::db::Connection> sources;
    auto& store = sources[records];
    if (!store.is_open()) {
        store = fresh_bench_store();
        if (!orvel::import_memory_node_backup_file(store, bench_backup_file(records).string(), bench_scope)) std::abort();
    }
    const auto destination = bench_backup_root() / ("export-" + std::to_string(records) + ".json");
    for (auto _ : state) {
        const auto summary =
            orvel::export_memory_node_backup_file(store, destination.string(), "bench", 1'700'000'000'000);
        if (!summary || summary->counts.node_count != records) {
            state.SkipWithError(summary ? "not every record was exported" : summary.error().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_MemoryBackupExport)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
