/*
 * Opens the field cipher of one account, creating its key on first use; owner 7 uses the entry
 * "account:7:provider-oauth".
 */
#include "providers/oauth_records/provider_oauth_cipher.h"

#include <string>

namespace orvel {

Result<MemoryFieldCipher> open_provider_oauth_cipher(std::int64_t owner_account_id) {
    // Checked before the key lookup, so an invalid owner never causes a key to be created.
    if (owner_account_id <= 0) return fail("Encrypted OAuth storage requires a valid account owner.");
    auto cipher = get_or_create_field_cipher_key(
        kProviderTokenCipherService, "account:" + std::to_string(owner_account_id) + ":provider-oauth",
        "key.provider.oauth");
    if (!cipher)
        return fail("Unable to unlock encrypted OAuth storage because its OS-protected encryption key is "
                    "unavailable: " +
                    cipher.error());
    return cipher;
}

}  // namespace orvel
