#pragma once
// The voice enumerations: who speaks or transcribes, where the speech-service
// credential comes from, and what kind of text is offered for speech.
#include <cstddef>
#include <string_view>

#include "core/json_text_reader.h"
#include "core/result.h"

namespace orvel {

enum class VoiceProvider { eleven_labs, open_ai, system_local };
enum class VoiceCredentialSource { none, vault_api_key, vault_oauth };
enum class VoiceContentKind {
    final_reply,
    approval_prompt,
    allowance_notice,
    thinking,
    tool_output,
    diagnostic,
    transferred,
    pasted,
};

// "elevenLabs", "openAi", "systemLocal".
std::string_view voice_provider_json_text(VoiceProvider provider);
// "elevenlabs", "openai", "system_local".
std::string_view voice_provider_database_text(VoiceProvider provider);
// "none", "vaultApiKey", "vaultOauth".
std::string_view voice_credential_source_json_text(VoiceCredentialSource source);

// Only the three JSON texts, case kept; others fail with the unknown-variant text.
Result<VoiceProvider> read_voice_provider_value(const nlohmann::json& value);

// Stored rows of earlier versions used other spellings, so reading a stored
// provider accepts aliases and falls back to ElevenLabs; it never fails.
VoiceProvider parse_stored_voice_provider(std::string_view stored);

}  // namespace orvel
