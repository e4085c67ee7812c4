/*
 * Checks the texts that voice values turn into and are read from: provider names, the JSON records
 * sent to the front end, and recording media types. Providers have two readers with opposite
 * manners: the one for stored database text accepts aliases and never fails, while the one for
 * JSON input takes three exact spellings and refuses the rest. The record tests compare whole JSON
 * strings, so a renamed key, a changed order or a different default shows up as a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json_text_reader.h"
#include "voice/recording_format.h"
#include "voice/update_voice_settings.h"
#include "voice/voice_provider.h"
#include "voice/voice_records.h"

namespace orvel {
namespace {

TEST(VoiceRecords, StoredProviderTextsReadLeniently) {
    struct Case {
        std::string_view stored;
        VoiceProvider expected;
    };
    // Case and outer blanks are ignored, including Unicode ones such as U+00A0 and U+2003. Text
    // that matches no alias becomes ElevenLabs instead of an error, so \"gpt\" alone and \"system
    // local\" with an inner blank both end there, although \"open/gpt\" and \"system_local\" are
    // known.
    constexpr Case cases[] = {
        {" System_Local ", VoiceProvider::system_local}, {"LOCAL", VoiceProvider::system_local},
        {"system", VoiceProvider::system_local},         {"SystemLocal", VoiceProvider::system_local},
        {"\u00a0system_local\u2003", VoiceProvider::system_local},
        {"OpenAI", VoiceProvider::open_ai},              {"open_ai", VoiceProvider::open_ai},
        {"open/gpt", VoiceProvider::open_ai},            {"OpenAI ", VoiceProvider::open_ai},
        {"ElevenLabs", VoiceProvider::eleven_labs},      {"eleven labs", VoiceProvider::eleven_labs},
        {"gpt", VoiceProvider::eleven_labs},             {"", VoiceProvider::eleven_labs},
        {"system local", VoiceProvider::eleven_labs},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stored_voice_provider(c.stored), c.expected) << c.stored;
}

TEST(VoiceRecords, DatabaseTextsRoundTripThroughTheStoredReader) {
    // The lenient reader hides a bad spelling: if the writer gave system_local a text the reader
    // did not know, a saved choice would come back as ElevenLabs without any error.
    for (auto provider : {VoiceProvider::eleven_labs, VoiceProvider::open_ai, VoiceProvider::system_local})
        EXPECT_EQ(parse_stored_voice_provider(voice_provider_database_text(provider)), provider);
}

// Through the settings command's input, as the front end sends a provider.
Result<VoiceProvider> provider_from(std::string_view json) {
    // A braced list whose items are all pairs starting with a string becomes a JSON object.
    // voiceId is present because the input requires it, which leaves the provider as the one value
    // that can fail. TRY hands that error straight to the caller.
    auto input = TRY(UpdateVoiceSettingsInput_deserialize_value(
        nlohmann::json{{"voiceId", "voice"}, {"sttProvider", nlohmann::json::parse(json)}}));
    // A JSON null is valid input and leaves the provider unset, so it needs an error of its own
    // here.
    if (!input.stt_provider) return fail("no provider");
    return *input.stt_provider;
}

TEST(VoiceRecords, JsonProviderAcceptsOnlyTheThreeTexts) {
    EXPECT_EQ(provider_from("\"elevenLabs\"").value(), VoiceProvider::eleven_labs);
    EXPECT_EQ(provider_from("\"openAi\"").value(), VoiceProvider::open_ai);
    EXPECT_EQ(provider_from("\"systemLocal\"").value(), VoiceProvider::system_local);
    // The stored reader would accept these first three texts, but JSON input must match in case
    // and form. The empty text, which the stored reader turns into ElevenLabs, is refused too.
    for (std::string_view refused : {"\"systemlocal\"", "\"system_local\"", "\"ElevenLabs\"", "\"\""}) {
        auto read = provider_from(refused);
        ASSERT_FALSE(read.has_value()) << refused;
        EXPECT_NE(read.error().find("unknown variant"), std::string::npos) << read.error();
        EXPECT_NE(read.error().find("expected one of `elevenLabs`, `openAi`, `systemLocal`"), std::string::npos)
            << read.error();
    }
    EXPECT_FALSE(provider_from("3").has_value());
}

TEST(VoiceRecords, RuntimeStatusWritesEveryKeyInOrder) {
    // Fields not set below keep their defaults, so the expected text also pins those: accountBound
    // true, credentialSource none, listening through ElevenLabs and speaking through system-local.
    VoiceRuntimeStatus status;
    status.credential_status = "missing";
    status.health_message = "h";
    status.stt_model = "scribe_v2";
    status.tts_model = "eleven_flash_v2_5";
    status.updated_at = "2025-03-01T00:00:00Z";
    status.route_message = "r";
    status.quota_status = "unknown";
    status.usage = {"2025-03", 5, 1};
    // Comparing the whole text fixes the key order and shows that unset optionals are written as
    // null, not left out. The recording limit of 12582912 bytes is 12 * 1024 * 1024.
    EXPECT_EQ(voice_runtime_status_json(status),
              "{\"accountBound\":true,\"agentId\":\"agent.quarn\",\"provider\":\"systemLocal\","
              "\"credentialConfigured\":false,\"credentialSource\":\"none\",\"credentialStatus\":\"missing\","
              "\"healthMessage\":\"h\",\"lastCheckedAt\":null,\"voiceId\":\"\",\"voiceName\":null,"
              "\"sttModel\":\"scribe_v2\",\"ttsModel\":\"eleven_flash_v2_5\",\"maxRecordingBytes\":12582912,"
              "\"rawSecretExposed\":false,\"updatedAt\":\"2025-03-01T00:00:00Z\",\"sttProvider\":\"elevenLabs\","
              "\"ttsProvider\":\"systemLocal\",\"sttRoute\":\"elevenLabs\",\"ttsRoute\":\"systemLocal\","
              "\"sttAvailable\":false,\"ttsAvailable\":false,\"routeMessage\":\"r\",\"quotaStatus\":\"unknown\","
              "\"usage\":{\"period\":\"2025-03\",\"premiumCharacters\":5,\"premiumRequests\":1},"
              "\"localSttSupported\":false,\"localSttAvailable\":false,\"activeLocalModel\":null}");
    // The same record again with an optional filled in: null gives way to a quoted string, and the
    // credential source is written in camel case.
    status.voice_name = "Rachel";
    status.credential_source = VoiceCredentialSource::vault_oauth;
    const auto text = voice_runtime_status_json(status);
    EXPECT_NE(text.find("\"voiceName\":\"Rachel\""), std::string::npos);
    EXPECT_NE(text.find("\"credentialSource\":\"vaultOauth\""), std::string::npos);
}

TEST(VoiceRecords, SynthesisResultWritesAudioAsNumbers) {
    VoiceSynthesisResult result;
    result.mime_type = "audio/wav";
    result.model = "m";
    result.voice_id = "v";
    result.usage = {"2025-03", 0, 0};
    // With no audio the array is still written, as [], so a reader can rely on the key.
    EXPECT_EQ(voice_synthesis_result_json(result),
              "{\"audioBytes\":[],\"mimeType\":\"audio/wav\",\"model\":\"m\",\"voiceId\":\"v\","
              "\"selectedProvider\":\"systemLocal\",\"effectiveProvider\":\"systemLocal\",\"fellBack\":false,"
              "\"notice\":\"\",\"usage\":{\"period\":\"2025-03\",\"premiumCharacters\":0,\"premiumRequests\":0}}");
    result.audio_bytes = {0, 7, 255};
    // The prefix is 24 characters long, up to and including the comma after the array. The byte
    // 255 must come out as 255, which a signed byte would turn into -1.
    EXPECT_EQ(voice_synthesis_result_json(result).substr(0, 24), "{\"audioBytes\":[0,7,255],");
}

TEST(VoiceRecords, ListsWriteArraysOfRecords) {
    // The second voice has quotes in its name to show that they are escaped, and a category where
    // the first has none and gets null.
    const ElevenLabsVoice voices[] = {{"v", "n", std::nullopt}, {"w", "Ann \"A\"", "premade"}};
    EXPECT_EQ(elevenlabs_voices_json(voices),
              "[{\"voiceId\":\"v\",\"name\":\"n\",\"category\":null},"
              "{\"voiceId\":\"w\",\"name\":\"Ann \\\"A\\\"\",\"category\":\"premade\"}]");
    // An empty list is a valid answer and still gives an array.
    EXPECT_EQ(elevenlabs_voices_json({}), "[]");
    const VoiceModelEntry models[] = {{"ggml-base.en", "Base", 147951465, "141 MB", false, false, false, "s"}};
    EXPECT_EQ(voice_model_entries_json(models),
              "[{\"id\":\"ggml-base.en\",\"label\":\"Base\",\"sizeBytes\":147951465,\"sizeLabel\":\"141 MB\","
              "\"installed\":false,\"active\":false,\"localSttSupported\":false,\"statusMessage\":\"s\"}]");
}

TEST(VoiceRecords, RecordingFormatFromTheBaseMediaType) {
    struct Case {
        std::string_view mime;
        std::string_view format;  // empty: refused
    };
    // Parameters after the semicolon, outer blanks and case do not matter. The rest must match as
    // a whole: \"audio/webmx\" is refused although it begins with a known type, and so is
    // \"audio/\" without a subtype. Several types can share one format, as audio/mp4 and
    // audio/x-m4a both give m4a.
    constexpr Case cases[] = {
        {"audio/wav", "wav"},  {"audio/x-wav", "wav"}, {"AUDIO/WEBM; codecs=opus", "webm"},
        {"audio/mp4", "m4a"},  {"audio/x-m4a", "m4a"}, {"audio/ogg", "ogg"},
        {"audio/mpeg", "mp3"}, {" audio/ogg ;codecs=opus", "ogg"},
        {"audio/flac", ""},    {"", ""},               {"audio/webmx", ""}, {"audio/", ""},
    };
    for (const auto& c : cases) {
        auto format = detect_recording_format(c.mime);
        if (c.format.empty()) {
            ASSERT_FALSE(format.has_value()) << c.mime;
            EXPECT_EQ(format.error(), "This recording format is not supported.");
        } else {
            // value_or turns a refusal into \"?\", so a failing case reports a mismatch and the
            // loop goes on to the next one.
            EXPECT_EQ(format.value_or("?"), c.format) << c.mime;
        }
    }
    // The base type loses its parameters and the blank before the semicolon but keeps its case, so
    // ignoring case is the format detection's job.
    EXPECT_EQ(voice_base_mime_type("AUDIO/WEBM ; codecs=opus"), "AUDIO/WEBM");
    EXPECT_EQ(voice_base_mime_type("audio/wav"), "audio/wav");
}

}  // namespace
}  // namespace orvel
