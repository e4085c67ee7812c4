#pragma once
// The one state every voice command is handed, and the two gates each command
// runs between: the pre-check captures the signed-in account's authority, the
// post-check drops a result computed under an authority that changed meanwhile.
#include <filesystem>
#include <memory>

#include "account/account_authority.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "voice/elevenlabs_client.h"
#include "voice/voice_vault_credentials.h"

namespace orvel {

inline constexpr std::string_view kVoiceAuthorizationChanged =
    "Voice authorization changed during the request. No result was released.";

struct VoiceRuntimeState {
    // Resolved once at start-up; voice commands never resolve the root again.
    std::filesystem::path workspace_root;
    std::shared_ptr<VoiceVaultCredentials> vault_credentials;
    std::shared_ptr<ElevenLabsClient> elevenlabs;
    // Orders status reads against settings updates. Taken before the
    // transition lock, never after it.
    PoisonableMutex settings_lock{"voice settings"};
    // Orders local model downloads against deletions.
    PoisonableMutex local_model_lock{"local voice model"};
};

// Cannot fail. `read_secret` reads the vault's secrets from the OS credential store.
std::shared_ptr<VoiceRuntimeState> create_voice_runtime_state(const std::filesystem::path& root,
                                                              VaultSecretReader read_secret = {});

// Signed in with a valid maker session: that account's authority. The
// transition lock is held only inside the gate.
Result<AccountAuthority> begin_voice_command(const VoiceRuntimeState& state);
// Any difference from `captured`, or nobody signed in, is kVoiceAuthorizationChanged.
Status confirm_voice_authority(const VoiceRuntimeState& state, const AccountAuthority& captured);

}  // namespace orvel
