#pragma once
// Account-scoped references of provider secrets: "account:<owner>:provider:<slug>:"
// followed by the kind of secret. A reference names a secret, never holds it.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

// The OS credential-store service of provider API keys; the entry's user is the reference.
inline constexpr std::string_view kProviderSecretService = "ORVEL_OS_PROVIDER_SECRET";

// "account:<owner>:provider:<slug>:", the slug by slugify_credential_segment.
std::string provider_credential_prefix(std::string_view provider, std::int64_t owner_account_id);

// "<prefix>secret-<32 hex of a fresh UUID v4>": a new reference on every call.
std::string format_provider_secret_credential_ref(std::string_view provider, std::int64_t owner_account_id);

// "<prefix>oauth-pending:<state>".
std::string format_pending_oauth_credential_ref(std::string_view provider, std::int64_t owner_account_id,
                                                std::string_view oauth_state);

// True when the owner is above 0 and the reference starts with that owner's prefix
// for that provider: only then may a secret be deleted in the owner's name.
bool is_account_scoped_credential_ref(std::string_view credential_ref, std::string_view provider,
                                      std::int64_t owner_account_id);

}  // namespace orvel
