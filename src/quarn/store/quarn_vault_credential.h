#pragma once
// The provider credential the API vault resolves for an account, as the Quarn
// provider state needs it. The resolver is injected, so the store's tests can
// give an account a credential without a vault; without one it has none.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

struct QuarnVaultCredential {
    std::string provider_label;
    std::string credential_kind;   // "oauth" or "api_key"
    std::string secret_reference;  // opaque reference into the OS credential store
    std::string status;            // "verified" for a usable vault entry
};

// Connection of the store, owner account reference -> the credential or none.
using QuarnVaultCredentialResolver =
    std::function<Result<std::optional<QuarnVaultCredential>>(db::Connection&, std::string_view)>;

}  // namespace orvel
