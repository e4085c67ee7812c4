/*
 * Checks a recording, then either sends it to ElevenLabs or answers with the reason it cannot be
 * transcribed. Format and size come first, before the session is opened, and a local-only request
 * is answered before a route is resolved. ElevenLabs is the one route that yields a transcript;
 * the others end in an error. The account is confirmed again after the service replies, before the
 * reply is looked at.
 */
#include "voice/transcribe_voice_audio.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "voice/list_elevenlabs_voices.h"
#include "voice/recording_format.h"
#include "voice/voice_route_resolution.h"

namespace orvel {
namespace {

Result<std::string> recording_bytes(const nlohmann::json& value) {
    TRY(value_require_array(value));
    std::string bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        const auto number = TRY(value_u64(element));
        // The range is checked before the narrowing cast, which would otherwise wrap: 255 becomes
        // the byte FF, while 256 is refused instead of turning into 0.
        if (number > 255) return fail("invalid value: integer `" + std::to_string(number) + "`, expected u8");
        bytes.push_back(static_cast<char>(number));
    }
    return bytes;
}

}  // namespace

Result<VoiceAudioInput> VoiceAudioInput_deserialize_value(const nlohmann::json& value) {
    VoiceAudioInput in;
    std::array fields{
        value_text_field("mimeType", in.mime_type),
        value_record_field("audioBytes", in.audio, recording_bytes),
        value_bool_field("localOnly", in.local_only, false),
    };
    TRY(read_value_record(value, "VoiceAudioInput", fields, false, true));
    return in;
}

std::string voice_transcription_result_json(const VoiceTranscriptionResult& result) {
    return JsonRecordWriter{}
        .text("text", result.text)
        .optional_text("languageCode", result.language_code)
        .text("model", result.model)
        .finish();
}

Status check_recording(std::string_view mime_type, std::size_t length) {
    // The detected format is dropped; the call is here for its error on an unsupported type.
    TRY(detect_recording_format(mime_type));
    // Both limits are inclusive: 127 bytes are refused, 128 are accepted, and so is a recording of
    // exactly kMaxVoiceAudioBytes.
    if (length < kMinRecordingBytes) return fail("The recording is too short to transcribe.");
    if (length > kMaxVoiceAudioBytes) return fail("The recording exceeded the 12 MB desktop voice limit.");
    return {};
}

Result<VoiceTranscriptionResult> transcribe_voice_audio(const VoiceRuntimeState& state, const VoiceAudioInput& input) {
    TRY(check_recording(input.mime_type, input.audio.size()));
    const auto authority = TRY(begin_voice_command(state));
    const auto base = voice_base_mime_type(input.mime_type);
    // Both answers are errors and the media type just picks the message. This block has to stay
    // ahead of the routing below, so that a local-only recording cannot reach the hosted service.
    if (input.local_only) {
        if (base == "audio/wav") return fail("Install an active local voice model before using always-listening.");
        return fail("The local-only voice path accepts PCM WAV audio only.");
    }
    const auto& owner = authority.active_account_ref;
    const auto route = TRY(resolve_voice_routes(state, owner)).first;
    if (!route.available) return fail(route.notice);
    switch (route.effective) {
        case VoiceProvider::open_ai: return fail("The selected speech-to-text provider is not available on desktop.");
        case VoiceProvider::system_local: {
            if (base != "audio/wav") return fail("System-local STT requires PCM WAV audio from the desktop recorder.");
            // An account change during the command is reported in preference to the missing local
            // engine.
            TRY(confirm_voice_authority(state, authority));
            return fail("Local STT is unavailable in this build.");
        }
        case VoiceProvider::eleven_labs: break;
    }
    const VoiceApiKey key(TRY(state.vault_credentials->load_elevenlabs_api_key(owner)));
    auto transcript = state.elevenlabs->transcribe(key.trimmed(), base, input.audio);
    // The order matters: if the account changed while the service was working, that error is
    // returned and neither the transcript nor the service's own error gets out.
    TRY(confirm_voice_authority(state, authority));
    if (!transcript) return std::unexpected(std::move(transcript).error());
    return VoiceTranscriptionResult{std::move(transcript->text), std::move(transcript->language_code),
                                    std::move(transcript->model)};
}

}  // namespace orvel
