#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "fixtures/strict_elevenlabs_server.h"
#include "fixtures/wait_until.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "voice/elevenlabs_client.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackResponse;
using testing::StrictElevenLabsServer;

class ElevenLabsClientTest : public ::testing::Test {
protected:
    void SetUp() override { platform::ignore_sigpipe_process_wide(); }
    std::shared_ptr<ElevenLabsClient> client(std::chrono::milliseconds timeout = testing::kPatience) {
        return make_elevenlabs_client({server_.base_url(), timeout, timeout});
    }
    StrictElevenLabsServer server_{"k"};
};

TEST_F(ElevenLabsClientTest, SpeechRequestIsExactAndAnswersTheAudio) {
    auto speech = client()->synthesize("k", "v-rachel", "Hi “there”");
    ASSERT_TRUE(speech.has_value()) << speech.error();
    EXPECT_EQ(std::string(speech->audio.begin(), speech->audio.end()), server_.speech_audio);
    EXPECT_EQ(speech->mime_type, "audio/mpeg");
    EXPECT_EQ(speech->model, "eleven_flash_v2_5");
    EXPECT_EQ(speech->voice_id, "v-rachel");
    const auto request = server_.http().requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/text-to-speech/v-rachel");
    EXPECT_EQ(request.query, "output_format=mp3_44100_128");
    EXPECT_EQ(request.header("xi-api-key"), "k");
    EXPECT_EQ(request.header("user-agent"), "ORVEL-OS/0.1 desktop-voice");
    EXPECT_EQ(request.body, "{\"apply_text_normalization\":\"auto\",\"model_id\":\"eleven_flash_v2_5\","
                            "\"text\":\"Hi “there”\"}");
}

TEST_F(ElevenLabsClientTest, VoiceIdIsOnePathSegment) {
    EXPECT_EQ(percent_encode_path_segment("a/../b?x"), "a%2F..%2Fb%3Fx");
    EXPECT_EQ(percent_encode_path_segment("21m00Tcm4TlvDq8ikWAM"), "21m00Tcm4TlvDq8ikWAM");
    EXPECT_EQ(percent_encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(percent_encode_path_segment("a b#é"), "a%20b%23%C3%A9");
    server_.roster.push_back({"a/../b?x", "Odd", std::nullopt});
    auto speech = client()->synthesize("k", "a/../b?x", "x");
    ASSERT_TRUE(speech.has_value()) << speech.error();
    EXPECT_EQ(server_.http().requests().at(0).path, "/v1/text-to-speech/a%2F..%2Fb%3Fx");
}

TEST_F(ElevenLabsClientTest, StatusesBecomeSentencesWithoutTheBody) {
    EXPECT_EQ(client()->synthesize("wrong", "v-rachel", "x").error(),
              "ElevenLabs speech generation was rejected. Check this account's API key and permissions.");
    EXPECT_EQ(client()->transcribe("wrong", "audio/wav", "RIFF").error(),
              "ElevenLabs transcription was rejected. Check this account's API key and permissions.");
    EXPECT_EQ(client()->list_voices("wrong").error(),
              "ElevenLabs voice discovery was rejected. Check this account's API key and permissions.");
    server_.speech_override = LoopbackResponse::json(429, R"({"detail":"quota_exceeded secret-detail"})");
    EXPECT_EQ(client()->synthesize("k", "v-rachel", "x").error(),
              "ElevenLabs speech generation is rate-limited or out of quota. Retry after checking provider usage.");
    server_.http().enqueue("GET", "/v2/voices", LoopbackResponse::text(502, "upstream secret-detail"));
    EXPECT_EQ(client()->list_voices("k").error(), "ElevenLabs voice discovery failed with HTTP 502.");
    EXPECT_EQ(client()->synthesize("k", "unknown-voice", "x").error(),
              "ElevenLabs speech generation failed with HTTP 404.");
}

TEST_F(ElevenLabsClientTest, TheStandInRefusesWhatTheServiceRefuses) {
    auto post = [&](std::string path, std::string content_type, std::string body) {
        return platform::send({.method = "POST",
                               .url = server_.base_url() + path,
                               .headers = {{"xi-api-key", "k"}, {"Content-Type", std::move(content_type)}},
                               .body = std::move(body)})
            .value()
            .status;
    };
    EXPECT_EQ(post("/v1/text-to-speech/v-rachel", "application/json", R"({"model_id":"eleven_flash_v2_5"})"), 422);
    EXPECT_EQ(post("/v1/text-to-speech/v-rachel", "application/json", R"({"text":5})"), 422);
    const std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--b--\r\n";
    EXPECT_EQ(post("/v1/speech-to-text", "multipart/form-data; boundary=b", form), 422);
    const std::string model_only = "--b\r\nContent-Disposition: form-data; name=\"model_id\"\r\n\r\nscribe_v2\r\n--b--\r\n";
    EXPECT_EQ(post("/v1/speech-to-text", "multipart/form-data; boundary=b", model_only), 422);
    EXPECT_EQ(platform::send({.url = server_.base_url() + "/v2/voices?page_size=0", .headers = {{"xi-api-key", "k"}}})
                  .value()
                  .status,
              422);
    EXPECT_EQ(platform::send({.url = server_.base_url() + "/v2/voices"}).value().status, 401);
}

TEST_F(ElevenLabsClientTest, TransportFailuresAreTheirOwnSentences) {
    server_.speech_override = LoopbackResponse{.status = 200, .body = "late", .delay = 3s};
    EXPECT_EQ(client(300ms)->synthesize("k", "v-rachel", "x").error(),
              "ElevenLabs speech generation timed out. The reply can be retried.");
    const std::string closed = [] {
        testing::LoopbackHttpServer gone;
        const std::string url = gone.base_url();
        gone.stop();
        return url;
    }();
    auto unreachable = make_elevenlabs_client({closed, 2s, 2s});
    EXPECT_EQ(unreachable->synthesize("k", "v", "x").error(), "Unable to reach ElevenLabs for speech generation.");
    EXPECT_EQ(unreachable->transcribe("k", "audio/wav", "x").error(), "Unable to reach ElevenLabs for transcription.");
    EXPECT_EQ(unreachable->list_voices("k").error(), "Unable to reach ElevenLabs to list voices.");
    // The key goes along: plain http only to this computer.
    auto remote = make_elevenlabs_client({"http://example.invalid", 2s, 2s});
    EXPECT_EQ(remote->list_voices("k").error(), "Unable to initialize the ElevenLabs voice client.");
}

TEST_F(ElevenLabsClientTest, SpeechAudioBounds) {
    server_.speech_override = LoopbackResponse::text(200, "");
    EXPECT_EQ(client()->synthesize("k", "v-rachel", "x").error(), "ElevenLabs returned invalid or oversized speech audio.");
    server_.speech_override = LoopbackResponse::text(200, std::string(kMaxVoiceAudioBytes, 'a'));
    EXPECT_EQ(client()->synthesize("k", "v-rachel", "x").value().audio.size(), kMaxVoiceAudioBytes);
    server_.speech_override = LoopbackResponse::text(200, std::string(kMaxVoiceAudioBytes + 1, 'a'));
    EXPECT_EQ(client()->synthesize("k", "v-rachel", "x").error(),
              "ElevenLabs speech output exceeded the desktop playback limit.");
    // No declared length: the read stops at the limit.
    LoopbackResponse chunked;
    chunked.chunks = {std::string(kMaxVoiceAudioBytes, 'a'), "b"};
    server_.speech_override = chunked;
    EXPECT_EQ(client()->synthesize("k", "v-rachel", "x").error(), "ElevenLabs returned invalid or oversized speech audio.");
}

TEST_F(ElevenLabsClientTest, TranscriptionFormAndAnswers) {
    std::string uploaded;
    server_.transcriber = [&](const std::string& file) {
        uploaded = file;
        return std::string("  hello there  ");
    };
    auto transcript = client()->transcribe("k", "audio/webm;codecs=opus", std::string("\x1a\x45\xdf\xa3", 4));
    ASSERT_TRUE(transcript.has_value()) << transcript.error();
    EXPECT_EQ(transcript->text, "hello there");
    EXPECT_EQ(transcript->model, "scribe_v2");
    EXPECT_EQ(transcript->language_code, "eng");
    EXPECT_EQ(uploaded, std::string("\x1a\x45\xdf\xa3", 4));
    const auto request = server_.http().requests().back();
    const auto parts =
        testing::parse_form_data(request.header("content-type").value_or(""), request.body).value();
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].file_name, "orvel-voice.webm");
    EXPECT_EQ(parts[0].content_type, "audio/webm");
    EXPECT_EQ(parts[1].name + "=" + parts[1].data, "model_id=scribe_v2");
    EXPECT_EQ(parts[2].name + "=" + parts[2].data, "tag_audio_events=false");
    EXPECT_EQ(parts[3].name + "=" + parts[3].data, "no_verbatim=true");

    EXPECT_EQ(client()->transcribe("k", "audio/flac", "x").error(), "This recording format is not supported.");
    server_.transcriber = [](const std::string&) { return std::string("  \n"); };
    EXPECT_EQ(client()->transcribe("k", "audio/wav", "x").error(), "ElevenLabs returned an empty transcript.");
    std::string limit;
    for (int i = 0; i < 20'000; ++i) limit += "é";
    server_.transcriber = [&](const std::string&) { return limit; };
    EXPECT_EQ(client()->transcribe("k", "audio/wav", "x").value().text.size(), limit.size());
    server_.transcriber = [&](const std::string&) { return limit + "é"; };
    EXPECT_EQ(client()->transcribe("k", "audio/wav", "x").error(),
              "The transcript exceeded the supported voice-turn size.");
}

TEST_F(ElevenLabsClientTest, TranscriptAnswersTheServiceShapesOddly) {
    auto scripted = [&](LoopbackResponse response) {
        server_.http().enqueue("POST", "/v1/speech-to-text", std::move(response));
        return client()->transcribe("k", "audio/wav", "x");
    };
    EXPECT_EQ(scripted(LoopbackResponse::json(200, R"({"text":"hi","language_code":5})")).value().language_code,
              std::nullopt);
    EXPECT_EQ(scripted(LoopbackResponse::text(200, "not json")).error(),
              "ElevenLabs returned an unreadable transcript.");
    EXPECT_EQ(scripted(LoopbackResponse::json(200, "{\"text\":\"" + std::string(kMaxTranscriptAnswerBytes, 'a') +
                                                       "\"}"))
                  .error(),
              "ElevenLabs returned an unreadable transcript.");
    EXPECT_EQ(scripted(LoopbackResponse::json(403, "{}")).error(),
              "ElevenLabs transcription was rejected. Check this account's API key and permissions.");
}

// The service's answers are outside text: a member nested past the JSON
// reader's 128 levels makes the answer unreadable, one level less still reads.
TEST_F(ElevenLabsClientTest, AnswersNestedPastTheReadersDepthAreUnreadable) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Reader {
        const char* name;
        const char* path;
        const char* method;
        std::string body_start;  // the answer up to its nested member
        std::string read;
        std::string refused;
        std::function<std::string()> call;
    };
    const Reader readers[] = {
        {"transcript", "/v1/speech-to-text", "POST", R"({"text":"hi","n":)", "hi",
         "ElevenLabs returned an unreadable transcript.",
         [&] {
             auto transcript = client()->transcribe("k", "audio/wav", "x");
             return transcript ? transcript->text : transcript.error();
         }},
        {"voice list", "/v2/voices", "GET", R"({"voices":[{"voice_id":"v1","name":"One"}],"has_more":false,"n":)",
         "One", "ElevenLabs returned an unreadable voice list.",
         [&] {
             auto voices = client()->list_voices("k");
             if (!voices) return voices.error();
             return voices->empty() ? std::string("none") : voices->front().name;
         }},
    };
    for (const auto& reader : readers) {
        for (const auto& [levels, outcome] : {std::pair{127, reader.read}, std::pair{128, reader.refused},
                                              std::pair{100000, reader.refused}}) {
            server_.http().enqueue(reader.method, reader.path,
                                   LoopbackResponse::json(200, reader.body_start + nested(levels) + "}"));
            EXPECT_EQ(reader.call(), outcome) << reader.name << " " << levels;
        }
    }
}

TEST_F(ElevenLabsClientTest, VoiceListPagesSortsAndDeduplicates) {
    server_.roster.clear();
    for (int i = 0; i < 150; ++i) server_.roster.push_back({"id-" + std::to_string(1000 + i), "Voice", std::nullopt});
    server_.roster.push_back({"b1", "bob", "cloned"});
    server_.roster.push_back({"a2", "Alice", "  "});
    server_.roster.push_back({"a1", "alice", std::nullopt});
    server_.roster.push_back({"c1", "Carl", std::nullopt});
    server_.roster.push_back({"b1", "bob", "cloned"});
    server_.roster.push_back({"  ", "blank id", std::nullopt});
    auto voices = client()->list_voices("k");
    ASSERT_TRUE(voices.has_value()) << voices.error();
    ASSERT_EQ(voices->size(), 154u);
    EXPECT_EQ((*voices)[0], (ElevenLabsVoice{"a1", "alice", std::nullopt}));
    EXPECT_EQ((*voices)[1], (ElevenLabsVoice{"a2", "Alice", std::nullopt}));
    EXPECT_EQ((*voices)[2], (ElevenLabsVoice{"b1", "bob", "cloned"}));
    EXPECT_EQ((*voices)[3], (ElevenLabsVoice{"c1", "Carl", std::nullopt}));
    const auto requests = server_.http().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, "page_size=100&include_total_count=false&sort=name&sort_direction=asc");
    EXPECT_EQ(requests[1].query,
              "page_size=100&include_total_count=false&sort=name&sort_direction=asc&next_page_token=100");
}

TEST_F(ElevenLabsClientTest, VoiceListStopsAtTwentyPagesAndOnOddBookkeeping) {
    server_.endless_pages = true;
    ASSERT_TRUE(client()->list_voices("k").has_value());
    EXPECT_EQ(server_.http().request_count(), 20u);
    server_.http().clear_requests();
    auto page = [&](std::string body) {
        server_.http().enqueue("GET", "/v2/voices", LoopbackResponse::json(200, std::move(body)));
    };
    page(R"({"voices":[{"voice_id":"x","name":"Same"}],"has_more":"true","next_page_token":"t"})");
    EXPECT_EQ(client()->list_voices("k").value().size(), 1u);
    page(R"({"voices":[],"has_more":true})");
    EXPECT_TRUE(client()->list_voices("k").has_value());
    EXPECT_EQ(server_.http().request_count(), 2u);
    // A later page failing discards the earlier ones.
    page(R"({"voices":[{"voice_id":"x","name":"Same"}],"has_more":true,"next_page_token":""})");
    page(R"({"voices":{}})");
    EXPECT_EQ(client()->list_voices("k").error(), "ElevenLabs returned an unreadable voice list.");
    EXPECT_EQ(server_.http().requests().back().query,
              "page_size=100&include_total_count=false&sort=name&sort_direction=asc&next_page_token=");
}

}  // namespace
}  // namespace orvel
