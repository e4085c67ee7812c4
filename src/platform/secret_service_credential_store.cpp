/*
 * Keeps secrets in the desktop's Secret Service through libsecret, each entry found by a service
 * text and a user text. Every operation first gets a service proxy from connect(), and load, store
 * and remove then have address() check the two texts and turn them into the attribute table that
 * libsecret matches on. The calls are synchronous and pass no cancellable, so a caller blocks
 * until the service has answered. The smart pointer aliases release what libsecret and GLib hand
 * back, on early returns too.
 */
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "core/text.h"
#include "platform/credential_checks.h"
#include "platform/credential_store.h"

namespace orvel::platform {

namespace {

// With SECRET_SCHEMA_NONE the schema name is matched along with the attributes, so changing the
// name or an attribute key would leave entries already stored unfindable.
const SecretSchema kCredentialSchema = {
    "org.orvel.os.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// unique_ptr skips its deleter for null, which matters here because g_error_free does not accept a
// null pointer.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GHashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Only the store's own message: the secret never reaches an error text.
CredentialError failure(CredentialErrorKind kind, GError* raw_error, const char* fallback) {
    // Takes ownership of raw_error, which may be null. The message is copied into the result
    // before the GError is freed on return, so callers must not free or read it afterwards.
    ErrorPtr error(raw_error);
    return {kind, error && error->message ? std::string(error->message) : std::string(fallback)};
}

CredentialResult<ServicePtr> connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service)
        return std::unexpected(
            failure(CredentialErrorKind::store_unavailable, error, "the Secret Service is not available"));
    if (error) g_error_free(error);
    return ServicePtr(service);
}

// The table holds its own duplicates, so moving an entry, which may relocate the characters of a
// short string, cannot leave the attributes dangling.
struct EntryAddress {
    std::string service;
    std::string user;
    AttributesPtr attributes;  // owns copies of the two texts
};

CredentialResult<EntryAddress> address(std::string_view service, std::string_view user) {
    if (auto invalid = check_credential_address(service, user)) return std::unexpected(*invalid);
    // No destructor for keys, since they are string literals; the values come from g_strdup and
    // are released with g_free.
    EntryAddress entry{std::string(service), std::string(user),
                       AttributesPtr(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free))};
    g_hash_table_insert(entry.attributes.get(), const_cast<char*>("service"), g_strdup(entry.service.c_str()));
    g_hash_table_insert(entry.attributes.get(), const_cast<char*>("user"), g_strdup(entry.user.c_str()));
    return entry;
}

}  // namespace

// Only probes that the service can be reached: the proxy is dropped again, and later operations
// connect for themselves.
CredentialStatus SecretServiceCredentialStore::open() {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service).error());
    return {};
}

CredentialResult<std::string> SecretServiceCredentialStore::load(std::string_view service_name,
                                                                 std::string_view user) {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service).error());
    auto entry = address(service_name, user);
    if (!entry) return std::unexpected(std::move(entry).error());
    GError* error = nullptr;
    ValuePtr value(secret_service_lookup_sync(service->get(), &kCredentialSchema, entry->attributes.get(), nullptr,
                                              &error));
    // A null value stands for both a failed lookup and no match, so the error has to be tested
    // first; otherwise a failed read would be reported as a missing entry.
    if (error)
        return std::unexpected(failure(CredentialErrorKind::read_failed, error, "the entry could not be read"));
    if (!value) return std::unexpected(CredentialError{CredentialErrorKind::missing, std::string(kCredentialMissingMessage)});
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // An empty stored secret gives an empty text and loads successfully, unlike a missing entry.
    std::string_view text(data ? data : "", data ? length : 0);
    if (!is_valid_utf8(text))
        return std::unexpected(CredentialError{CredentialErrorKind::read_failed, "the stored secret is not UTF-8 text"});
    return std::string(text);
}

CredentialStatus SecretServiceCredentialStore::store(std::string_view service_name, std::string_view user,
                                                     std::string_view secret) {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service).error());
    auto entry = address(service_name, user);
    if (!entry) return std::unexpected(std::move(entry).error());
    if (auto invalid = check_credential_secret(secret)) return std::unexpected(*invalid);
    // The explicit size is needed because a string_view need not end in a null byte; a length of
    // -1 would make libsecret look for one.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    std::string label = "ORVEL OS " + entry->service + " " + entry->user;
    GError* error = nullptr;
    // An entry with the same attributes is replaced, so storing twice for one service and user
    // keeps the later secret. The label is only for display and plays no part in lookups.
    gboolean stored = secret_service_store_sync(service->get(), &kCredentialSchema, entry->attributes.get(),
                                                SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                                &error);
    if (!stored || error)
        return std::unexpected(failure(CredentialErrorKind::write_failed, error, "the entry could not be written"));
    return {};
}

CredentialStatus SecretServiceCredentialStore::remove(std::string_view service_name, std::string_view user) {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service).error());
    auto entry = address(service_name, user);
    if (!entry) return std::unexpected(std::move(entry).error());
    GError* error = nullptr;
    // FALSE without an error means nothing matched: the entry is already gone.
    secret_service_clear_sync(service->get(), &kCredentialSchema, entry->attributes.get(), nullptr, &error);
    if (error)
        return std::unexpected(failure(CredentialErrorKind::delete_failed, error, "the entry could not be deleted"));
    return {};
}

}  // namespace orvel::platform
