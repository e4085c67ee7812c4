#pragma once
// The voice panel's record: chosen and serving providers, the vault
// credential's state and this month's premium usage.
#include "core/result.h"
#include "voice/voice_records.h"
#include "voice/voice_runtime_state.h"

namespace orvel {

inline constexpr std::string_view kElevenLabsSttModel = "scribe_v2";
inline constexpr std::string_view kElevenLabsTtsModel = "eleven_flash_v2_5";

// Between the gates, under the settings lock.
Result<VoiceRuntimeStatus> read_voice_runtime_status(VoiceRuntimeState& state);

}  // namespace orvel
