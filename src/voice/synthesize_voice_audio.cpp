/*
 * Turns one text into audio, either through ElevenLabs or through the local engine, and reports
 * which provider was selected and which one spoke. The content kind is judged first, then the
 * session is opened, the settings are read, the text is prepared and the route picks the branch.
 * On the hosted branch a failed voice list, an unknown voice name or a failed synthesis goes on to
 * the local engine. Both branches confirm the account again before audio is handed back, and
 * hosted speech is metered only after that check.
 */
#include "voice/synthesize_voice_audio.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.h"
#include "core/text.h"
#include "voice/list_elevenlabs_voices.h"
#include "voice/read_aloud_text.h"
#include "voice/voice_route_resolution.h"
#include "voice/voice_settings_table.h"
#include "voice/voice_usage_metering.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

// A label means the kind is refused. The default branch lets the other kinds through, so a new
// kind is speakable unless it gets a case here.
std::optional<std::string_view> non_speakable_label(VoiceContentKind kind) {
    switch (kind) {
        case VoiceContentKind::thinking: return "Thinking";
        case VoiceContentKind::tool_output: return "Tool output";
        case VoiceContentKind::diagnostic: return "Diagnostic";
        case VoiceContentKind::transferred: return "Transferred";
        case VoiceContentKind::pasted: return "Pasted";
        default: return std::nullopt;
    }
}

Result<VoiceContentKind> content_kind_value(const nlohmann::json& value) {
    static constexpr std::array<std::string_view, 8> names = {
        "finalReply", "approvalPrompt", "allowanceNotice", "thinking",
        "toolOutput", "diagnostic",     "transferred",     "pasted",
    };
    // The matched name's result is cast straight to the enum, so the order of names has to follow
    // the order of VoiceContentKind.
    return static_cast<VoiceContentKind>(TRY(value_variant(value, names)));
}

// Holds references, not copies: it is built on the stack of synthesize_voice_audio and must not
// outlive that call.
struct Request {
    const VoiceRuntimeState& state;
    const AccountAuthority& authority;
    WorkspaceDatabase& db;
    const std::string& prepared;
    const SystemLocalSpeechOptions& local;
};

Result<VoiceSynthesisResult> fall_back_to_system_local_speech(const Request& request, const std::string& reason) {
    // The lambda catches its own early returns: a fail or TRY inside it ends up in outcome instead
    // of leaving the function. That way the account check below runs after a failed fallback too,
    // and its error takes precedence over the outcome.
    auto outcome = [&]() -> Result<VoiceSynthesisResult> {
        auto spoken = synthesize_system_local_speech(request.prepared, request.local);
        if (!spoken) return fail(reason + " Local fallback also failed: " + spoken.error());
        spoken->notice = reason + " Continuing with the local system voice.";
        spoken->fell_back = true;
        // These two differ on purpose: the user's choice was ElevenLabs, the voice heard is the
        // local one.
        spoken->selected_provider = VoiceProvider::eleven_labs;
        spoken->effective_provider = VoiceProvider::system_local;
        spoken->usage = TRY(read_monthly_voice_usage(request.db, request.authority.active_account_ref, kVoiceAgentId));
        return spoken;
    }();
    TRY(confirm_voice_authority(request.state, request.authority));
    return outcome;
}

Result<VoiceSynthesisResult> hosted_speech(const Request& request, const AgentVoiceSettings& settings) {
    if (!settings.tts_voice_name)
        return fail("Choose a premium voice by name in Voice control before using hosted speech.");
    const auto& owner = request.authority.active_account_ref;
    // A key that cannot be loaded ends the command with that error; the local fallback starts with
    // the calls to the service that follow.
    const VoiceApiKey key(TRY(request.state.vault_credentials->load_elevenlabs_api_key(owner)));
    const auto voices = request.state.elevenlabs->list_voices(key.trimmed());
    if (!voices) return fall_back_to_system_local_speech(request, voices.error());
    const auto wanted = lower_ascii(*settings.tts_voice_name);
    const ElevenLabsVoice* picked = nullptr;
    // The first match in roster order wins, with ASCII letter case ignored. picked points into
    // voices, so voices has to stay alive until synthesize has used the id.
    for (const auto& voice : *voices)
        if (!picked && lower_ascii(voice.name) == wanted) picked = &voice;
    if (!picked)
        return fall_back_to_system_local_speech(
            request, fmt::format("Premium voice \u2018{}\u2019 is not in the current roster. The saved selection was "
                                 "preserved.",
                                 *settings.tts_voice_name));
    auto speech = request.state.elevenlabs->synthesize(key.trimmed(), picked->voice_id, request.prepared);
    if (!speech) return fall_back_to_system_local_speech(request, speech.error());
    // A result made for an account that is gone is neither returned nor counted.
    TRY(confirm_voice_authority(request.state, request.authority));
    // Counted in characters of what was sent.
    std::int64_t scalars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, which leaves one count per
    // character: "é!" is the bytes C3 A9 21 and counts as 2.
    for (const char c : request.prepared)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++scalars;
    VoiceSynthesisResult result;
    // Recording comes before the audio is moved into the result, so a failure to record returns an
    // error and no audio.
    result.usage = TRY(record_premium_voice_usage(request.db, owner, kVoiceAgentId, scalars));
    result.audio_bytes = std::move(speech->audio);
    result.mime_type = std::move(speech->mime_type);
    result.model = std::move(speech->model);
    result.voice_id = std::move(speech->voice_id);
    result.notice = "Premium voice played through ElevenLabs using the selected Vault key.";
    result.fell_back = false;
    result.selected_provider = VoiceProvider::eleven_labs;
    result.effective_provider = VoiceProvider::eleven_labs;
    return result;
}

}  // namespace

Result<VoiceSynthesisInput> VoiceSynthesisInput_deserialize_value(const nlohmann::json& value) {
    VoiceSynthesisInput in;
    std::array fields{
        value_text_field("text", in.text),
        value_record_field("contentKind", in.content_kind, content_kind_value),
    };
    TRY(read_value_record(value, "VoiceSynthesisInput", fields, false, true));
    return in;
}

Result<VoiceSynthesisResult> synthesize_voice_audio(const VoiceRuntimeState& state, const VoiceSynthesisInput& input,
                                                    const SystemLocalSpeechOptions& local) {
    // Refused before the session, the database or a provider is touched.
    if (const auto label = non_speakable_label(input.content_kind))
        return fail(fmt::format("{} content is permanently non-speakable and was not sent to TTS.", *label));
    const auto authority = TRY(begin_voice_command(state));
    const auto& owner = authority.active_account_ref;
    auto db = TRY(open_workspace_db(state.workspace_root));
    TRY(ensure_agent_voice_settings_table(db));
    const auto settings = TRY(read_agent_voice_settings(db, owner, kVoiceAgentId));
    const auto prepared = TRY(prepare_read_aloud_text(input.text));
    // The pair holds the listening route first and the speaking route second; transcription takes
    // the other half.
    const auto speech_route = TRY(resolve_voice_routes(state, owner)).second;
    if (!speech_route.available) return fail(speech_route.notice);
    const Request request{state, authority, db, prepared, local};
    switch (speech_route.effective) {
        case VoiceProvider::open_ai: return fail("OpenAI speech is not available on desktop yet.");
        case VoiceProvider::eleven_labs: return hosted_speech(request, settings);
        case VoiceProvider::system_local: break;
    }
    auto spoken = TRY(synthesize_system_local_speech(prepared, local));
    // The local engine fills in its own notice and names itself as the selected provider. Both are
    // replaced here, so the caller sees the route's explanation and the saved choice even when the
    // route had already fallen back.
    spoken.notice = speech_route.notice;
    spoken.fell_back = speech_route.fell_back;
    spoken.selected_provider = settings.tts_provider;
    spoken.effective_provider = VoiceProvider::system_local;
    spoken.usage = TRY(read_monthly_voice_usage(db, owner, kVoiceAgentId));
    TRY(confirm_voice_authority(state, authority));
    return spoken;
}

}  // namespace orvel
