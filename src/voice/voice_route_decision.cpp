/*
 * Works out which provider serves a selected one and words the outcome for the user. A selection
 * serves itself when it is available in the wanted direction, otherwise system-local steps in if
 * it can, otherwise nobody serves. decide_voice_routes applies this to both directions, and
 * compose_voice_route_message reduces the pair to one sentence. The functions depend on their
 * arguments alone, so callers must gather the availability first.
 */
#include "voice/voice_route_decision.h"

#include <fmt/format.h>

namespace orvel {

VoiceProviderAvailability voice_provider_availability(bool elevenlabs_usable) {
    VoiceProviderAvailability availability;
    // The other flags keep the defaults of the struct, where system-local speech is the one that
    // is true.
    availability.elevenlabs_usable = elevenlabs_usable;
    return availability;
}

std::string_view voice_provider_label(VoiceProvider provider) {
    switch (provider) {
        case VoiceProvider::eleven_labs: return "ElevenLabs";
        case VoiceProvider::open_ai: return "OpenAI";
        case VoiceProvider::system_local: return "System local";
    }
    // Reached only when the value is none of the enumerators.
    return "ElevenLabs";
}

VoiceRouteDecision decide_voice_route(VoiceProvider selected, VoiceDirection direction,
                                      const VoiceProviderAvailability& availability) {
    const bool speech = direction == VoiceDirection::speech;
    const std::string_view kind = speech ? "speech" : "transcription";
    // These two flags depend on the direction, so one selection can end differently in each. With
    // ElevenLabs unusable and the other flags at their defaults, speech falls back to system-local
    // while transcription is unavailable.
    const bool openai = speech ? availability.openai_speech : availability.openai_transcription;
    const bool system_local = speech ? availability.system_local_speech : availability.system_local_transcription;
    const auto label = voice_provider_label(selected);
    const auto active = [&](VoiceProvider effective) {
        return VoiceRouteDecision{fmt::format("{} is active.", label), true, false, selected, effective};
    };
    const auto fallback = [&] {
        return VoiceRouteDecision{fmt::format("{} is unavailable; using the system-local voice as a fallback.", label),
                                  true, true, selected, VoiceProvider::system_local};
    };
    // The effective provider stays the selected one here, so it names a provider that cannot
    // serve. Check available before acting on effective.
    const auto unavailable = [&](std::string notice) {
        return VoiceRouteDecision{std::move(notice), false, false, selected, selected};
    };
    switch (selected) {
        case VoiceProvider::eleven_labs:
            // ElevenLabs has a single flag for both directions, because both depend on the same
            // key.
            if (availability.elevenlabs_usable) return active(VoiceProvider::eleven_labs);
            if (system_local) return fallback();
            return unavailable("ElevenLabs is selected but no verified API key is available in Vault.");
        case VoiceProvider::open_ai:
            if (openai) return active(VoiceProvider::open_ai);
            if (system_local) return fallback();
            return unavailable(fmt::format("OpenAI {} is not available on desktop yet.", kind));
        case VoiceProvider::system_local:
            // System-local is itself the fallback, so nothing is left to try after it.
            if (system_local) return active(VoiceProvider::system_local);
            return unavailable(fmt::format("System-local {} is not available on this device.", kind));
    }
    return unavailable("");
}

std::pair<VoiceRouteDecision, VoiceRouteDecision> decide_voice_routes(VoiceProvider transcription,
                                                                      VoiceProvider speech,
                                                                      const VoiceProviderAvailability& availability) {
    // The positions in the pair carry the meaning: compose_voice_route_message unpacks the first
    // as listening and the second as speaking.
    return {decide_voice_route(transcription, VoiceDirection::transcription, availability),
            decide_voice_route(speech, VoiceDirection::speech, availability)};
}

std::string compose_voice_route_message(const std::pair<VoiceRouteDecision, VoiceRouteDecision>& routes) {
    const auto& [listening, speaking] = routes;
    if (listening.available && speaking.available) {
        // One fallback is enough to have both providers named: ElevenLabs listening directly with
        // speech fallen back gives "Listening via ElevenLabs; speaking via System local."
        if (!listening.fell_back && !speaking.fell_back) return "Voice providers are ready.";
        return fmt::format("Listening via {}; speaking via {}.", voice_provider_label(listening.effective),
                           voice_provider_label(speaking.effective));
    }
    // When one direction works, only the notice of the failing one is returned, so a fallback in
    // the working direction goes unmentioned.
    if (listening.available) return speaking.notice;
    if (speaking.available) return listening.notice;
    return listening.notice + " " + speaking.notice;
}

}  // namespace orvel
