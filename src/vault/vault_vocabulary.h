#pragma once
// The vault's pure rules: identifier shapes, bounded texts with the secret-shape
// test, the stored and synchronised vocabularies, capabilities, the
// provider catalog and the request hash. Every failure is a bare snake_case code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

inline constexpr std::int64_t kVaultMaxPriority = 10000;
inline constexpr std::size_t kVaultFriendlyLabelMaxBytes = 120;
inline constexpr std::size_t kVaultSyncedFriendlyLabelMaxBytes = 160;
inline constexpr std::size_t kVaultProviderLabelMaxBytes = 80;
inline constexpr std::size_t kVaultQuotaDetailMaxBytes = 160;

Status validate_vault_entry_id(std::string_view text);
Status validate_vault_agent_key_id(std::string_view text);
Status validate_vault_device_id(std::string_view text);
Status validate_vault_request_id(std::string_view text);
// Signed so a negative priority from the wire is refused the same way.
Status validate_vault_priority(std::int64_t priority);
Status validate_vault_timestamp(std::string_view text);

// Credential prefixes (any ASCII case), or 24+ ASCII letters and digits only.
bool looks_like_secret(std::string_view text);

// The trimmed text, or "vault_<field>_invalid_or_secret_shaped".
Result<std::string> validate_vault_text_field(std::string_view field, std::string_view text, std::size_t max_bytes);

// One of the five stored sync policies, exactly.
Status validate_vault_sync_policy(std::string_view policy);
Result<std::string> normalize_vault_sync_policy(std::string_view received);
Result<std::string> map_vault_sync_health_state(std::string_view received);
Result<std::string> map_vault_sync_status(std::string_view received);
std::string secret_sync_state_for_policy(std::string_view stored_policy);

Result<std::vector<std::string>> normalize_vault_capabilities(const std::vector<std::string>& capabilities);
Result<std::vector<std::string>> parse_vault_capabilities_json(std::string_view stored);

// SHA-256 of the canonical JSON text of a request's metadata.
Result<std::string> hash_vault_request_metadata(const nlohmann::json& metadata);

struct VaultProviderDescriptor {
    std::string provider_id;
    std::string provider_label;
    std::vector<std::string> capabilities;
};

Result<VaultProviderDescriptor> resolve_vault_provider(std::string_view provider);
// "openai", "openrouter" or "grok" for a provider the built-in agent runs on.
std::optional<std::string> resolve_core_provider_route(std::string_view provider);

}  // namespace orvel
