/*
 * Collects what decide_voice_routes needs: the account's stored provider choices from the
 * workspace database and the usability of its ElevenLabs key from the vault.
 */
#include "voice/voice_route_resolution.h"

#include "voice/voice_settings_table.h"
#include "workspace/workspace_db.h"

namespace orvel {

Result<std::pair<VoiceRouteDecision, VoiceRouteDecision>> resolve_voice_routes(const VoiceRuntimeState& state,
                                                                               std::string_view owner_account_ref) {
    auto db = TRY(open_workspace_db(state.workspace_root));
    TRY(ensure_agent_voice_settings_table(db));
    const auto settings = TRY(read_agent_voice_settings(db, owner_account_ref, kVoiceAgentId));
    const auto entry = state.vault_credentials->inspect_elevenlabs_entry(owner_account_ref);
    // The order matters: the lookup must have succeeded and found an entry before it is
    // dereferenced. Database errors above do end the request.
    const bool usable = entry && *entry && elevenlabs_credential_usable(**entry);
    return decide_voice_routes(settings.stt_provider, settings.tts_provider, voice_provider_availability(usable));
}

}  // namespace orvel
