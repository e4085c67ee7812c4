/*
 * Assembles the voice panel's status for the signed-in account. It passes the first gate, takes
 * the settings lock, then reads the settings, the vault entry and the usage, and derives the
 * routes from them. The authority is confirmed once after the lock is obtained and again after
 * those reads, before the status is filled in and returned.
 */
#include "voice/voice_runtime_status.h"

#include "voice/voice_models.h"
#include "voice/voice_route_decision.h"
#include "voice/voice_settings_table.h"
#include "voice/voice_usage_metering.h"
#include "workspace/workspace_db.h"

namespace orvel {

Result<VoiceRuntimeStatus> read_voice_runtime_status(VoiceRuntimeState& state) {
    const auto authority = TRY(begin_voice_command(state));
    // begin_voice_command has already released the transition lock, so taking the settings lock
    // now keeps the required lock order.
    auto guard = state.settings_lock.lock();
    if (!guard) return fail("Voice settings status state is unavailable.");
    // Waiting for the settings lock can take time, during which the account may have changed.
    TRY(confirm_voice_authority(state, authority));

    auto db = TRY(take_workspace_db(state.workspace_root));
    TRY(ensure_agent_voice_settings_table(db));
    const auto& owner = authority.active_account_ref;
    const auto settings = TRY(read_agent_voice_settings(db, owner, kVoiceAgentId));
    // A failed lookup ends the read here, whereas resolve_voice_routes treats it as having no key.
    const auto entry = TRY(state.vault_credentials->inspect_elevenlabs_entry(owner));

    VoiceRuntimeStatus status;
    // Configured and usable are different: an entry can exist, and be reported with its health,
    // yet still not count for routing.
    bool usable = false;
    if (entry) {
        status.credential_configured = true;
        status.credential_source = voice_credential_source_kind(*entry);
        status.credential_status = entry->health_state;
        status.health_message = describe_elevenlabs_credential(*entry);
        status.quota_status = entry->quota_state;
        usable = elevenlabs_credential_usable(*entry);
    } else {
        status.credential_status = "missing";
        status.health_message =
            "No ElevenLabs key is saved in Vault. Premium voice will use the local fallback until a key is added and "
            "verified in Vault.";
        status.quota_status = "unknown";
    }
    const auto routes =
        decide_voice_routes(settings.stt_provider, settings.tts_provider, voice_provider_availability(usable));
    status.usage = TRY(read_monthly_voice_usage(db, owner, kVoiceAgentId));
    // Must stay after the reads made for this owner, or data gathered under a replaced authority
    // could be returned.
    TRY(confirm_voice_authority(state, authority));

    status.stt_provider = settings.stt_provider;
    status.tts_provider = settings.tts_provider;
    // For an unavailable direction this is just the selected provider, so it has to be read
    // together with the matching available flag.
    status.stt_route = routes.first.effective;
    status.stt_available = routes.first.available;
    status.tts_route = routes.second.effective;
    status.tts_available = routes.second.available;
    // The general provider field follows the speech route, not the transcription route.
    status.provider = routes.second.effective;
    status.route_message = compose_voice_route_message(routes);
    status.voice_name = settings.tts_voice_name;
    status.updated_at = settings.updated_at;
    status.stt_model = kElevenLabsSttModel;
    status.tts_model = kElevenLabsTtsModel;
    // Having no active local model is no error; the field stays empty and becomes null in the
    // JSON.
    if (auto active = find_active_voice_model(state.workspace_root)) status.active_local_model = active->id;
    return status;
}

}  // namespace orvel
