#pragma once
// Live verification of one entry: a first frame takes a ticket (entry, secret and a
// salted digest of it), the provider is probed with no lock and no connection held,
// and a second frame records the outcome only if nothing moved in between.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/result.h"
#include "vault/vault_command_frame.h"
#include "vault/vault_entry_operations.h"
#include "vault/vault_identifiers.h"

namespace orvel {

struct VaultVerificationProbeResult {
    bool passed = false;
    std::string quota_state;  // available, exhausted, limited or unknown
};

struct VaultVerificationTicket {
    EntryRevisionInput input;
    std::string request_hash;
    AccountAuthority authority;
    VaultEntry entry;
    std::string secret;  // wiped with the ticket
    std::optional<SaltedSecretDigest> binding;

    VaultVerificationTicket() = default;
    VaultVerificationTicket(VaultVerificationTicket&&) = default;
    VaultVerificationTicket& operator=(VaultVerificationTicket&&) = default;
    ~VaultVerificationTicket();
};

// "available" when passed; else by the detail's words: quota with exhaust/exceed,
// rate limit, too many requests; else "unknown".
std::string classify_provider_quota_state(bool passed, std::string_view detail);

// The ticket, or the answer of a replayed request (JSON text).
using VaultVerificationStart = std::variant<VaultVerificationTicket, std::string>;

Result<VaultVerificationStart> begin_vault_entry_verification(const std::filesystem::path& root,
                                                              const VaultFrameServices& services,
                                                              const VaultAuthorityIntent& intent,
                                                              const EntryRevisionInput& input);
// The ApiVaultMutationResult text, or the first reason nothing was recorded.
Result<std::string> finish_vault_entry_verification(const std::filesystem::path& root,
                                                    const VaultFrameServices& services,
                                                    const VaultAuthorityIntent& intent,
                                                    const VaultVerificationTicket& ticket,
                                                    const VaultVerificationProbeResult& probe);


}  // namespace orvel
