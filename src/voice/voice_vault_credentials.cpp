/*
 * Picks one ElevenLabs entry for an account from the vault's table, judges whether premium speech
 * may use it, and fetches its key through a reader the caller supplies. The free functions do the
 * work; the class only binds a root and a reader to them. Loading a key runs the lookup, then the
 * kind and usability tests, and calls the reader only when all of them pass. OAuth entries are
 * recognised and described but yield no key.
 */
#include "voice/voice_vault_credentials.h"

#include <array>
#include <memory>

#include "core/column_types.h"
#include "core/text.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

// Case is ignored, so a stored "OAuth" counts too. Any other kind, even an unfamiliar one, is
// handled as an API key.
bool is_oauth(const VaultVoiceEntry& entry) { return lower_ascii(entry.credential_kind) == "oauth"; }

// Keeps no entry between calls: each one queries the database again, so a change in the vault
// shows at the next call.
class WorkspaceVaultVoiceCredentials final : public VoiceVaultCredentials {
public:
    WorkspaceVaultVoiceCredentials(std::filesystem::path root, VaultSecretReader read_secret)
        : root_(std::move(root)), read_secret_(std::move(read_secret)) {}

    Result<std::optional<VaultVoiceEntry>> inspect_elevenlabs_entry(std::string_view account_ref) override {
        return find_elevenlabs_vault_entry(root_, account_ref);
    }
    Result<std::string> load_elevenlabs_api_key(std::string_view account_ref) override {
        // The qualified name is needed: unqualified, name lookup would stop at this one-argument
        // method and not find the free function.
        return orvel::load_elevenlabs_api_key(root_, account_ref, read_secret_);
    }

private:
    std::filesystem::path root_;
    VaultSecretReader read_secret_;
};

}  // namespace

Result<std::optional<VaultVoiceEntry>> find_elevenlabs_vault_entry(const std::filesystem::path& root,
                                                                   std::string_view account_ref) {
    auto db = TRY(take_workspace_db(root));
    // Without the table the select below could not be prepared. Asking sqlite_master first turns
    // that case into no entry instead of an error.
    auto exists = db.query_one(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='vault_entries')",
        [](const db::Statement& row) { return row.column_int64(0) != 0; });
    if (!exists) return fail("Unable to inspect Vault voice entries: " + exists.error());
    if (!*exists) return std::optional<VaultVoiceEntry>{};
    // With (is_default, priority) pairs of (0, 0), (1, 5) and (0, 1), the second wins; without it,
    // the first would. Health and quota play no part in the choice, so an exhausted default entry
    // is returned rather than passed over for a working one.
    auto entry = db.query_optional(
        "SELECT credential_kind, health_state, quota_state, quota_detail, secret_service, secret_ref "
        "FROM vault_entries WHERE owner_account_ref = ?1 "
        "AND lower(provider_id) IN ('elevenlabs', 'eleven_labs', 'eleven-labs') "
        "AND status = 'active' AND device_availability = 'local' "
        "ORDER BY is_default DESC, priority ASC, entry_id ASC LIMIT 1",
        [](const db::Statement& row) -> Result<VaultVoiceEntry> {
            // The positions follow the select list and the initialisers follow the field order of
            // VaultVoiceEntry, so a column moved in one place must move in all three. Only
            // quota_detail is read as optional.
            return VaultVoiceEntry{
                TRY(account_columns::text(row, 0)),          TRY(account_columns::text(row, 1)),
                TRY(account_columns::text(row, 2)),          TRY(account_columns::optional_text(row, 3)),
                TRY(account_columns::text(row, 4)),          TRY(account_columns::text(row, 5)),
            };
        },
        account_ref);
    if (!entry) return fail("Unable to resolve the ElevenLabs entry in Vault: " + entry.error());
    return std::move(*entry);
}

// Decides by kind, then health, then quota, so quota is mentioned only for a verified API key. An
// entry that is both "revoked" and "exhausted" gets the sentence about needing attention.
std::string describe_elevenlabs_credential(const VaultVoiceEntry& entry) {
    if (is_oauth(entry)) {
        if (lower_ascii(entry.health_state) == "verified")
            return "ElevenLabs subscription OAuth is present in Vault, but desktop premium speech cannot consume it "
                   "yet. ORVEL will not switch to a metered API key automatically.";
        return "ElevenLabs subscription access in Vault needs reconnection. ORVEL will not switch to a metered API "
               "key automatically.";
    }
    // The health word is compared exactly here, unlike the usable test: a
    // "Verified" entry is usable yet still asks to be verified.
    if (entry.health_state == "verified") {
        // A stored detail replaces the fixed sentence whole; the fallback is used only when there
        // is no detail.
        if (entry.quota_state == "exhausted")
            return entry.quota_detail.value_or(
                "ElevenLabs is out of quota. Premium speech is paused; local voice remains available.");
        if (entry.quota_state == "rate_limited" || entry.quota_state == "limited")
            return entry.quota_detail.value_or(
                "ElevenLabs is rate-limited. Premium speech is paused; local voice remains available.");
        return "ElevenLabs API key is verified in Vault.";
    }
    constexpr std::array<std::string_view, 6> troubled = {"error",    "failed",    "revoked",
                                                          "degraded", "unhealthy", "unavailable"};
    for (auto word : troubled)
        if (entry.health_state == word)
            return "The ElevenLabs key in Vault needs attention. Reconnect or verify it in Vault.";
    return "Verify the ElevenLabs key in Vault before using premium voice.";
}

// Health must be one given word, while quota is refused by a list of three: an unfamiliar health
// word blocks the key, an unfamiliar quota word does not.
bool elevenlabs_credential_usable(const VaultVoiceEntry& entry) {
    return !is_oauth(entry) && lower_ascii(entry.health_state) == "verified" && entry.quota_state != "limited" &&
           entry.quota_state != "exhausted" && entry.quota_state != "rate_limited";
}

// Looks at the kind alone, so an entry that cannot be used still names its source.
VoiceCredentialSource voice_credential_source_kind(const VaultVoiceEntry& entry) {
    return is_oauth(entry) ? VoiceCredentialSource::vault_oauth : VoiceCredentialSource::vault_api_key;
}

Result<std::string> load_elevenlabs_api_key(const std::filesystem::path& root, std::string_view account_ref,
                                            const VaultSecretReader& read_secret) {
    const auto entry = TRY(find_elevenlabs_vault_entry(root, account_ref));
    if (!entry) return fail("No ElevenLabs key is saved in Vault. Add and verify one in Vault to use premium voice.");
    // The usable test would refuse OAuth as well. Asking here first gives such an entry this one
    // sentence whatever its health.
    if (is_oauth(*entry))
        return fail("ElevenLabs subscription access needs reconnection in Vault. ORVEL will not switch to a "
                    "metered API key automatically.");
    if (!elevenlabs_credential_usable(*entry)) return fail(describe_elevenlabs_credential(*entry));
    // Calling an empty std::function throws, so a missing reader becomes an ordinary failure and
    // ends in the same sentence as a failed read. The reader's own error text is not passed on.
    auto secret = read_secret ? read_secret(entry->secret_service, entry->secret_ref)
                              : Result<std::string>(fail("no secret reader"));
    if (!secret) return fail("The selected ElevenLabs key could not be loaded from Vault. Reconnect it in Vault.");
    return std::move(*secret);
}

std::shared_ptr<VoiceVaultCredentials> make_vault_voice_credentials(std::filesystem::path root,
                                                                    VaultSecretReader read_secret) {
    return std::make_shared<WorkspaceVaultVoiceCredentials>(std::move(root), std::move(read_secret));
}

}  // namespace orvel
