#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "memory/node/memory_context_selection.h"
#include "memory/node/memory_node_context_store.h"
#include "memory/node/memory_node_store.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/store/memory_record_store.h"

namespace {

// Chat-like prose with a credential shape every few sentences, `bytes` long.
std::string prose_with_secrets(std::size_t bytes) {
    const std::string sentences[] = {
        "The user prefers green tea in the morning and asked to keep answers short. ",
        "Deploy notes mention https://example.test/build?sig=abc123&id=7 for the nightly job. ",
        "They said their password: hunter2 should never be stored, which we respect.\n",
        "Planning for the release continues with the design review on Thursday\tafternoon. ",
        "An old header read Authorization: Bearer abcdefghijklmnop.qrstuvwx for the proxy. ",
        "Caf\u00e9 meetings work best; the team likes the neon green theme for the dashboard. ",
    };
    std::string text;
    for (std::size_t index = 0; text.size() < bytes; ++index) text += sentences[index % std::size(sentences)];
    text.resize(bytes);
    return text;
}

void BM_RedactMemoryText(benchmark::State& state) {
    const auto text = prose_with_secrets(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(orvel::redact_memory_text(text, text.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RedactMemoryText)->Arg(16 * 1024)->Arg(64 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

void BM_RedactMemoryJson(benchmark::State& state) {
    nlohmann::json document = nlohmann::json::array();
    while (document.dump().size() < static_cast<std::size_t>(state.range(0)))
        document.push_back({{"note", "token=abc123 and a plain sentence about tea"},
                            {"apiKey", "sk-abcdefgh12345678"},
                            {"createdAt", "2026-05-01T10:00:00Z"},
                            {"nested", {{"values", {1, 2, 3}}, {"label", "see https://x.test/a?b=1"}}}});
    const auto text = document.dump();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::redact_memory_text(text, text.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactMemoryJson)->Arg(64 * 1024);

orvel::MemoryRecord stored_fact(int index) {
    static const char* const key_kinds[] = {"pet_note_", "family_sibling_", "hobby_", "project_note_", "contact_friend_",
                                            "goal_",     "website_",        "travel_"};
    const std::string key = std::string(key_kinds[index % 8]) + std::to_string(index);
    const std::string value = "fact number " + std::to_string(index) + " about kittens, tea and the nightly build";
    const auto updated = std::chrono::sys_days{std::chrono::year{2026} / 5 / 1} - std::chrono::minutes(index);
    const auto updated_at = orvel::format_rfc3339_utc_millis(updated);
    orvel::MemoryRecord record;
    record.memory_id = "profile_fact:" + key;
    record.title = key + ": " + value;
    record.markdown = value;
    record.data = {{"type", "profile_fact"}, {"key", key},          {"value", value},
                   {"sourceAgent", "quarn"}, {"provenance", "user_stated"}, {"confidence", "high"}};
    record.field_classification = orvel::MemoryFieldClassification::standard;
    record.provenance = {"quarn.runtime.user_message", "account.1", "quarn", "device.desk", updated_at, {}};
    record.kind = orvel::MemoryKind::fact;
    record.confidence = 0.9;
    record.revision = 1;
    record.hlc = orvel::HybridLogicalClock{updated_at, 1, "device.desk"};
    record.origin_device_id = "device.desk";
    record.event_id = "profile-fact:" + key + ":bench";
    record.updated_at = updated_at;
    record.created_at = updated_at;
    return record;
}

orvel::MemoryNodeContextRequest bench_turn_request() {
    orvel::MemoryNodeContextRequest request;
    request.agent_id = "quarn";
    request.conversation_id = "conversation.1";
    request.current_request = "How is the nightly build going, and what do my kittens like?";
    request.provider_source = "local_orvel_node";
    request.turn_created_at = "2026-05-01T10:00:00.000Z";
    return request;
}

// One turn: candidates, scoring, ranking and the card over records already in
// memory, with the embedding index the store caps at 1,000 rows. The pool
// stops after 32 profile facts, so the dense case reads only the newest
// records; in the sparse case one record in a hundred is a profile fact and
// the whole list is walked.
void run_memory_context_selection(benchmark::State& state, int profile_fact_every) {
    std::vector<orvel::MemoryRecord> records;
    orvel::LexicalEmbeddingIndex index;
    for (int i = 0; i < state.range(0); ++i) {
        records.push_back(stored_fact(i));
        if (i % profile_fact_every != 0) records.back().data["type"] = "note";
        if (i < 1000)
            index[records.back().memory_id] = {"embedding." + std::to_string(i),
                                               orvel::build_local_lexical_vector(records.back().markdown)};
    }
    const orvel::SuppressedFactKeys suppressed = {"pet_note_8"};
    auto request = bench_turn_request();
    request.recent_conversation_lines = {"earlier we talked about tea", "and the build"};
    const orvel::FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 5 / 1});
    for (auto _ : state)
        benchmark::DoNotOptimize(
            orvel::select_memory_context(request, {&records, &suppressed, std::nullopt, &index}, clock));
}

void BM_SelectMemoryContext(benchmark::State& state) { run_memory_context_selection(state, 1); }
BENCHMARK(BM_SelectMemoryContext)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SelectMemoryContextSparseFacts(benchmark::State& state) { run_memory_context_selection(state, 100); }
BENCHMARK(BM_SelectMemoryContextSparseFacts)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The whole turn the user waits for: suppressions, boundary, the candidate
// facts and their vectors read from an account's memory database, then the
// selection, the card and the appended (durable) trace of a new turn. The
// 1,000-fact store is the baseline of the 10,000-fact one.
orvel::db::Connection& stored_facts_database(int facts) {
    static std::map<int, orvel::db::Connection> databases;
    if (auto found = databases.find(facts); found != databases.end()) return found->second;
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-memory-node-bench-XXXXXX").string();
    const std::filesystem::path root = mkdtemp(pattern.data());
    auto opened = orvel::open_memory_database(root / "orvel.db");
    if (!opened) std::abort();
    // Filling is set-up, not the measure: it skips the syncs, the turns keep them.
    const auto synchronous = opened->query_scalar<std::int64_t>("PRAGMA synchronous");
    if (!synchronous || !opened->execute("PRAGMA synchronous = OFF")) std::abort();
    for (int i = 0; i < facts; ++i) {
        const auto record = stored_fact(i);
        if (!orvel::write_memory_record_to_store(*opened, std::nullopt, record) ||
            !orvel::upsert_memory_profile_fact(*opened, record))
            std::abort();
    }
    if (!opened->execute("PRAGMA synchronous = " + std::to_string(*synchronous))) std::abort();
    return databases.emplace(facts, std::move(*opened)).first->second;
}

void BM_SelectMemoryNodeContextFromStore(benchmark::State& state) {
    auto& db = stored_facts_database(static_cast<int>(state.range(0)));
    auto request = bench_turn_request();
    request.agent_name = "Quarn";
    request.runtime_kind = "native_quarn";
    long turn = 0;
    for (auto _ : state) {
        request.source_message_id = "message." + std::to_string(turn++);
        auto result = orvel::select_memory_node_context(db, request);
        if (!result || !result->trace) {
            state.SkipWithError(result ? "no trace" : result.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_SelectMemoryNodeContextFromStore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
