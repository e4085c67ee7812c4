#pragma once
// The strict records the vault commands take as their one argument "input": an
// object (unknown keys refused) or an array of the values in key order. Only
// presence and JSON types are checked here; the operations check the values.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "vault/vault_command_frame.h"
#include "vault/vault_entry_operations.h"

namespace orvel {

template <class Fields>
struct WithVaultIntent {
    VaultAuthorityIntent intent;
    Fields fields;
};

struct RevealVaultEntryInput {
    std::string entry_id;
};

struct ListNodeAgentKeysInput {
    std::string request_id;
};

struct MintNodeAgentKeyInput {
    std::string request_id;
    std::string agent_id;
    std::string label;
    std::vector<std::string> scopes;  // empty when absent
};

struct MutateNodeAgentKeyInput {
    std::string request_id;
    std::string key_id;
    std::int64_t expected_revision = 0;
};

Result<VaultAuthorityIntent> decode_vault_authority_intent(const nlohmann::json& value);
Result<WithVaultIntent<CreateVaultEntryInput>> decode_create_vault_entry_input(const nlohmann::json& value);
Result<WithVaultIntent<UpdateVaultEntryInput>> decode_update_vault_entry_input(const nlohmann::json& value);
Result<WithVaultIntent<EntryRevisionInput>> decode_entry_revision_input(const nlohmann::json& value);
Result<WithVaultIntent<RevealVaultEntryInput>> decode_reveal_vault_entry_input(const nlohmann::json& value);
Result<WithVaultIntent<RetryVaultCleanupInput>> decode_retry_vault_cleanup_input(const nlohmann::json& value);
Result<WithVaultIntent<ClaimLegacyVaultEntryInput>> decode_claim_legacy_vault_entry_input(const nlohmann::json& value);
Result<WithVaultIntent<ListNodeAgentKeysInput>> decode_list_node_agent_keys_input(const nlohmann::json& value);
Result<WithVaultIntent<MintNodeAgentKeyInput>> decode_mint_node_agent_key_input(const nlohmann::json& value);
Result<WithVaultIntent<MutateNodeAgentKeyInput>> decode_mutate_node_agent_key_input(const nlohmann::json& value);

}  // namespace orvel
