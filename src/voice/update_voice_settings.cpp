/*
 * Validates a settings request, merges it into the account's stored row and answers with a freshly
 * read status. Checks on the request alone run before the lock is taken, so a bad name leaves the
 * database untouched. Reading, changing and saving the row happen under one hold of the settings
 * lock, so two updates through the same state cannot overwrite each other's fields.
 */
#include "voice/update_voice_settings.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.h"
#include "core/text.h"
#include "core/time.h"
#include "voice/voice_provider.h"
#include "voice/voice_runtime_status.h"
#include "voice/voice_settings_table.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

// Covers U+0000 to U+001F, U+007F and U+0080 to U+009F.
bool is_control(char32_t scalar) { return scalar <= 0x1f || (scalar >= 0x7f && scalar <= 0x9f); }

// The UTF-8 text is valid: it came through the JSON reader.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (is_control(byte)) return true;
            ++i;
            continue;
        }
        // U+0080..U+009F are C2 80..C2 9F.
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
        // The lead byte gives the length of the sequence: F0 and up is 4 bytes, E0 to EF is 3, the
        // rest 2. Landing on lead bytes each time is what makes the C2 test valid, and it lets C2
        // A0, the no-break space, pass because A0 is above 9F.
        i += byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
    }
    return false;
}

}  // namespace

Result<UpdateVoiceSettingsInput> UpdateVoiceSettingsInput_deserialize_value(const nlohmann::json& value) {
    UpdateVoiceSettingsInput in;
    // The later three may be left off the end of the array form.
    std::array fields{
        value_text_field("voiceId", in.voice_id),
        value_optional_record_field("sttProvider", in.stt_provider, read_voice_provider_value, FieldPresence::defaulted),
        value_optional_record_field("ttsProvider", in.tts_provider, read_voice_provider_value, FieldPresence::defaulted),
        value_optional_record_field("ttsVoiceName", in.tts_voice_name, value_text, FieldPresence::defaulted),
    };
    TRY(read_value_record(value, "UpdateVoiceSettingsInput", fields, false, true));
    return in;
}

Result<std::string> validate_voice_name(std::string_view name) {
    const auto trimmed = trim_unicode_whitespace(name);
    if (trimmed.empty()) return fail("Voice name cannot be empty.");
    // The prefix of 120 characters is shorter than the whole exactly when there are more than 120.
    // The limit is not in bytes: 120 times "é" is 240 bytes and passes, 121 plain letters do not.
    if (utf8_prefix_scalars(trimmed, 120).size() != trimmed.size()) return fail("Voice name is too long.");
    if (has_control_character(trimmed)) return fail("Voice name contains unsupported characters.");
    return std::string(trimmed);
}

Result<VoiceRuntimeStatus> update_voice_settings(VoiceRuntimeState& state, const UpdateVoiceSettingsInput& input) {
    const auto authority = TRY(begin_voice_command(state));
    std::optional<std::string> name;
    if (input.tts_voice_name) name = TRY(validate_voice_name(*input.tts_voice_name));
    // A name stored earlier does not count: the request choosing ElevenLabs names the voice.
    if (input.tts_provider == VoiceProvider::eleven_labs && !name) return fail("Choose a premium voice by name first.");
    {
        auto guard = state.settings_lock.lock();
        if (!guard) return fail("Voice settings update state is unavailable.");
        // Waiting for the lock can take time, so the account is confirmed again before its row is
        // read or changed.
        TRY(confirm_voice_authority(state, authority));
        auto db = TRY(take_workspace_db(state.workspace_root));
        TRY(ensure_agent_voice_settings_table(db));
        const auto& owner = authority.active_account_ref;
        auto settings = TRY(read_agent_voice_settings(db, owner, kVoiceAgentId));
        // The stored id is emptied on every update, whatever voiceId the request carried; hosted
        // speech finds its voice by name.
        settings.voice_id.clear();
        // A provider left out of the request keeps its stored value.
        if (input.stt_provider) settings.stt_provider = *input.stt_provider;
        if (input.tts_provider) {
            settings.tts_provider = *input.tts_provider;
            // Choosing the local voice forgets the stored premium name. A name in the same request
            // is set after this and therefore survives, so the two steps must keep their order.
            if (*input.tts_provider == VoiceProvider::system_local) settings.tts_voice_name.reset();
        }
        if (name) settings.tts_voice_name = std::move(name);
        settings.updated_at = now_rfc3339_utc();
        TRY(save_agent_voice_settings(db, owner, kVoiceAgentId, settings));
        TRY(confirm_voice_authority(state, authority));
    }
    // The status takes the settings lock itself.
    return read_voice_runtime_status(state);
}

}  // namespace orvel
