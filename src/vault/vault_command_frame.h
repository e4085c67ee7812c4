#pragma once
// The frame every vault command runs in: the authority the caller states is
// checked against a read-only probe of orvel.db and against the live connection,
// under the account-authority transition lock, and the command's lock class is
// applied before its operation gets the vault context.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "account/account_authority.h"
#include "core/result.h"
#include "vault/vault_secret_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kVaultLockedToManage = "vault_locked_unlock_to_manage";
inline constexpr std::string_view kVaultLockedToReveal = "vault_locked_unlock_to_reveal";

struct VaultAuthorityIntent {
    std::string expected_account_ref;
    std::int64_t expected_authority_revision = 0;
};

enum class VaultLockClass { manage, reveal, none };

// Lent to one operation for one call.
struct VaultCommandContext {
    std::string owner_account_ref;
    std::string device_id;
    WorkspaceDatabase& db;
    VaultCredentialStore& store;
    // The live authority the frame checked; the verification's two frames compare theirs.
    AccountAuthority authority{};
};

// What the frame needs from the layers above it: the workspace root and the
// workspace initialisation (which runs every area's schema).
struct VaultFrameServices {
    std::function<Result<std::filesystem::path>()> resolve_root;
    std::function<Status(const std::filesystem::path&)> initialize_workspace;
    VaultCredentialStore* store = nullptr;  // the OS store when null
};

using VaultOperation = std::function<Result<std::string>(VaultCommandContext&)>;

// The operation's answer (JSON text) or the first error, unchanged.
Result<std::string> run_vault_command(const VaultFrameServices& services, const VaultAuthorityIntent& intent,
                                      VaultLockClass lock_class, const VaultOperation& operation);

// The same frame on a root the caller resolved (the verification's two frames).
Result<std::string> run_vault_command_at(const std::filesystem::path& root, const VaultFrameServices& services,
                                         const VaultAuthorityIntent& intent, VaultLockClass lock_class,
                                         const VaultOperation& operation);

Result<AccountAuthority> probe_vault_authority(const std::filesystem::path& root, const VaultAuthorityIntent& intent);
Result<AccountAuthority> check_vault_authority_intent(const AccountAuthority& authority,
                                                      const VaultAuthorityIntent& intent);
// Runs the vault migrations and reads (or makes) the device id.
Result<std::string> open_vault_command_context_device(WorkspaceDatabase& db, std::string_view owner_account_ref);

}  // namespace orvel
