#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fixtures/strict_elevenlabs_server.h"
#include "fixtures/temp_folder.h"
#include "platform/process.h"
#include "voice/synthesize_voice_audio.h"
#include "voice/voice_command_test_support.h"
#include "voice/voice_settings_table.h"
#include "voice/voice_usage_metering.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackResponse;

class SynthesizeVoiceAudio : public testing::VoiceCommandTest {
protected:
    void SetUp() override {
        VoiceCommandTest::SetUp();
        platform::ignore_sigpipe_process_wide();
        state_->elevenlabs = make_elevenlabs_client({server_.base_url()});
        const auto engine = programs_.path() / "engine";
        std::ofstream(engine) << "#!/bin/sh\nprintf 'RIFFlocalWAVE' > \"$2\"\n";
        fs::permissions(engine, fs::perms::owner_all);
        local_.program = engine.string();
        vault_->key = std::string(" k\n");
    }
    void choose(VoiceProvider tts, std::optional<std::string> name) {
        auto settings = default_agent_voice_settings();
        settings.tts_provider = tts;
        settings.tts_voice_name = std::move(name);
        ASSERT_TRUE(save_agent_voice_settings(workspace_.db(), "account.12", "agent.quarn", settings).has_value());
    }
    Result<VoiceSynthesisResult> speak(std::string text, VoiceContentKind kind = VoiceContentKind::final_reply) {
        return synthesize_voice_audio(*state_, {std::move(text), kind}, local_);
    }
    VoiceMonthlyUsage usage() {
        return read_monthly_voice_usage(workspace_.db(), "account.12", "agent.quarn").value();
    }
    static std::string audio(const VoiceSynthesisResult& result) {
        return std::string(result.audio_bytes.begin(), result.audio_bytes.end());
    }

    testing::StrictElevenLabsServer server_{"k"};
    testing::TempFolder programs_{"orvel-voice-engine"};
    SystemLocalSpeechOptions local_;
};

TEST_F(SynthesizeVoiceAudio, NonSpeakableKindsAreRefusedBeforeTheGate) {
    EXPECT_EQ(speak("x", VoiceContentKind::thinking).error(),
              "Thinking content is permanently non-speakable and was not sent to TTS.");
    EXPECT_EQ(speak("x", VoiceContentKind::tool_output).error(),
              "Tool output content is permanently non-speakable and was not sent to TTS.");
    EXPECT_TRUE(speak("x", VoiceContentKind::allowance_notice).error().starts_with("account_authority_denied: "));
}

TEST_F(SynthesizeVoiceAudio, SystemLocalRouteAndTheFallbackOfAMissingKey) {
    sign_in();
    auto local = speak("Hello");
    ASSERT_TRUE(local.has_value()) << local.error();
    EXPECT_EQ(audio(*local), "RIFFlocalWAVE");
    EXPECT_EQ(local->notice, "System local is active.");
    EXPECT_FALSE(local->fell_back);
    EXPECT_EQ(local->selected_provider, VoiceProvider::system_local);
    choose(VoiceProvider::eleven_labs, "Rachel");
    auto fallback = speak("Hello");
    ASSERT_TRUE(fallback.has_value()) << fallback.error();
    EXPECT_TRUE(fallback->fell_back);
    EXPECT_EQ(fallback->selected_provider, VoiceProvider::eleven_labs);
    EXPECT_EQ(fallback->effective_provider, VoiceProvider::system_local);
    EXPECT_EQ(fallback->notice, "ElevenLabs is unavailable; using the system-local voice as a fallback.");
    EXPECT_EQ(usage().premium_requests, 0);
    EXPECT_EQ(server_.http().request_count(), 0u);
}

TEST_F(SynthesizeVoiceAudio, HostedSpeechIsCountedAfterThePostCheck) {
    sign_in();
    vault_->entry = testing::usable_elevenlabs_entry();
    choose(VoiceProvider::eleven_labs, "rACHEL");
    auto spoken = speak("**Ten chars**");
    ASSERT_TRUE(spoken.has_value()) << spoken.error();
    EXPECT_EQ(audio(*spoken), server_.speech_audio);
    EXPECT_EQ(spoken->voice_id, "v-rachel");
    EXPECT_EQ(spoken->notice, "Premium voice played through ElevenLabs using the selected Vault key.");
    EXPECT_EQ(spoken->usage.premium_characters, 10);  // "Ten chars."
    EXPECT_EQ(spoken->usage.premium_requests, 1);
    const auto sent = nlohmann::json::parse(server_.http().requests().back().body);
    EXPECT_EQ(sent["text"], "Ten chars.");
    EXPECT_EQ(server_.http().requests().back().header("xi-api-key"), "k");
    const auto json = nlohmann::json::parse(voice_synthesis_result_json(*spoken));
    EXPECT_EQ(json["audioBytes"].size(), server_.speech_audio.size());
    EXPECT_EQ(json["usage"]["premiumCharacters"], 10);
}

TEST_F(SynthesizeVoiceAudio, HostedFailuresFallBackWithTheReason) {
    sign_in();
    vault_->entry = testing::usable_elevenlabs_entry();
    choose(VoiceProvider::eleven_labs, "Nobody");
    auto roster = speak("Hello");
    ASSERT_TRUE(roster.has_value()) << roster.error();
    EXPECT_EQ(roster->notice, "Premium voice \u2018Nobody\u2019 is not in the current roster. The saved selection was "
                              "preserved. Continuing with the local system voice.");
    EXPECT_TRUE(roster->fell_back);
    choose(VoiceProvider::eleven_labs, "Rachel");
    server_.speech_override = LoopbackResponse::json(429, "{}");
    auto limited = speak("Hello");
    ASSERT_TRUE(limited.has_value()) << limited.error();
    EXPECT_EQ(limited->notice, "ElevenLabs speech generation is rate-limited or out of quota. Retry after checking "
                               "provider usage. Continuing with the local system voice.");
    local_.program = (programs_.path() / "missing").string();
    EXPECT_EQ(speak("Hello").error(), "ElevenLabs speech generation is rate-limited or out of quota. Retry after "
                                      "checking provider usage. Local fallback also failed: System-local speech engine "
                                      "could not be started (espeak-ng unavailable).");
    EXPECT_EQ(usage().premium_requests, 0);
    // No saved name and a key that cannot load are errors, not fallbacks.
    choose(VoiceProvider::eleven_labs, std::nullopt);
    EXPECT_EQ(speak("Hello").error(), "Choose a premium voice by name in Voice control before using hosted speech.");
    choose(VoiceProvider::eleven_labs, "Rachel");
    vault_->key = fail(std::string("The selected ElevenLabs key could not be loaded from Vault. Reconnect it in Vault."));
    EXPECT_EQ(speak("Hello").error(), "The selected ElevenLabs key could not be loaded from Vault. Reconnect it in Vault.");
}

TEST_F(SynthesizeVoiceAudio, SecretsAndSignOutReleaseNothing) {
    sign_in();
    vault_->entry = testing::usable_elevenlabs_entry();
    choose(VoiceProvider::eleven_labs, "Rachel");
    EXPECT_EQ(speak("my key is sk-proj-abcdefghijklmnopqrstuvwxyz012345").error(),
              "Read-aloud was blocked because the reply may contain sensitive content.");
    EXPECT_EQ(server_.http().request_count(), 0u);
    server_.http().on("POST", "/v1/text-to-speech/v-rachel", [this](const testing::RecordedRequest&) {
        workspace_.sign_out();
        return LoopbackResponse::text(200, "mp3");
    });
    EXPECT_EQ(speak("Hello").error(), "Voice authorization changed during the request. No result was released.");
    EXPECT_EQ(count("agent_voice_usage_monthly"), 0);
}

}  // namespace
}  // namespace orvel
