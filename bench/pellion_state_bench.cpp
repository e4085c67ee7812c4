#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellion/pellion_event_parser.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_state_file.h"
#include "pellion/turns/pellion_turn_recovery.h"

namespace {

namespace fs = std::filesystem;
using orvel::PellionRuntimeKind;

// A Claude Code turn with partial messages and a Codex tool run, cycled to 10,000 lines.
const std::vector<std::string> claude_lines = {
    R"({"type":"system","subtype":"init","cwd":"/work/project","session_id":"s-1","tools":["Bash","Edit"],"model":"claude-fable-5"})",
    R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"s-1"})",
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Reading the build files before changing anything, "}},"session_id":"s-1"})",
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"then running the tests."}},"session_id":"s-1"})",
    R"({"type":"stream_event","event":{"type":"content_block_stop","index":0},"session_id":"s-1"})",
    R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Reading the build files before changing anything, then running the tests."},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ctest --output-on-failure"}}]},"session_id":"s-1"})",
    R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":"100% tests passed, 0 tests failed out of 56","is_error":false}]},"session_id":"s-1"})",
    R"({"type":"result","subtype":"success","result":"done","session_id":"s-1"})",
};
const std::vector<std::string> codex_lines = {
    R"({"type":"thread.started","thread_id":"01a281af-eda6-7c42-9b1e-5d3f8a2c4e60"})",
    R"({"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"/bin/bash -lc 'make test'","aggregated_output":"","exit_code":null,"status":"in_progress"}})",
    R"({"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"/bin/bash -lc 'make test'","aggregated_output":"ok 1 - parses\nok 2 - saves\n","exit_code":0,"status":"completed"}})",
    R"({"type":"item.completed","item":{"id":"item_2","type":"reasoning","text":"**Checking the failing case**"}})",
    R"({"type":"item.completed","item":{"id":"item_3","type":"file_change","changes":[{"path":"src/a.c","kind":"update","diff":"@@ -1,1 +1,1 @@\n-old\n+new"}],"status":"completed"}})",
    R"({"type":"item.completed","item":{"id":"item_4","type":"agent_message","text":"The tests pass after the change."}})",
};

void BM_ParseRecordedRuntimeLines(benchmark::State& state) {
    const std::size_t count = 10000;
    std::size_t items = 0;
    for (auto _ : state) {
        auto claude = orvel::new_pellion_runtime_event_parser(PellionRuntimeKind::claude_code, "ses-1", std::nullopt);
        auto codex = orvel::new_pellion_runtime_event_parser(PellionRuntimeKind::codex, "ses-1", std::nullopt);
        for (std::size_t i = 0; i < count; ++i) {
            const bool from_claude = i % 2 == 0;
            const auto& lines = from_claude ? claude_lines : codex_lines;
            auto parsed = orvel::parse_pellion_runtime_output_line(from_claude ? claude : codex,
                                                                  lines[(i / 2) % lines.size()]);
            if (parsed) items += parsed->items.size();
        }
    }
    benchmark::DoNotOptimize(items);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_ParseRecordedRuntimeLines)->Unit(benchmark::kMillisecond);

orvel::PellionStore store_with(std::size_t sessions, std::size_t events) {
    orvel::PellionStore store;
    for (std::size_t s = 0; s < sessions; ++s) {
        orvel::SessionRecord record;
        record.owner_account_ref = "account.1";
        record.session.id = "ses-" + std::to_string(s);
        record.session.title = "Session";
        record.session.project_path = "/work/project";
        record.session.runtime = "claude-code";
        record.session.model_id = "claude-fable-5";
        record.session.status = "idle";
        for (std::size_t e = 0; e < events; ++e) {
            nlohmann::json event = e % 3 == 0
                ? nlohmann::json{{"kind", "assistant_text"}, {"messageId", "claude-stream-1"}, {"streaming", false},
                                 {"text", std::string(240, 'a')}}
                : nlohmann::json{{"kind", "command"}, {"command", "ctest --output-on-failure"},
                                 {"output", std::string(120, 'o')}, {"exitCode", 0}};
            event["seq"] = e + 1;
            event["sessionId"] = record.session.id;
            event["at"] = 1'700'000'000'000u + e;
            record.events.push_back(std::move(event));
        }
        record.next_seq = events;
        store.sessions.emplace(record.session.id, std::move(record));
    }
    return store;
}

class TempRoot {
public:
    TempRoot() {
        std::string pattern = (fs::temp_directory_path() / "pellion-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
        fs::create_directories(path_ / "coding" / "pellion");
    }
    ~TempRoot() { fs::remove_all(path_); }
    fs::path state_file() const { return path_ / "coding" / "pellion" / "state.json"; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Every change saves the whole store: 50 sessions of 2,000 events each.
void BM_SavePellionState(benchmark::State& state) {
    const auto store = store_with(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    TempRoot root;
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!orvel::save_pellion_state(root.state_file(), store)) state.SkipWithError("save failed");
        bytes = fs::file_size(root.state_file());
    }
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SavePellionState)->Args({50, 2000})->Unit(benchmark::kMillisecond)->UseRealTime();

// How the save of one long session grows with its transcript.
BENCHMARK(BM_SavePellionState)
    ->Args({1, 1000})
    ->Args({1, 4000})
    ->Args({1, 16000})
    ->Args({1, 64000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EncodePellionState(benchmark::State& state) {
    const auto store = store_with(50, 2000);
    for (auto _ : state) benchmark::DoNotOptimize(orvel::encode_pellion_state(store));
}
BENCHMARK(BM_EncodePellionState)->Unit(benchmark::kMillisecond);

// The host's start on a saved store (50 sessions of 600 events, as a seasoned
// workspace's coding state): read, checked, journals replayed, sessions repaired
// and its one save, which finds the file already holding the saved form. Beside it
// the least a start can do with that file: read it, parse it and encode it once
// to know its saved form.
void BM_OpenPellionRuntimeAtStart(benchmark::State& state) {
    TempRoot root;
    if (!orvel::save_pellion_state(root.state_file(), store_with(50, 600))) state.SkipWithError("save failed");
    for (auto _ : state) {
        auto runtime = orvel::open_pellion_runtime(root.path(), nullptr);
        if (!runtime) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(runtime);
    }
}
BENCHMARK(BM_OpenPellionRuntimeAtStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadParseEncodePellionStateOnce(benchmark::State& state) {
    TempRoot root;
    if (!orvel::save_pellion_state(root.state_file(), store_with(50, 600))) state.SkipWithError("save failed");
    for (auto _ : state) {
        std::ifstream in(root.state_file(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto store = orvel::PellionStore_deserialize(text);
        if (!store) state.SkipWithError("parse failed");
        else benchmark::DoNotOptimize(orvel::encode_pellion_state(*store) == text);
    }
}
BENCHMARK(BM_ReadParseEncodePellionStateOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
