/*
 * Builds the state the voice commands share and implements the two gates around a command. The
 * authority returned by begin_voice_command is the caller's to keep and to hand back to
 * confirm_voice_authority, which compares it with the database as it stands then. Both gates take
 * the lock for reading and release it on return, so the authority can change between them.
 */
#include "voice/voice_runtime_state.h"

#include "account/memory_authorization.h"
#include "workspace/workspace_db.h"

namespace orvel {

std::shared_ptr<VoiceRuntimeState> create_voice_runtime_state(const std::filesystem::path& root,
                                                              VaultSecretReader read_secret) {
    auto state = std::make_shared<VoiceRuntimeState>();
    state->workspace_root = root;
    state->vault_credentials = make_vault_voice_credentials(root, std::move(read_secret));
    state->elevenlabs = make_elevenlabs_client();
    return state;
}

Result<AccountAuthority> begin_voice_command(const VoiceRuntimeState& state) {
    auto guard = TRY(lock_account_authority_for_reading());
    // The lambda limits the life of the database handle, which is gone before the authorization
    // check runs.
    auto authority = [&]() -> Result<std::optional<AccountAuthority>> {
        auto db = TRY(take_workspace_db(state.workspace_root));
        return read_current_account_authority(db);
    }();
    // An error means the read failed; an empty optional means it worked but nobody is signed in,
    // which gets its own message.
    if (!authority) return std::unexpected(std::move(authority).error());
    if (!*authority) return fail(kAccountAuthoritySignInRequired);
    TRY(require_memory_authorization((*authority)->active_account_ref));
    return std::move(**authority);
}

Status confirm_voice_authority(const VoiceRuntimeState& state, const AccountAuthority& captured) {
    auto guard = TRY(lock_account_authority_for_reading());
    auto db = TRY(take_workspace_db(state.workspace_root));
    if (!require_unchanged_account_authority(db, captured)) return fail(kVoiceAuthorizationChanged);
    return {};
}

}  // namespace orvel
