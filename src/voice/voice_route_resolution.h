#pragma once
// The routes a speech or transcription request takes, from the built-in
// agent's settings and the account's ElevenLabs key.
#include <string_view>
#include <utility>

#include "core/result.h"
#include "voice/voice_route_decision.h"
#include "voice/voice_runtime_state.h"

namespace orvel {

// Transcription first, speech second. A failed vault lookup counts as no key.
Result<std::pair<VoiceRouteDecision, VoiceRouteDecision>> resolve_voice_routes(const VoiceRuntimeState& state,
                                                                               std::string_view owner_account_ref);

}  // namespace orvel
