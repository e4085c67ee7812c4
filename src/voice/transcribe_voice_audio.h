#pragma once
// The transcription command: a recording checked first, then the hosted
// service between the voice gates. There is no local engine in this build.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "voice/voice_runtime_state.h"

namespace orvel {

struct VoiceAudioInput {
    std::string mime_type;
    std::string audio;  // the recording's bytes
    bool local_only = false;
};

struct VoiceTranscriptionResult {
    std::string text;
    std::optional<std::string> language_code;
    std::string model;
};

inline constexpr std::size_t kMinRecordingBytes = 128;

// An object, or an array of two or three values in field order; every byte an integer 0 to 255.
Result<VoiceAudioInput> VoiceAudioInput_deserialize_value(const nlohmann::json& value);
std::string voice_transcription_result_json(const VoiceTranscriptionResult& result);

// The format first, then the size.
Status check_recording(std::string_view mime_type, std::size_t length);

Result<VoiceTranscriptionResult> transcribe_voice_audio(const VoiceRuntimeState& state, const VoiceAudioInput& input);

}  // namespace orvel
