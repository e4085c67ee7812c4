#pragma once
// The list_elevenlabs_voices command and the key's short life in memory.
#include <string>
#include <vector>

#include "core/result.h"
#include "voice/voice_records.h"
#include "voice/voice_runtime_state.h"

namespace orvel {

// The vault key while one request needs it; its bytes are overwritten with
// zeros when it goes, on every path.
class VoiceApiKey {
public:
    explicit VoiceApiKey(std::string text) : text_(std::move(text)) {}
    ~VoiceApiKey();
    VoiceApiKey(const VoiceApiKey&) = delete;
    VoiceApiKey& operator=(const VoiceApiKey&) = delete;

    // Without surrounding white space, as the service is sent it.
    std::string_view trimmed() const;

    // Tests: told each wiped buffer's bytes after wiping, before release.
    static void set_wipe_observer_for_testing(std::function<void(std::string_view wiped)> observer);

private:
    std::string text_;
};

Result<std::vector<ElevenLabsVoice>> list_elevenlabs_voices(const VoiceRuntimeState& state);

}  // namespace orvel
