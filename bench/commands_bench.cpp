// Dispatch and decode overhead of one small command, end to end through the
// dispatcher: name match, argument parse, decode, body, encode, reply.
#include <benchmark/benchmark.h>

#include "commands/command_dispatcher.h"
#include "commands/command_runtime.h"
#include "core/state_registry.h"
#include "platform/shell/command_shell.h"

namespace {

using namespace orvel;

class NullEvents : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

class NullShell : public CommandShell {
public:
    EventSink& events() override { return events_; }
    Status restart_application() override { return {}; }

private:
    NullEvents events_;
};

const CommandTable& bench_table() {
    static const CommandTable table = CommandTable::standard().with_body(
        "plans_mark_picked_up", [](const CommandContext&, DecodedParameters& p) -> Result<CommandValue> {
            return CommandValue(nlohmann::json{{"planId", p.value(0)}, {"pickedUpBy", p.value(1)}});
        });
    return table;
}

void BM_DispatchSmallCommand(benchmark::State& state) {
    StateRegistry states;
    NullShell shell;
    CommandRuntime runtime(1, 1);
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime}, bench_table());
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        dispatcher.dispatch("plans_mark_picked_up", R"({"planId":"plan.0123456789abcdef","codingSessionId":"s-42"})",
                            "main", [&](CommandReply reply) { reply_bytes += reply.json.size(); });
    }
    benchmark::DoNotOptimize(reply_bytes);
}
BENCHMARK(BM_DispatchSmallCommand);

// A command whose shared state was never registered: refused once its parameters are read.
void BM_DispatchCommandWithoutItsState(benchmark::State& state) {
    StateRegistry states;
    NullShell shell;
    CommandRuntime runtime(1, 1);
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime});
    for (auto _ : state)
        dispatcher.dispatch("cancel_quarn_run", R"({"runId":"run.1"})", "main", [](CommandReply) {});
}
BENCHMARK(BM_DispatchCommandWithoutItsState);

void BM_NameLookup(benchmark::State& state) {
    const auto& table = CommandTable::standard();
    const std::string_view names[] = {"bootstrap_workspace", "pellion_events", "not_a_command_at_all",
                                      "read_ombrel_messages_conversation"};
    std::size_t found = 0;
    for (auto _ : state)
        for (auto name : names) found += table.find(name) != nullptr;
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_NameLookup);

// A 1 MiB chunk as the front end sends it: one JSON number per byte.
void BM_DecodeByteChunk(benchmark::State& state) {
    std::string arguments = R"({"blobId":"b","index":0,"bytes":[)";
    for (int i = 0; i < 1 << 20; ++i) arguments += std::to_string(i % 256) + (i + 1 < (1 << 20) ? "," : "");
    arguments += "]}";
    auto spec = arg("bytes", kind::bytes());
    for (auto _ : state) {
        auto parsed = CommandArguments::parse(CommandPayload::json(arguments));
        auto decoded = decode_argument("put_artifact_blob_chunk", spec, parsed);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(arguments.size()));
}
BENCHMARK(BM_DecodeByteChunk)->Unit(benchmark::kMillisecond);

}  // namespace
