#pragma once
// The read-aloud command: a speakable text through the release gate to the
// hosted voice or the system-local one, between the voice gates.
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "voice/system_local_speech.h"
#include "voice/voice_records.h"
#include "voice/voice_runtime_state.h"

namespace orvel {

struct VoiceSynthesisInput {
    std::string text;
    VoiceContentKind content_kind = VoiceContentKind::final_reply;
};

// An object with both keys, or an array of both values.
Result<VoiceSynthesisInput> VoiceSynthesisInput_deserialize_value(const nlohmann::json& value);

Result<VoiceSynthesisResult> synthesize_voice_audio(const VoiceRuntimeState& state, const VoiceSynthesisInput& input,
                                                    const SystemLocalSpeechOptions& local = {});

}  // namespace orvel
