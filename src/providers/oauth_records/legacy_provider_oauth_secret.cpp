#include "providers/oauth_records/legacy_provider_oauth_secret.h"

#include "platform/credential_store.h"

namespace orvel {

using platform::describe_credential_error;

Result<std::optional<std::string>> read_legacy_provider_oauth_secret(std::string_view service,
                                                                     std::string_view reference) {
    auto loaded = platform::credential_store()->load_if_present(service, reference);
    if (!loaded)
        return fail(describe_credential_error(loaded.error(),
                                              "Unable to read legacy OAuth secret from OS credential store: "));
    return std::move(*loaded);
}

Status delete_legacy_provider_oauth_secret(std::string_view service, std::string_view reference) {
    auto removed = platform::credential_store()->remove(service, reference);
    if (!removed)
        return fail(describe_credential_error(removed.error(),
                                              "Unable to delete legacy OAuth secret from OS credential store: "));
    return {};
}

}  // namespace orvel
