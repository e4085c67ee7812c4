#include "providers/oauth_records/legacy_provider_oauth_secret.h"

#include "platform/credential_store.h"

namespace orvel {

namespace {

using platform::CredentialErrorKind;

std::string describe(const platform::CredentialError& error, std::string_view action) {
    switch (error.kind) {
    case CredentialErrorKind::store_unavailable: return "Unable to initialize OS credential store: " + error.message;
    case CredentialErrorKind::entry_invalid: return "Unable to open OS credential store: " + error.message;
    default: return std::string(action) + ": " + error.message;
    }
}

}  // namespace

Result<std::optional<std::string>> read_legacy_provider_oauth_secret(std::string_view service,
                                                                     std::string_view reference) {
    auto loaded = platform::credential_store()->load_if_present(service, reference);
    if (!loaded) return fail(describe(loaded.error(), "Unable to read legacy OAuth secret from OS credential store"));
    return std::move(*loaded);
}

Status delete_legacy_provider_oauth_secret(std::string_view service, std::string_view reference) {
    auto removed = platform::credential_store()->remove(service, reference);
    if (!removed)
        return fail(describe(removed.error(), "Unable to delete legacy OAuth secret from OS credential store"));
    return {};
}

}  // namespace orvel
