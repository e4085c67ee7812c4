#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/strict_elevenlabs_server.h"
#include "platform/process.h"
#include "voice/transcribe_voice_audio.h"
#include "voice/voice_command_test_support.h"
#include "voice/voice_settings_table.h"

namespace orvel {
namespace {

using testing::LoopbackResponse;

TEST(VoiceRecording, FormatThenSize) {
    struct Case {
        std::string_view mime;
        std::size_t length;
        std::string_view error;
    };
    const Case cases[] = {
        {"audio/wav", 128, ""},
        {"audio/wav", 12'582'912, ""},
        {"audio/wav", 127, "The recording is too short to transcribe."},
        {"audio/wav", 12'582'913, "The recording exceeded the 12 MB desktop voice limit."},
        {"audio/flac", 1, "This recording format is not supported."},
        {"AUDIO/WEBM; codecs=opus", 200, ""},
    };
    for (const auto& c : cases) {
        auto checked = check_recording(c.mime, c.length);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.mime << " " << c.length;
    }
}

TEST(VoiceRecording, InputForms) {
    auto object = VoiceAudioInput_deserialize_value(nlohmann::json::parse(R"({"mimeType":"audio/wav","audioBytes":[0,255]})"));
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(object->audio, std::string("\x00\xff", 2));
    EXPECT_FALSE(object->local_only);
    EXPECT_TRUE(VoiceAudioInput_deserialize_value(nlohmann::json::parse(R"(["audio/wav",[1],true])"))->local_only);
    EXPECT_TRUE(VoiceAudioInput_deserialize_value(nlohmann::json::parse(R"(["audio/wav",[1]])")).has_value());
    EXPECT_FALSE(VoiceAudioInput_deserialize_value(nlohmann::json::parse(R"(["audio/wav"])")).has_value());
    EXPECT_FALSE(VoiceAudioInput_deserialize_value(nlohmann::json::parse(R"(["audio/wav",[1],true,1])")).has_value());
    EXPECT_FALSE(VoiceAudioInput_deserialize_value(nlohmann::json::parse(R"({"mimeType":"audio/wav","audioBytes":[256]})")).has_value());
    EXPECT_FALSE(VoiceAudioInput_deserialize_value(nlohmann::json::parse(R"({"mimeType":"audio/wav","audioBytes":[-1]})")).has_value());
    EXPECT_EQ(voice_transcription_result_json({"hi", std::nullopt, "scribe_v2"}),
              R"({"text":"hi","languageCode":null,"model":"scribe_v2"})");
}

class TranscribeVoiceAudio : public testing::VoiceCommandTest {
protected:
    void SetUp() override {
        VoiceCommandTest::SetUp();
        platform::ignore_sigpipe_process_wide();
        state_->elevenlabs = make_elevenlabs_client({server_.base_url()});
        vault_->key = std::string("k");
    }
    Result<VoiceTranscriptionResult> hear(std::string mime, std::size_t length = 200, bool local_only = false) {
        return transcribe_voice_audio(*state_, {std::move(mime), std::string(length, 'a'), local_only});
    }
    testing::StrictElevenLabsServer server_{"k"};
};

TEST_F(TranscribeVoiceAudio, RecordingErrorsComeBeforeTheGate) {
    EXPECT_EQ(hear("audio/flac").error(), "This recording format is not supported.");
    EXPECT_EQ(hear("audio/wav", 127).error(), "The recording is too short to transcribe.");
    EXPECT_TRUE(hear("audio/wav").error().starts_with("account_authority_denied: "));
}

TEST_F(TranscribeVoiceAudio, RoutesLocalOnlyAndTheHostedService) {
    sign_in();
    EXPECT_EQ(hear("audio/wav").error(), "ElevenLabs is selected but no verified API key is available in Vault.");
    EXPECT_EQ(hear("audio/wav;rate=16000", 200, true).error(),
              "Install an active local voice model before using always-listening.");
    EXPECT_EQ(hear("audio/x-wav", 200, true).error(), "The local-only voice path accepts PCM WAV audio only.");
    EXPECT_EQ(hear("AUDIO/WAV", 200, true).error(), "The local-only voice path accepts PCM WAV audio only.");
    vault_->entry = testing::usable_elevenlabs_entry();
    auto heard = hear("AUDIO/WEBM; codecs=opus");
    ASSERT_TRUE(heard.has_value()) << heard.error();
    EXPECT_EQ(heard->text, "hello from the recording");
    EXPECT_EQ(heard->model, "scribe_v2");
    EXPECT_EQ(heard->language_code, "eng");
    const auto request = server_.http().requests().back();
    const auto parts = testing::parse_form_data(request.header("content-type").value_or(""), request.body).value();
    EXPECT_EQ(parts[0].content_type, "AUDIO/WEBM");
    EXPECT_EQ(parts[0].file_name, "orvel-voice.webm");
    EXPECT_EQ(count("agent_voice_usage_monthly"), 0);  // transcription is not metered
}

TEST_F(TranscribeVoiceAudio, SignOutWhileTheServiceWorksReleasesNothing) {
    sign_in();
    vault_->entry = testing::usable_elevenlabs_entry();
    server_.transcriber = [this](const std::string&) {
        workspace_.sign_out();
        return std::string("secret words");
    };
    EXPECT_EQ(hear("audio/wav").error(), "Voice authorization changed during the request. No result was released.");
}

}  // namespace
}  // namespace orvel
