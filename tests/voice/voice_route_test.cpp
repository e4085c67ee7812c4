/*
 * Checks the routing rules as tables, without a database or Vault. One function turns a selected
 * provider, a direction and the availability into a decision with a notice; another joins the
 * decisions for listening and speaking into the single message shown to the user. The status
 * command's messages come from the same texts, so a change of wording here shows up there as well.
 */
#include <gtest/gtest.h>

#include "voice/voice_route_decision.h"

namespace orvel {
namespace {

constexpr auto EL = VoiceProvider::eleven_labs;
constexpr auto OA = VoiceProvider::open_ai;
constexpr auto SL = VoiceProvider::system_local;
constexpr auto STT = VoiceDirection::transcription;
constexpr auto TTS = VoiceDirection::speech;

TEST(VoiceRoute, DecisionTable) {
    struct Case {
        VoiceProvider selected;
        VoiceDirection direction;
        // Whether ElevenLabs can be used. voice_provider_availability turns it into the
        // availability that the decision reads.
        bool usable;
        std::string_view notice;
        bool available;
        bool fell_back;
        VoiceProvider effective;
    };
    constexpr std::string_view fallback_el = "ElevenLabs is unavailable; using the system-local voice as a fallback.";
    constexpr std::string_view no_key = "ElevenLabs is selected but no verified API key is available in Vault.";
    // Three providers, two directions and both values of usable give all 12 combinations. Speech
    // can fall back to the system-local voice, and then stays available with fell_back set.
    // Transcription has no fallback: it keeps the selected provider as the effective one and
    // reports itself unavailable.
    const Case cases[] = {
        {EL, STT, true, "ElevenLabs is active.", true, false, EL},
        {EL, STT, false, no_key, false, false, EL},
        {EL, TTS, true, "ElevenLabs is active.", true, false, EL},
        {EL, TTS, false, fallback_el, true, true, SL},
        {OA, STT, true, "OpenAI transcription is not available on desktop yet.", false, false, OA},
        {OA, STT, false, "OpenAI transcription is not available on desktop yet.", false, false, OA},
        {OA, TTS, true, "OpenAI is unavailable; using the system-local voice as a fallback.", true, true, SL},
        {OA, TTS, false, "OpenAI is unavailable; using the system-local voice as a fallback.", true, true, SL},
        {SL, STT, true, "System-local transcription is not available on this device.", false, false, SL},
        {SL, STT, false, "System-local transcription is not available on this device.", false, false, SL},
        {SL, TTS, true, "System local is active.", true, false, SL},
        {SL, TTS, false, "System local is active.", true, false, SL},
    };
    for (const auto& c : cases) {
        const auto decision = decide_voice_route(c.selected, c.direction, voice_provider_availability(c.usable));
        // Names the failing row in the output, since the comparison below covers the whole
        // decision at once.
        SCOPED_TRACE(std::string(voice_provider_json_text(c.selected)) + (c.direction == TTS ? " speech" : " stt") +
                     (c.usable ? " usable" : ""));
        EXPECT_EQ(decision, (VoiceRouteDecision{std::string(c.notice), c.available, c.fell_back, c.selected,
                                                c.effective}));
    }
}

TEST(VoiceRoute, MessageTable) {
    struct Case {
        VoiceProvider stt, tts;
        bool usable;
        std::string_view message;
    };
    // Two available routes without a fallback are ready. A fallback in speech names both effective
    // providers, as with OpenAI speaking through System local. If listening is unavailable its
    // notice wins: in the last row speech falls back too, but the message does not mention it.
    const Case cases[] = {
        {EL, EL, true, "Voice providers are ready."},
        {EL, SL, true, "Voice providers are ready."},
        {EL, OA, true, "Listening via ElevenLabs; speaking via System local."},
        {EL, SL, false, "ElevenLabs is selected but no verified API key is available in Vault."},
        {OA, SL, false, "OpenAI transcription is not available on desktop yet."},
        {SL, EL, false, "System-local transcription is not available on this device."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compose_voice_route_message(decide_voice_routes(c.stt, c.tts, voice_provider_availability(c.usable))),
                  c.message)
            << c.message;
    // Neither direction available: both notices, one blank between.
    VoiceProviderAvailability none = voice_provider_availability(false);
    // Turning this off by hand takes away the system-local voice, the last resort for speech,
    // which the availability function leaves on.
    none.system_local_speech = false;
    EXPECT_EQ(compose_voice_route_message(decide_voice_routes(EL, SL, none)),
              "ElevenLabs is selected but no verified API key is available in Vault. "
              "System-local speech is not available on this device.");
}

}  // namespace
}  // namespace orvel
