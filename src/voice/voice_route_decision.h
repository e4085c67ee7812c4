#pragma once
// The one rule that turns a selected provider into the provider that serves,
// for each direction, and the sentence the voice panel shows about both.
#include <string>
#include <utility>

#include "voice/voice_provider.h"

namespace orvel {

enum class VoiceDirection { transcription, speech };

struct VoiceProviderAvailability {
    bool elevenlabs_usable = false;
    bool openai_transcription = false;
    bool openai_speech = false;
    bool system_local_speech = true;
    bool system_local_transcription = false;
};

struct VoiceRouteDecision {
    std::string notice;
    bool available = false;
    bool fell_back = false;
    VoiceProvider selected = VoiceProvider::eleven_labs;
    VoiceProvider effective = VoiceProvider::eleven_labs;

    bool operator==(const VoiceRouteDecision&) const = default;
};

// What this build can do, given whether the account's ElevenLabs key is usable.
VoiceProviderAvailability voice_provider_availability(bool elevenlabs_usable);

// "ElevenLabs", "OpenAI", "System local".
std::string_view voice_provider_label(VoiceProvider provider);

VoiceRouteDecision decide_voice_route(VoiceProvider selected, VoiceDirection direction,
                                      const VoiceProviderAvailability& availability);
// Transcription first, speech second.
std::pair<VoiceRouteDecision, VoiceRouteDecision> decide_voice_routes(VoiceProvider transcription,
                                                                      VoiceProvider speech,
                                                                      const VoiceProviderAvailability& availability);
std::string compose_voice_route_message(const std::pair<VoiceRouteDecision, VoiceRouteDecision>& routes);

}  // namespace orvel
