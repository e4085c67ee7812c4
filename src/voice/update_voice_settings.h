#pragma once
// The update_voice_settings command: the signed-in account's listening and
// speaking providers and its premium voice name, for the built-in agent.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "voice/voice_records.h"
#include "voice/voice_runtime_state.h"

namespace orvel {

struct UpdateVoiceSettingsInput {
    std::string voice_id;  // required, never used
    std::optional<VoiceProvider> stt_provider;
    std::optional<VoiceProvider> tts_provider;
    std::optional<std::string> tts_voice_name;
};

// An object, or an array of one to four values in field order.
Result<UpdateVoiceSettingsInput> UpdateVoiceSettingsInput_deserialize_value(const nlohmann::json& value);

// Trimmed; empty, over 120 characters or holding a control character is refused.
Result<std::string> validate_voice_name(std::string_view name);

Result<VoiceRuntimeStatus> update_voice_settings(VoiceRuntimeState& state, const UpdateVoiceSettingsInput& input);

}  // namespace orvel
