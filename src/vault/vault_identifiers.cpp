#include "vault/vault_identifiers.h"

#include <algorithm>

#include "core/ids.h"
#include "core/random.h"
#include "core/text.h"

namespace orvel {
namespace {

std::string with_uuid(std::string_view prefix) { return std::string(prefix) + new_uuid_v4_hex(); }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return std::string_view(lower_ascii(text.substr(0, prefix.size()))) == prefix;
}

// Rules 1-4 and 10 compare published prefixes exactly; the service tags ignore case.
// Rules 1 and 2 extend rule 10's prefix, so they come first.
Result<std::string_view> detected_provider_id(std::string_view key) {
    if (key.starts_with("sk-or-")) return std::string_view("openrouter");
    if (key.starts_with("sk-ant-")) return std::string_view("anthropic");
    if (key.starts_with("xai-")) return std::string_view("grok");
    if (key.starts_with("AIza")) return std::string_view("gemini");
    if (starts_with_ignoring_case(key, "elevenlabs-") || starts_with_ignoring_case(key, "el_"))
        return std::string_view("elevenlabs");
    if (starts_with_ignoring_case(key, "dg_") || starts_with_ignoring_case(key, "deepgram-"))
        return std::string_view("deepgram");
    if (starts_with_ignoring_case(key, "honcho-") || starts_with_ignoring_case(key, "hch-"))
        return std::string_view("honcho");
    if (starts_with_ignoring_case(key, "mem0-")) return std::string_view("mem0");
    if (key.starts_with("sk-")) return std::string_view("openai");
    return fail("vault_provider_auto_detection_failed_choose_provider");
}

}  // namespace

std::string new_vault_entry_id() { return with_uuid("vault.entry."); }
std::string new_vault_secret_ref() { return with_uuid("vault.secret."); }
std::string new_vault_receipt_id() { return with_uuid("vault.receipt."); }
std::string new_vault_agent_key_id() { return with_uuid("vault.agent.key."); }
std::string new_vault_agent_receipt_id() { return with_uuid("vault.agent.receipt."); }
std::string new_vault_agent_secret_ref() { return with_uuid("vault.agent.secret."); }
std::string new_vault_device_id() { return with_uuid("orvel.desktop."); }

Status validate_vault_legacy_id(std::string_view text) {
    constexpr std::string_view prefix = "vault.legacy.";
    const bool valid = text.size() == prefix.size() + 32 && text.starts_with(prefix) &&
                       std::ranges::all_of(text.substr(prefix.size()),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!valid) return fail("vault_legacy_id_invalid");
    return {};
}

Status validate_vault_sync_entry_id(std::string_view text) {
    const bool valid = text.starts_with("vault.entry.") && text.size() >= 13 && text.size() <= 160 &&
                       std::ranges::all_of(text, [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '-' || c == '.' || c == '_';
                       });
    if (!valid) return fail("vault_sync_entry_id_invalid");
    return {};
}

Result<VaultProviderDescriptor> detect_vault_provider_from_key(std::string_view key) {
    const auto id = TRY(detected_provider_id(trim_unicode_whitespace(key)));
    return resolve_vault_provider(id);
}

SaltedSecretDigest new_salted_secret_digest(std::string_view secret) {
    SaltedSecretDigest out;
    fill_random(out.salt);
    out.digest = salted_secret_digest(secret, out.salt);
    return out;
}

Sha256Digest salted_secret_digest(std::string_view secret, const std::array<std::uint8_t, 32>& salt) {
    Sha256Hasher hasher;
    hasher.update(std::span<const std::uint8_t>(salt));
    hasher.update(secret);
    return hasher.finish();
}

std::string vault_continuity_request_id(std::string_view kind, std::string_view event_id) {
    const auto digest = sha256_hex(std::string(kind) + ":" + std::string(event_id));
    return "request.vault." + std::string(kind) + "." + digest.substr(0, 24);
}

}  // namespace orvel
