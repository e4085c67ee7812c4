/*
 * Translates the voice enumerations to and from text. Writing indexes a table by the enumerator's
 * value, with separate spellings for JSON and for the database. Reading is strict for JSON and
 * lenient for stored rows, so an unknown value in a request fails while an unknown value in a row
 * still yields a provider.
 */
#include "voice/voice_provider.h"

#include <array>

#include "core/text.h"

namespace orvel {
namespace {

// A text's position is its enumerator's value: open_ai is 1, so it gives "openAi" here and
// "openai" in the database table. Reordering VoiceProvider means reordering both tables.
constexpr std::array<std::string_view, 3> kProviderJsonTexts = {"elevenLabs", "openAi", "systemLocal"};
constexpr std::array<std::string_view, 3> kProviderDatabaseTexts = {"elevenlabs", "openai", "system_local"};
constexpr std::array<std::string_view, 3> kCredentialSourceTexts = {"none", "vaultApiKey", "vaultOauth"};
constexpr std::array<std::string_view, 8> kContentKindTexts = {
    "finalReply", "approvalPrompt", "allowanceNotice", "thinking",
    "toolOutput", "diagnostic",     "transferred",     "pasted",
};

}  // namespace

std::string_view voice_provider_json_text(VoiceProvider provider) {
    return kProviderJsonTexts[static_cast<std::size_t>(provider)];
}

std::string_view voice_provider_database_text(VoiceProvider provider) {
    return kProviderDatabaseTexts[static_cast<std::size_t>(provider)];
}

std::string_view voice_credential_source_json_text(VoiceCredentialSource source) {
    return kCredentialSourceTexts[static_cast<std::size_t>(source)];
}

Result<VoiceProvider> read_voice_provider_value(const nlohmann::json& value) {
    return static_cast<VoiceProvider>(TRY(value_variant(value, kProviderJsonTexts)));
}

VoiceProvider parse_stored_voice_provider(std::string_view stored) {
    // Trimming and lowering come first because the comparisons below are exact: " Open_AI "
    // becomes "open_ai" and matches.
    const std::string text = lower_ascii(trim_unicode_whitespace(stored));
    if (text == "openai" || text == "open_ai" || text == "open/gpt") return VoiceProvider::open_ai;
    if (text == "local" || text == "system" || text == "systemlocal" || text == "system_local")
        return VoiceProvider::system_local;
    return VoiceProvider::eleven_labs;
}

}  // namespace orvel
