// The chat completions body of a loop's ninth round (a system text, the user's
// turn, eight fs.read calls and their results of 2 KiB each, one tool offered),
// written as text straight from the request, beside the least work any writer
// does: the message texts appended to one string.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"
#include "quarn/provider/provider_request_bodies.h"

namespace {

using orvel::quarn::ProviderChatRequest;
using orvel::quarn::ProviderRoute;

ProviderChatRequest ninth_round_request() {
    ProviderChatRequest request;
    request.model = "gpt-4.1-mini";
    request.messages.push_back({"system", {}, "You are Quarn. Do not claim a tool succeeded without a receipt.", {}});
    request.messages.push_back({"user", {}, "Tidy the notes, please.", {}});
    const std::string note(2048, 'n');
    for (int round = 0; round < 8; ++round) {
        const std::string id = "call_" + std::to_string(round);
        request.messages.push_back(
            {"assistant", {{id, "fs_read", nlohmann::json{{"path", "notes/" + std::to_string(round) + ".md"}}}}, {}, {}});
        request.messages.push_back({"tool", {}, R"({"content":")" + note + R"(","ok":true})", id});
    }
    request.tool_definitions.push_back(
        {"fs_read", "Read a text file inside the workspace",
         nlohmann::json{{"type", "object"},
                        {"properties", {{"path", {{"type", "string"}, {"description", "A relative path"}}}}},
                        {"required", {"path"}}}});
    return request;
}

void BM_ChatBodyWrittenAsText(benchmark::State& state) {
    const auto request = ninth_round_request();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::quarn::build_openai_chat_body(ProviderRoute::openai, request, true));
}
BENCHMARK(BM_ChatBodyWrittenAsText)->Unit(benchmark::kMicrosecond);

void BM_MessageTextsAppended(benchmark::State& state) {
    const auto request = ninth_round_request();
    for (auto _ : state) {
        std::string out;
        for (const auto& message : request.messages)
            if (message.content) out += *message.content;
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_MessageTextsAppended)->Unit(benchmark::kMicrosecond);

}  // namespace
