#pragma once
// Node agent keys as the node routes use them: the vault verifies a presented
// key against the account's stored digests and records each served call.
#include "vault/node_key_authentication.h"

namespace orvel {

using VerifiedNodeAgentKey = NodeAgentKeyPrincipal;

}  // namespace orvel
