// Hosted speech through the ElevenLabs client against the strict loopback
// stand-in, beside the least the job needs: one bare libcurl POST of the same
// body to the same server, the answer kept in memory. Both answer 1 MiB and
// 12 MiB of audio.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/strict_elevenlabs_server.h"
#include "platform/process.h"
#include "voice/elevenlabs_client.h"

namespace orvel {
namespace {

constexpr std::string_view kText = "Read this reply aloud, please.";

// The server is built on the first call and lives until the process ends, so both benchmarks and
// both sizes talk to one instance. Each call replaces the audio it answers with, so a benchmark
// calls this before its timed loop.
testing::StrictElevenLabsServer& server_with_audio(std::size_t bytes) {
    static testing::StrictElevenLabsServer server("bench-key");
    server.speech_audio.assign(bytes, '\x55');
    return server;
}

void BM_ClientSynthesis(benchmark::State& state) {
    platform::ignore_sigpipe_process_wide();
    auto& server = server_with_audio(static_cast<std::size_t>(state.range(0)));
    const auto client = make_elevenlabs_client({server.base_url()});
    for (auto _ : state) {
        auto speech = client->synthesize("bench-key", "v-rachel", kText);
        if (!speech) state.SkipWithError(speech.error().c_str());
        benchmark::DoNotOptimize(speech);
    }
    // Only the audio counts towards the rate, not headers or the request: 3 iterations at 12 MiB
    // make 37,748,736 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// libcurl hands over an answer in pieces, so each one is appended. Returning any number other than
// the size offered would make the transfer fail with a write error.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_BareCurlPost(benchmark::State& state) {
    platform::ignore_sigpipe_process_wide();
    auto& server = server_with_audio(static_cast<std::size_t>(state.range(0)));
    const std::string url = server.base_url() + "/v1/text-to-speech/v-rachel?output_format=mp3_44100_128";
    const std::string body = nlohmann::json{{"text", kText}, {"model_id", "eleven_flash_v2_5"},
                                            {"apply_text_normalization", "auto"}}
                                 .dump();
    curl_slist* headers = curl_slist_append(nullptr, "xi-api-key: bench-key");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    for (auto _ : state) {
        // A new handle for each iteration means a new connection each time, as no earlier one is
        // left to reuse.
        CURL* curl = curl_easy_init();
        std::string answer;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying the text, so body has to outlive the
        // transfer. With no size set it takes the length by strlen, which works because dumped
        // JSON holds no raw zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
        curl_easy_cleanup(curl);
        benchmark::DoNotOptimize(answer);
    }
    // The handles only borrow the header list, so it is freed after the last of them is gone.
    curl_slist_free_all(headers);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Wall-clock time is used because a wait on the socket costs this thread hardly any CPU time.
BENCHMARK(BM_ClientSynthesis)->Arg(1 << 20)->Arg(12 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareCurlPost)->Arg(1 << 20)->Arg(12 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvel
