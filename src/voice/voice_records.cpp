/*
 * Turns the voice records into JSON text. Fields go to a JsonRecordWriter one by one, so the order
 * of the calls is the order of the keys. Nested objects and arrays are first built as finished
 * text and then inserted raw, which is how the monthly usage object ends up inside both the status
 * and the synthesis answer. The two list functions build one text per element and leave the
 * joining to json_array_text.
 */
#include "voice/voice_records.h"

#include "core/json_record_writer.h"

namespace orvel {

// The result is a complete object, so the callers below embed it with raw; passing it to text
// would turn it into a quoted string.
std::string voice_monthly_usage_json(const VoiceMonthlyUsage& usage) {
    return JsonRecordWriter{}
        .text("period", usage.period)
        .integer("premiumCharacters", usage.premium_characters)
        .integer("premiumRequests", usage.premium_requests)
        .finish();
}

// Providers and the credential source go out in their JSON spelling, not the database one, so
// system_local appears as "systemLocal". The chosen provider and the route for a direction are
// separate keys, and they differ when that direction fell back.
std::string voice_runtime_status_json(const VoiceRuntimeStatus& status) {
    return JsonRecordWriter{}
        .boolean("accountBound", true)
        .text("agentId", status.agent_id)
        .text("provider", voice_provider_json_text(status.provider))
        .boolean("credentialConfigured", status.credential_configured)
        .text("credentialSource", voice_credential_source_json_text(status.credential_source))
        .text("credentialStatus", status.credential_status)
        .text("healthMessage", status.health_message)
        .null("lastCheckedAt")
        .text("voiceId", "")
        .optional_text("voiceName", status.voice_name)
        .text("sttModel", status.stt_model)
        .text("ttsModel", status.tts_model)
        .unsigned_integer("maxRecordingBytes", status.max_recording_bytes)
        .boolean("rawSecretExposed", false)
        .text("updatedAt", status.updated_at)
        .text("sttProvider", voice_provider_json_text(status.stt_provider))
        .text("ttsProvider", voice_provider_json_text(status.tts_provider))
        .text("sttRoute", voice_provider_json_text(status.stt_route))
        .text("ttsRoute", voice_provider_json_text(status.tts_route))
        .boolean("sttAvailable", status.stt_available)
        .boolean("ttsAvailable", status.tts_available)
        .text("routeMessage", status.route_message)
        .text("quotaStatus", status.quota_status)
        .raw("usage", voice_monthly_usage_json(status.usage))
        .boolean("localSttSupported", false)
        .boolean("localSttAvailable", false)
        .optional_text("activeLocalModel", status.active_local_model)
        .finish();
}

std::string voice_synthesis_result_json(const VoiceSynthesisResult& result) {
    // 12 MiB of audio is about 50 MB of text: written straight, not through a JSON tree.
    std::string audio;
    // A byte needs at most three digits and one comma, so four characters per byte plus the two
    // brackets is an upper bound and the appends below cause no reallocation. The bytes 7 and 255
    // reserve 10 characters and use 7, as [7,255].
    audio.reserve(result.audio_bytes.size() * 4 + 2);
    audio.push_back('[');
    for (std::size_t i = 0; i < result.audio_bytes.size(); ++i) {
        // The comma goes before each element except the first, which leaves none trailing; empty
        // audio gives [].
        if (i != 0) audio.push_back(',');
        // std::to_string sees the byte promoted to int, so 65 is written as the digits 65.
        // Appending the byte itself would add the character A.
        audio += std::to_string(result.audio_bytes[i]);
    }
    audio.push_back(']');
    // The selected and the effective provider are both reported, so a reader can tell what was
    // asked for from what produced the audio.
    return JsonRecordWriter{}
        .raw("audioBytes", audio)
        .text("mimeType", result.mime_type)
        .text("model", result.model)
        .text("voiceId", result.voice_id)
        .text("selectedProvider", voice_provider_json_text(result.selected_provider))
        .text("effectiveProvider", voice_provider_json_text(result.effective_provider))
        .boolean("fellBack", result.fell_back)
        .text("notice", result.notice)
        .raw("usage", voice_monthly_usage_json(result.usage))
        .finish();
}

// Entries keep the order of the span. Reserving up front avoids moving the finished texts while
// the vector grows.
std::string voice_model_entries_json(std::span<const VoiceModelEntry> entries) {
    std::vector<std::string> elements;
    elements.reserve(entries.size());
    for (const auto& entry : entries)
        elements.push_back(JsonRecordWriter{}
                               .text("id", entry.id)
                               .text("label", entry.label)
                               .unsigned_integer("sizeBytes", entry.size_bytes)
                               .text("sizeLabel", entry.size_label)
                               .boolean("installed", entry.installed)
                               .boolean("active", entry.active)
                               .boolean("localSttSupported", entry.local_stt_supported)
                               .text("statusMessage", entry.status_message)
                               .finish());
    return json_array_text(elements);
}

// Built like the model list: one finished object per voice, in the order given.
std::string elevenlabs_voices_json(std::span<const ElevenLabsVoice> voices) {
    std::vector<std::string> elements;
    elements.reserve(voices.size());
    for (const auto& voice : voices)
        elements.push_back(JsonRecordWriter{}
                               .text("voiceId", voice.voice_id)
                               .text("name", voice.name)
                               .optional_text("category", voice.category)
                               .finish());
    return json_array_text(elements);
}

}  // namespace orvel
