#pragma once
// The per-account cipher of sealed provider OAuth secrets; its key lives only in
// the OS credential store (service ORVEL_OS_PROVIDER_TOKEN_CIPHER).
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "memory/cipher/memory_field_cipher.h"

namespace orvel {

inline constexpr std::string_view kProviderTokenCipherService = "ORVEL_OS_PROVIDER_TOKEN_CIPHER";

// Owner 0 or below: "Encrypted OAuth storage requires a valid account owner.".
Result<MemoryFieldCipher> open_provider_oauth_cipher(std::int64_t owner_account_id);

}  // namespace orvel
