/*
 * Serves the vault and node agent key commands. A call's input is decoded from slot 0 first, so a
 * malformed one is refused before the workspace is touched. The operation then runs as a lambda
 * inside run_vault_command, given the shared frame services, the caller's authority intent and a
 * lock class, and answer wraps the encoded text. Verification differs: it begins in one step, asks
 * the provider on the blocking pool, and finishes in another step.
 */
#include "commands/vault/api_vault_commands.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "commands/blocking_operation.h"
#include "commands/command_runtime.h"
#include "core/text.h"
#include "provider_setup/provider_verification.h"
#include "snapshot/initialize_workspace.h"
#include "vault/node_agent_keys.h"
#include "vault/vault_secret_live_check.h"
#include "vault/vault_secret_store.h"
#include "vault/vault_sync_export.h"
#include "vault/vault_command_inputs.h"
#include "vault/vault_entry_operations.h"
#include "vault/vault_results.h"
#include "vault/vault_snapshot.h"
#include "vault/vault_unlock_set.h"
#include "workspace/workspace_paths.h"

namespace orvel {
namespace {

// Built on first use and then shared by reference for the life of the process; if several threads
// arrive at once, C++ lets one build it while the others wait.
const VaultFrameServices& frame_services() {
    static const VaultFrameServices services{
        .resolve_root = [] { return resolve_workspace_root(); },
        // The schema and default rows; the snapshot is the workspace's own to read and publish.
        .initialize_workspace = [](const std::filesystem::path& root) -> Status { return prepare_workspace(root); },
        .store = nullptr,
    };
    return services;
}

// The create and reveal inputs may hold a secret; their refusals quote no value of theirs
// beyond what the reader names, and nothing here logs them.
template <class Record>
Result<Record> decoded_input(const CommandContext& context, DecodedParameters& parameters,
                             Result<Record> (*decode)(const nlohmann::json&)) {
    // The record type is deduced from the decoder passed in, so a caller names only the decoder.
    // Slot 0 is the only parameter these commands read.
    auto record = decode(parameters.value(0));
    if (!record) return fail(invalid_args_text(context.command, "input", record.error()));
    return record;
}

// The text is already JSON and goes out as it stands. An error is passed on unchanged, so callers
// can hand over a frame's result without testing it.
Result<CommandValue> answer(Result<std::string> text) {
    if (!text) return fail(std::move(text).error());
    return CommandValue::json_text(std::move(*text));
}

// Input is deduced from the decoder, and the operation is called with fields of that type, so
// pairing a decoder with an operation for unrelated fields does not compile. The intent is split
// off here: the frame gets it, the operation gets the fields.
template <class Input, class Operation>
Result<CommandValue> run_mutation(const CommandContext& context, DecodedParameters& parameters,
                                  Result<WithVaultIntent<Input>> (*decode)(const nlohmann::json&),
                                  Operation operation) {
    const auto input = TRY(decoded_input(context, parameters, decode));
    // The lambda borrows input and operation by reference, which holds because the frame returns
    // its text before this function ends.
    return answer(run_vault_command(frame_services(), input.intent, VaultLockClass::manage,
                                    [&](VaultCommandContext& vault) -> Result<std::string> {
                                        return encode_vault_mutation_result(TRY(operation(vault, input.fields)));
                                    }));
}

// change has three meanings: nullopt reads the state, false locks, true unlocks.
Result<CommandValue> lock_state_command(const CommandContext& context, DecodedParameters& parameters,
                                        std::optional<bool> change) {
    const auto intent = TRY(decoded_input(context, parameters, &decode_vault_authority_intent));
    // The lambda ignores the vault context, because the lock state is looked up by account ref and
    // authority revision, both taken from the intent.
    return answer(run_vault_command(frame_services(), intent, VaultLockClass::none,
                                    [&](VaultCommandContext&) -> Result<std::string> {
                                        // Tests whether a change was asked for, not its value:
                                        // when locking, change holds false, the branch is still
                                        // taken and set_vault_owner_unlocked receives false.
                                        if (change) {
                                            TRY(set_vault_owner_unlocked(intent.expected_account_ref,
                                                                         intent.expected_authority_revision, *change));
                                            // The reply repeats the value just set instead of
                                            // reading it back; a failed set has already left
                                            // through TRY.
                                            return encode_vault_lock_state(*change);
                                        }
                                        return encode_vault_lock_state(TRY(is_vault_owner_unlocked(
                                            intent.expected_account_ref, intent.expected_authority_revision)));
                                    }));
}

}  // namespace

Result<CommandValue> read_api_vault_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto intent = TRY(decoded_input(context, parameters, &decode_vault_authority_intent));
    // Reading the snapshot takes the manage class just as the mutations do; the none class is left
    // to the lock state and sync projection commands.
    return answer(run_vault_command(frame_services(), intent, VaultLockClass::manage,
                                    [](VaultCommandContext& vault) -> Result<std::string> {
                                        return encode_vault_snapshot(TRY(read_vault_snapshot(vault)));
                                    }));
}

Result<CommandValue> read_api_vault_lock_state_command(const CommandContext& context, DecodedParameters& parameters) {
    return lock_state_command(context, parameters, std::nullopt);
}

Result<CommandValue> lock_api_vault_command(const CommandContext& context, DecodedParameters& parameters) {
    return lock_state_command(context, parameters, false);
}

Result<CommandValue> unlock_api_vault_command(const CommandContext& context, DecodedParameters& parameters) {
    return lock_state_command(context, parameters, true);
}

Result<CommandValue> create_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters) {
    return run_mutation(context, parameters, &decode_create_vault_entry_input, &create_vault_entry);
}

Result<CommandValue> update_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters) {
    return run_mutation(context, parameters, &decode_update_vault_entry_input, &update_vault_entry);
}

Result<CommandValue> delete_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters) {
    return run_mutation(context, parameters, &decode_entry_revision_input, &delete_vault_entry);
}

Result<CommandValue> select_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters) {
    // Takes the same input record as delete, so only the operation passed here separates the two
    // commands.
    return run_mutation(context, parameters, &decode_entry_revision_input, &select_vault_entry);
}

Result<CommandValue> retry_api_vault_cleanup_command(const CommandContext& context, DecodedParameters& parameters) {
    return run_mutation(context, parameters, &decode_retry_vault_cleanup_input, &retry_vault_cleanup);
}

Result<CommandValue> claim_api_vault_legacy_entry_command(const CommandContext& context, DecodedParameters& parameters) {
    return run_mutation(context, parameters, &decode_claim_legacy_vault_entry_input, &claim_vault_legacy_entry);
}

VaultVerificationProbeResult probe_vault_provider_credential(std::string_view provider_id,
                                                             std::string_view credential_kind,
                                                             std::string_view secret) {
    // The lambda is the step that contacts the provider, and it cuts the check's result down to ok
    // and message. A check that fails leaves through TRY as an error, while a completed check that
    // was not passed is a verdict with ok false.
    return verify_vault_secret_live(
        provider_id, credential_kind, secret,
        [](const ProviderState& state, const std::string& label,
           const std::string& credential) -> Result<ProviderLiveVerdict> {
            auto checked = TRY(verify_provider_credential_live(state, label, credential));
            return ProviderLiveVerdict{checked.ok, std::move(checked.message)};
        });
}

Result<CommandValue> verify_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(decoded_input(context, parameters, &decode_entry_revision_input));
    // Resolved once and captured below, so that beginning and finishing work on the same
    // workspace.
    const auto root = TRY(resolve_workspace_root());
    auto start = TRY(begin_vault_entry_verification(root, frame_services(), input.intent, input.fields));
    // The start holds either a finished reply or a ticket for a check still to be made. With a
    // reply in hand the provider is not asked and there is nothing to finish.
    if (auto* replayed = std::get_if<std::string>(&start)) return CommandValue::json_text(std::move(*replayed));
    // No lock and no connection is held while the provider answers.
    auto ticket = std::make_shared<VaultVerificationTicket>(std::move(std::get<VaultVerificationTicket>(start)));
    // The two lambdas may run after this function has returned, so they own what they use: root
    // and intent are copies, and the ticket, which carries the secret, is shared and freed with
    // its last holder.
    return answer_after_blocking(
        context,
        [ticket] {
            return probe_vault_provider_credential(ticket->entry.provider_id, ticket->entry.credential_kind,
                                                   ticket->secret);
        },
        [root, intent = input.intent, ticket](Result<VaultVerificationProbeResult> probe) -> Result<CommandValue> {
            // An empty probe means the blocking task itself failed. A credential that did not pass
            // arrives as a filled probe and goes on to finish_vault_entry_verification.
            if (!probe) return fail("vault_provider_verification_task_failed");
            return answer(finish_vault_entry_verification(root, frame_services(), intent, *ticket, *probe));
        });
}

Result<CommandValue> reveal_api_vault_entry_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(decoded_input(context, parameters, &decode_reveal_vault_entry_input));
    // This is the one command here that names the reveal class; a lock class is chosen per
    // command, so a changed one alters what the frame is asked for.
    return answer(run_vault_command(frame_services(), input.intent, VaultLockClass::reveal,
                                    [&](VaultCommandContext& vault) -> Result<std::string> {
                                        auto revealed = TRY(reveal_vault_entry(vault, input.fields.entry_id));
                                        return encode_vault_reveal_result(revealed);
                                    }));
}

Result<CommandValue> list_node_agent_keys_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(decoded_input(context, parameters, &decode_list_node_agent_keys_input));
    return answer(run_vault_command(frame_services(), input.intent, VaultLockClass::manage,
                                    [&](VaultCommandContext& vault) -> Result<std::string> {
                                        return encode_node_agent_key_list(
                                            TRY(list_vault_agent_keys(vault, input.fields.request_id)));
                                    }));
}

Result<CommandValue> mint_node_agent_key_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(decoded_input(context, parameters, &decode_mint_node_agent_key_input));
    const auto& f = input.fields;
    return answer(run_vault_command(frame_services(), input.intent, VaultLockClass::manage,
                                    [&](VaultCommandContext& vault) -> Result<std::string> {
                                        // Label and scopes pass through as decoded, with no check
                                        // in this body; the encoder runs only after minting
                                        // succeeded.
                                        auto minted = TRY(mint_vault_agent_key(vault, f.request_id, f.agent_id,
                                                                               f.label, f.scopes));
                                        return encode_node_agent_key_operation_result(minted);
                                    }));
}

Result<CommandValue> revoke_node_agent_key_command(const CommandContext& context, DecodedParameters& parameters) {
    // Revoke and regenerate share this record. It names the key and the revision the caller
    // expects, and both are handed to the operation without being compared here.
    const auto input = TRY(decoded_input(context, parameters, &decode_mutate_node_agent_key_input));
    const auto& f = input.fields;
    return answer(run_vault_command(frame_services(), input.intent, VaultLockClass::manage,
                                    [&](VaultCommandContext& vault) -> Result<std::string> {
                                        auto revoked = TRY(revoke_vault_agent_key(vault, f.request_id, f.key_id,
                                                                                  f.expected_revision));
                                        return encode_node_agent_key_operation_result(revoked);
                                    }));
}

Result<CommandValue> regenerate_node_agent_key_command(const CommandContext& context, DecodedParameters& parameters) {
    const auto input = TRY(decoded_input(context, parameters, &decode_mutate_node_agent_key_input));
    const auto& f = input.fields;
    return answer(run_vault_command(frame_services(), input.intent, VaultLockClass::manage,
                                    [&](VaultCommandContext& vault) -> Result<std::string> {
                                        // Answers through the same encoder as mint and revoke, so
                                        // the three replies can be read alike.
                                        auto regenerated = TRY(regenerate_vault_agent_key(
                                            vault, f.request_id, f.key_id, f.expected_revision));
                                        return encode_node_agent_key_operation_result(regenerated);
                                    }));
}

Result<CommandValue> read_api_vault_sync_projection_command(const CommandContext& context,
                                                            DecodedParameters& parameters) {
    const auto intent = TRY(decoded_input(context, parameters, &decode_vault_authority_intent));
    // Uses the none class like the lock state commands, but unlike them works through the vault
    // context the frame supplies.
    return answer(run_vault_command(frame_services(), intent, VaultLockClass::none,
                                    [](VaultCommandContext& vault) -> Result<std::string> {
                                        return VaultSyncProjection_serialize(TRY(export_vault_sync_projection(vault)));
                                    }));
}

}  // namespace orvel
