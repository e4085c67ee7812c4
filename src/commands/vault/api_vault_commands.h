#pragma once
// Wrappers of the API vault commands: each decodes its "input" record, runs the
// vault operation inside the vault command frame and answers the result record.
#include <string_view>

#include "commands/command_table.h"
#include "vault/vault_verification.h"

namespace orvel {

// The live check a verification runs between its two frames: the entry's secret (an
// OAuth entry's "access_token") against its provider; a call that could not complete
// is passed false with quota "unknown". Blocks; writes nothing.
VaultVerificationProbeResult probe_vault_provider_credential(std::string_view provider_id,
                                                             std::string_view credential_kind,
                                                             std::string_view secret);

// Argument: input (VaultAuthorityIntent). Reply: ApiVaultSnapshot.
Result<CommandValue> read_api_vault_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (VaultAuthorityIntent). Reply: ApiVaultLockState.
Result<CommandValue> read_api_vault_lock_state_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> lock_api_vault_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> unlock_api_vault_command(const CommandContext& context, DecodedParameters& parameters);
// Reply of these: ApiVaultMutationResult.
Result<CommandValue> create_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> update_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> delete_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> select_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> claim_api_vault_legacy_entry_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> retry_api_vault_cleanup_command(const CommandContext& context, DecodedParameters& parameters);
// Asynchronous. Argument: input (EntryRevisionCommandInput). Reply: ApiVaultMutationResult.
Result<CommandValue> verify_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (RevealApiVaultEntryCommandInput). Reply: ApiVaultRevealResult.
Result<CommandValue> reveal_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters);

// Arguments: input (ListNodeAgentKeysCommandInput, MintNodeAgentKeyCommandInput or
// MutateNodeAgentKeyCommandInput). Replies: NodeAgentKeyList, NodeAgentKeyOperationResult.
Result<CommandValue> list_node_agent_keys_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> mint_node_agent_key_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> revoke_node_agent_key_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> regenerate_node_agent_key_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (VaultAuthorityIntent). Reply: VaultSyncProjection.
Result<CommandValue> read_api_vault_sync_projection_command(const CommandContext& context,
                                                            DecodedParameters& parameters);

}  // namespace orvel
