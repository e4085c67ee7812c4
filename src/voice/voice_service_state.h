#pragma once
// The shared state of the voice commands.
#include <filesystem>
#include <memory>

namespace orvel {

struct VoiceServiceState {
    std::filesystem::path workspace_root;
};

// Cannot fail.
std::shared_ptr<VoiceServiceState> create_voice_state(const std::filesystem::path& root);

}  // namespace orvel
