/*
 * Decides whether vault input may pass, and translates names between the received, stored and
 * displayed vocabularies. The functions are free and keep no state beyond constant tables, so they
 * can be called in any order. Free text goes through one path: trim, bound in bytes, refuse
 * control characters, then apply the secret-shape test, which device and request ids share. Stored
 * capability JSON is unpacked and sent through the same normaliser as fresh input, so both obey
 * one rule. Provider names are reduced to a bare key and looked up in the catalog, and the core
 * route is chosen from the id found there.
 */
#include "vault/vault_vocabulary.h"

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/utf8.h"

namespace orvel {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The exact size test comes first, so the tail is known to be 32 characters long. With
// "vault.entry." (12 characters) a valid id has 44, with "vault.agent.key." (16) it has 48.
// Upper-case hex is refused, which leaves one spelling per id.
bool has_prefix_and_hex_tail(std::string_view text, std::string_view prefix) {
    if (text.size() != prefix.size() + 32 || !text.starts_with(prefix)) return false;
    return std::ranges::all_of(text.substr(prefix.size()), is_lower_hex);
}

// Device and request ids share one rule.
bool is_vault_token(std::string_view text) {
    const auto trimmed = trim_unicode_whitespace(text);
    // Counted after trimming, so blanks around an id do not help it reach 8. Callers get only a
    // verdict, not the trimmed text.
    if (trimmed.size() < 8 || trimmed.size() > 128) return false;
    for (char c : trimmed)
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
    // An id of 24 or more letters and digits without a separator is refused here: 32 plain hex
    // digits fail, while the same digits grouped with hyphens pass.
    return !looks_like_secret(trimmed);
}

// The OpenAI-style secret key (hyphen and underscore forms), xAI, GitHub PAT and
// OAuth, Google API key, an HTTP bearer value, a JWT header, and four parameters.
constexpr std::array<std::string_view, 12> kSecretPrefixes = {
    "sk-",  "sk_", "xai-", "ghp_", "gho_", "aiza", "bearer ", "eyj", "api_key=", "apikey=", "access_token=",
    "refresh_token=",
};

// Names as they are stored. Two of them differ from the received names, see
// normalize_vault_sync_policy.
constexpr std::array<std::string_view, 5> kStoredSyncPolicies = {
    "local-device-only", "encrypted-trusted-device-sync-pending-grant", "desktop-only", "mobile-only",
    "shared-metadata",
};

// The views point at string literals, so a row never owns or outlives its text.
struct CatalogRow {
    // Must be written as resolve_vault_provider builds its key, in lower-case ASCII letters and
    // digits only. A key "brave-search" could never match, hence "bravesearch".
    std::vector<std::string_view> keys;
    std::string_view id;
    std::string_view label;
    std::vector<std::string_view> capabilities;
};

const std::vector<CatalogRow>& provider_catalog() {
    // Built once, on first use. The first row holding the key wins, so a new key must not repeat
    // one from an earlier row.
    static const std::vector<CatalogRow> rows = {
        {{"openai", "codex", "openaicodex"},
         "openai",
         "OpenAI",
         {"chat", "responses", "tools", "reasoning", "embeddings", "speech-to-text", "text-to-speech", "realtime",
          "files"}},
        {{"openrouter"}, "openrouter", "OpenRouter", {"chat", "responses", "tools", "reasoning", "files"}},
        {{"grok", "xai", "grokxai", "xaigrok"}, "grok", "Grok", {"chat", "responses", "tools", "reasoning"}},
        {{"anthropic", "claude"}, "anthropic", "Anthropic", {"chat", "tools", "reasoning", "files"}},
        {{"gemini", "google", "googlegemini"},
         "gemini",
         "Google Gemini",
         {"chat", "tools", "reasoning", "embeddings", "image-generation", "files"}},
        {{"elevenlabs", "elevenlabsbyok"},
         "elevenlabs",
         "ElevenLabs",
         {"text-to-speech", "speech-to-text", "voice-catalog"}},
        {{"deepgram"}, "deepgram", "Deepgram", {"speech-to-text", "text-to-speech"}},
        {{"mem0"}, "mem0", "mem0", {"memory"}},
        {{"honcho"}, "honcho", "Honcho", {"memory"}},
        {{"brave", "bravesearch"}, "brave-search", "Brave Search", {"web-search"}},
        {{"custom", "customservice"}, "custom-service", "Custom service", {"custom"}},
    };
    return rows;
}

}  // namespace

Status validate_vault_entry_id(std::string_view text) {
    if (!has_prefix_and_hex_tail(text, "vault.entry.")) return fail("vault_entry_id_invalid");
    return {};
}

Status validate_vault_agent_key_id(std::string_view text) {
    if (!has_prefix_and_hex_tail(text, "vault.agent.key.")) return fail("vault_agent_key_id_invalid");
    return {};
}

Status validate_vault_device_id(std::string_view text) {
    if (!is_vault_token(text)) return fail("vault_device_id_invalid");
    return {};
}

Status validate_vault_request_id(std::string_view text) {
    if (!is_vault_token(text)) return fail("vault_request_id_invalid");
    return {};
}

Status validate_vault_priority(std::int64_t priority) {
    // Both ends are allowed: 0 and 10000 pass, -1 and 10001 fail.
    if (priority < 0 || priority > kVaultMaxPriority) return fail("vault_priority_invalid");
    return {};
}

Status validate_vault_timestamp(std::string_view text) {
    if (!parse_rfc3339(text)) return fail("vault_timestamp_invalid");
    return {};
}

bool looks_like_secret(std::string_view text) {
    const auto trimmed = trim_unicode_whitespace(text);
    // The prefixes are written in lower case and compared with this copy, so "Bearer " and "AIza"
    // are caught too.
    const auto lowered = lower_ascii(trimmed);
    for (auto prefix : kSecretPrefixes)
        if (std::string_view(lowered).starts_with(prefix)) return true;
    // One space, hyphen or non-ASCII byte is enough to escape this test, so ordinary labels pass
    // at any length. A single unbroken word of 23 letters passes and one of 24 does not.
    return trimmed.size() >= 24 && std::ranges::all_of(trimmed, is_ascii_alnum);
}

Result<std::string> validate_vault_text_field(std::string_view field, std::string_view text, std::size_t max_bytes) {
    // Every refusal gives the same code whatever its cause. For the field "capability" it is
    // "vault_capability_invalid_or_secret_shaped".
    auto refuse = [&] { return fail("vault_" + std::string(field) + "_invalid_or_secret_shaped"); };
    const auto trimmed = trim_unicode_whitespace(text);
    // The limit counts bytes, not characters: 120 bytes hold only 60 two-byte letters.
    if (trimmed.empty() || trimmed.size() > max_bytes) return refuse();
    for (std::size_t at = 0; at < trimmed.size();) {
        const auto decoded = utf8::decode_at(trimmed, at);
        // Refuses the control ranges U+0000 to U+001F and U+007F to U+009F, so a tab or line break
        // inside the text fails while one at either end was already trimmed. The test needs
        // decoded scalars, because bytes 0x80 to 0x9F also occur inside ordinary letters, such as
        // C3 80 for "À".
        if (decoded.scalar < 0x20 || (decoded.scalar >= 0x7F && decoded.scalar <= 0x9F)) return refuse();
        at += decoded.length;
    }
    if (looks_like_secret(trimmed)) return refuse();
    return std::string(trimmed);
}

Status validate_vault_sync_policy(std::string_view policy) {
    if (std::ranges::find(kStoredSyncPolicies, policy) == kStoredSyncPolicies.end())
        return fail("vault_sync_policy_invalid");
    return {};
}

// Takes received names only. "shared-metadata" is a result but not an accepted input, so running a
// stored value through here again can fail.
Result<std::string> normalize_vault_sync_policy(std::string_view received) {
    if (received == "local-device-only" || received == "desktop-only" || received == "mobile-only")
        return std::string(received);
    if (received == "shared-orvel-devices") return std::string("shared-metadata");
    if (received == "trusted-device-encrypted-sync") return std::string("encrypted-trusted-device-sync-pending-grant");
    return fail("vault_sync_policy_invalid");
}

Result<std::string> map_vault_sync_health_state(std::string_view received) {
    // Two received states fold into one, so the received word cannot be recovered from the result.
    if (received == "unverified" || received == "unknown") return std::string("unverified");
    if (received == "healthy") return std::string("verified");
    if (received == "degraded") return std::string("degraded");
    if (received == "invalid") return std::string("unavailable");
    if (received == "revoked") return std::string("revoked");
    return fail("vault_sync_health_state_invalid");
}

// As with the policies, results are not all valid inputs: "expired" becomes "disabled", but
// "disabled" itself is refused.
Result<std::string> map_vault_sync_status(std::string_view received) {
    if (received == "active") return std::string("active");
    if (received == "expired") return std::string("disabled");
    if (received == "revoked") return std::string("revoked");
    if (received == "deleted") return std::string("tombstoned");
    return fail("vault_sync_status_invalid");
}

std::string secret_sync_state_for_policy(std::string_view stored_policy) {
    if (stored_policy == "mobile-only") return "unavailable";
    if (stored_policy == "shared-metadata") return "not-applicable";
    if (stored_policy == "encrypted-trusted-device-sync-pending-grant") return "pending-grant";
    // Reached by "local-device-only" and "desktop-only", and also by any unrecognised text, since
    // this function has no way to report failure. Validate the policy first where that matters.
    return "local-only";
}

Result<std::vector<std::string>> normalize_vault_capabilities(const std::vector<std::string>& capabilities) {
    // Counted before duplicates are merged, so 33 copies of one name are refused.
    if (capabilities.size() > 32) return fail("vault_capabilities_invalid");
    // The set sorts by byte and drops repeats, so the same names in any order give the same list.
    // Case is kept: "Chat" and "chat" remain two entries.
    std::set<std::string> ordered;
    for (const auto& capability : capabilities) {
        auto trimmed = TRY(validate_vault_text_field("capability", capability, 64));
        // Narrower than the text rule above: "web search" passes that one but fails here on its
        // blank, with a different code.
        for (char c : trimmed)
            if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return fail("vault_capability_invalid");
        ordered.insert(std::move(trimmed));
    }
    return std::vector<std::string>(ordered.begin(), ordered.end());
}

Result<std::vector<std::string>> parse_vault_capabilities_json(std::string_view stored) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line turns into a code.
    auto parsed = nlohmann::json::parse(stored, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return fail("vault_capabilities_storage_invalid");
    std::vector<std::string> names;
    for (const auto& element : parsed) {
        if (!element.is_string()) return fail("vault_capabilities_storage_invalid");
        names.push_back(element.get<std::string>());
    }
    return normalize_vault_capabilities(names);
}

Result<std::string> hash_vault_request_metadata(const nlohmann::json& metadata) {
    auto hash = canonical_json_sha256_hex(metadata);
    if (!hash) return fail("vault_request_metadata_serialization_failed");
    return *hash;
}

Result<VaultProviderDescriptor> resolve_vault_provider(std::string_view provider) {
    std::string key;
    // Drops everything but ASCII letters and digits, so "x.ai" and "XAI" both become "xai", and
    // "Brave Search" becomes "bravesearch".
    for (char c : lower_ascii(trim_unicode_whitespace(provider)))
        if (is_ascii_alnum(c)) key.push_back(c);
    if (!key.empty()) {
        for (const auto& row : provider_catalog()) {
            if (std::ranges::find(row.keys, key) == row.keys.end()) continue;
            VaultProviderDescriptor out{std::string(row.id), std::string(row.label), {}};
            for (auto capability : row.capabilities) out.capabilities.emplace_back(capability);
            return out;
        }
    }
    return fail("vault_provider_unknown_choose_provider");
}

std::optional<std::string> resolve_core_provider_route(std::string_view provider) {
    auto resolved = resolve_vault_provider(provider);
    if (!resolved) return std::nullopt;
    const auto& id = resolved->provider_id;
    // Tests the resolved id, so an alias such as "codex" yields "openai". An empty result covers
    // both an unknown provider and a known one without a core route, such as "anthropic".
    if (id == "openai" || id == "openrouter" || id == "grok") return id;
    return std::nullopt;
}

}  // namespace orvel
