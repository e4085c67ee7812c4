#pragma once
// Whether the OS credential store the vault keeps its secrets in can be used.
#include "core/result.h"

namespace orvel {

// Opens the credential store once per process, on first use, and keeps the
// answer: success, or "vault_secure_storage_unavailable".
Status vault_secure_storage_status();

}  // namespace orvel
