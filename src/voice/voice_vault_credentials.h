#pragma once
// The ElevenLabs credential as the API vault holds it: which vault entry voice
// uses for an account, what its health means for the user, and the key itself.
// Voice keeps no key of its own.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "voice/voice_provider.h"

namespace orvel {

// One vault_entries row, as read.
struct VaultVoiceEntry {
    std::string credential_kind;
    std::string health_state;
    std::string quota_state;
    std::optional<std::string> quota_detail;
    std::string secret_service;
    std::string secret_ref;

    bool operator==(const VaultVoiceEntry&) const = default;
};

// What the voice commands ask of the vault; tests put fakes in its place.
class VoiceVaultCredentials {
public:
    virtual ~VoiceVaultCredentials() = default;
    virtual Result<std::optional<VaultVoiceEntry>> inspect_elevenlabs_entry(std::string_view account_ref) = 0;
    // The key text, or a sentence for the user; never the store's own error.
    virtual Result<std::string> load_elevenlabs_api_key(std::string_view account_ref) = 0;
};

// Reads one secret of the OS credential store by (service, account name).
using VaultSecretReader = std::function<Result<std::string>(std::string_view service, std::string_view ref)>;

// The default entry first, then the lowest priority number, then the smallest
// entry id, among the account's active local ElevenLabs entries. No vault table
// is no entry.
Result<std::optional<VaultVoiceEntry>> find_elevenlabs_vault_entry(const std::filesystem::path& root,
                                                                   std::string_view account_ref);

std::string describe_elevenlabs_credential(const VaultVoiceEntry& entry);
bool elevenlabs_credential_usable(const VaultVoiceEntry& entry);
VoiceCredentialSource voice_credential_source_kind(const VaultVoiceEntry& entry);

// The chosen entry's key through `read_secret`, or the sentence that says why not.
Result<std::string> load_elevenlabs_api_key(const std::filesystem::path& root, std::string_view account_ref,
                                            const VaultSecretReader& read_secret);

// The production lookup over the workspace database and the given secret reader.
std::shared_ptr<VoiceVaultCredentials> make_vault_voice_credentials(std::filesystem::path root,
                                                                    VaultSecretReader read_secret);

}  // namespace orvel
