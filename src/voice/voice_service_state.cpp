/*
 * Allocates the shared state and stores a copy of the workspace root in it.
 */
#include "voice/voice_service_state.h"

namespace orvel {

std::shared_ptr<VoiceServiceState> create_voice_state(const std::filesystem::path& root) {
    auto state = std::make_shared<VoiceServiceState>();
    state->workspace_root = root;
    return state;
}

}  // namespace orvel
