#include "providers/provider_api_secret.h"

#include "platform/credential_store.h"
#include "providers/provider_credential_ref.h"

namespace orvel {

using platform::describe_credential_error;

Status store_provider_api_secret(std::string_view credential_ref, std::string_view api_key) {
    auto store = platform::credential_store();
    auto stored = store->store(kProviderSecretService, credential_ref, api_key);
    if (!stored)
        return fail(describe_credential_error(stored.error(),
                                              "Unable to save provider secret in OS credential store: "));
    return {};
}

Result<std::string> load_provider_secret(std::string_view credential_ref) {
    auto store = platform::credential_store();
    auto loaded = store->load(kProviderSecretService, credential_ref);
    if (!loaded)
        return fail(describe_credential_error(loaded.error(),
                                              "Unable to load provider secret from OS credential store: "));
    return std::move(*loaded);
}

Status delete_provider_api_secret(std::string_view credential_ref) {
    auto store = platform::credential_store();
    auto removed = store->remove(kProviderSecretService, credential_ref);
    if (!removed)
        return fail(describe_credential_error(removed.error(),
                                              "Unable to delete provider secret from OS credential store: "));
    return {};
}

}  // namespace orvel
