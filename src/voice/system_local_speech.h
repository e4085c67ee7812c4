#pragma once
// The system-local voice: espeak-ng turns the prepared text into WAV audio on
// this computer, through two files in a private temporary folder.
#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"
#include "voice/voice_records.h"

namespace orvel {

struct SystemLocalSpeechOptions {
    // argv[0] of the engine; looked up on PATH unless it holds a "/".
    std::string program = "espeak-ng";
    // A hung engine is ended, with its whole process group.
    std::chrono::milliseconds deadline{60'000};
};

// Blocking until the engine has ended. The folder and both files are gone on
// every path when it returns.
Result<VoiceSynthesisResult> synthesize_system_local_speech(const std::string& text,
                                                            const SystemLocalSpeechOptions& options = {});

}  // namespace orvel
