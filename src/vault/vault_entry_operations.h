/*
 * Declares the inputs and entry points for creating, changing, choosing, removing and revealing
 * vault entries. The mutating calls take a request id and return a VaultMutationResult with the
 * receipt id and a snapshot. Revealing takes just an entry id and returns the secret.
 */
#pragma once
// The operations on one owner's vault entries. Each runs inside the command frame
// (the transition lock held), follows the request-id receipt protocol, and calls
// the credential store only between database transactions.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "vault/vault_command_frame.h"
#include "vault/vault_entry_records.h"

namespace orvel {

// Carries a secret, so it can be moved but not copied: declaring the move operations removes the
// implicit copies. The default constructor has to be spelled out for the same reason.
struct CreateVaultEntryInput {
    std::string request_id;
    std::optional<std::string> provider;
    std::string friendly_label;
    std::string secret;
    std::int64_t priority = 0;
    bool is_default = false;
    std::string sync_policy;

    CreateVaultEntryInput() = default;
    CreateVaultEntryInput(CreateVaultEntryInput&&) = default;
    CreateVaultEntryInput& operator=(CreateVaultEntryInput&&) = default;
    ~CreateVaultEntryInput();
};

// A full replacement and not a patch. A caller must fill in values it wants to keep, because an
// untouched priority is stored as 0 and an untouched is_default as false.
struct UpdateVaultEntryInput {
    std::string request_id;
    std::string entry_id;
    std::int64_t expected_revision = 0;
    std::string friendly_label;
    std::int64_t priority = 0;
    bool is_default = false;
    std::string sync_policy;
};

// Shared by select and delete; expected_revision is the revision the caller last saw.
struct EntryRevisionInput {
    std::string request_id;
    std::string entry_id;
    std::int64_t expected_revision = 0;
};

// Needs no revision, since a retry is judged by the entry's status and its queue row.
struct RetryVaultCleanupInput {
    std::string request_id;
    std::string entry_id;
};

// Confirmation starts as false, so it has to be given explicitly.
struct ClaimLegacyVaultEntryInput {
    std::string request_id;
    std::string quarantine_id;
    bool user_confirmed = false;
    std::string friendly_label;
    std::int64_t priority = 0;
    bool is_default = false;
    std::string sync_policy;
};

Result<VaultMutationResult> create_vault_entry(VaultCommandContext& context, const CreateVaultEntryInput& input);
Result<VaultMutationResult> update_vault_entry(VaultCommandContext& context, const UpdateVaultEntryInput& input);
Result<VaultMutationResult> select_vault_entry(VaultCommandContext& context, const EntryRevisionInput& input);
Result<VaultMutationResult> delete_vault_entry(VaultCommandContext& context, const EntryRevisionInput& input);
Result<VaultMutationResult> retry_vault_cleanup(VaultCommandContext& context, const RetryVaultCleanupInput& input);
Result<VaultMutationResult> claim_vault_legacy_entry(VaultCommandContext& context,
                                                     const ClaimLegacyVaultEntryInput& input);
Result<VaultRevealedSecret> reveal_vault_entry(VaultCommandContext& context, std::string_view entry_id);

}  // namespace orvel
