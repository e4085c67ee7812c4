#pragma once
// The OS credential store: secrets kept by (service, user), each holding UTF-8 text.
// Every call blocks; callers on the asynchronous runtime run them on a blocking worker.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace orvel::platform {

// Where a credential-store call failed, so callers can word their own texts
// ("Unable to initialize OS credential store: ...", "Unable to open ...", ...).
enum class CredentialErrorKind {
    missing,            // no entry for (service, user); only load reports it
    store_unavailable,  // the store could not be initialised (no keyring, no session bus)
    entry_invalid,      // the entry could not be made (service or user empty or not UTF-8)
    read_failed,        // the entry exists but could not be read, or is not UTF-8 text
    write_failed,       // the entry could not be written
    delete_failed,      // the entry could not be deleted
};

// The store's own error text never holds the secret.
struct CredentialError {
    CredentialErrorKind kind;
    std::string message;

    bool is_missing() const { return kind == CredentialErrorKind::missing; }
    // Lets TRY pass a credential error on as a plain error text.
    operator std::string() const { return message; }
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;
using CredentialStatus = CredentialResult<void>;

// The user's text for a failed call: the store's own first two stages are worded
// the same for every caller; any other failure is `failed_action` then the store's text.
std::string describe_credential_error(const CredentialError& error, std::string_view failed_action);

// Text of a missing entry, shared by every back end.
inline constexpr std::string_view kCredentialMissingMessage = "no such entry in the credential store";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Opens the store without touching an entry: success when it is usable.
    // Failure kind: store_unavailable.
    virtual CredentialStatus open() = 0;

    // The entry's text. A missing entry fails with kind `missing`; other kinds:
    // store_unavailable, entry_invalid, read_failed.
    virtual CredentialResult<std::string> load(std::string_view service, std::string_view user) = 0;

    // Writes the entry, replacing any earlier text. Kinds: store_unavailable,
    // entry_invalid, write_failed.
    virtual CredentialStatus store(std::string_view service, std::string_view user, std::string_view secret) = 0;

    // Deletes the entry; a missing entry counts as deleted. Kinds: store_unavailable,
    // entry_invalid, delete_failed.
    virtual CredentialStatus remove(std::string_view service, std::string_view user) = 0;

    // As load, but a missing entry is success with nothing.
    CredentialResult<std::optional<std::string>> load_if_present(std::string_view service, std::string_view user);
};

// The Secret Service (GNOME Keyring, KWallet ...) through libsecret, under the schema
// "org.orvel.os.Credential" with the attributes "service" and "user".
class SecretServiceCredentialStore final : public CredentialStore {
public:
    CredentialStatus open() override;
    CredentialResult<std::string> load(std::string_view service, std::string_view user) override;
    CredentialStatus store(std::string_view service, std::string_view user, std::string_view secret) override;
    CredentialStatus remove(std::string_view service, std::string_view user) override;
};

enum class CredentialOperation { open, load, store, remove };

// An in-process store for unit tests; failures can be injected per operation.
// Thread-safe.
class MemoryCredentialStore final : public CredentialStore {
public:
    CredentialStatus open() override;
    CredentialResult<std::string> load(std::string_view service, std::string_view user) override;
    CredentialStatus store(std::string_view service, std::string_view user, std::string_view secret) override;
    CredentialStatus remove(std::string_view service, std::string_view user) override;

    // Every later call of `operation` fails with `error` (also a load of a missing
    // entry) until cleared. The injected error is returned as given.
    void inject_failure(CredentialOperation operation, CredentialError error);
    void clear_failure(CredentialOperation operation);
    void clear_failures();

    bool contains(std::string_view service, std::string_view user) const;
    std::size_t entry_count() const;

private:
    std::optional<CredentialError> injected(CredentialOperation operation) const;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string, std::less<>> entries_;
    std::map<CredentialOperation, CredentialError> failures_;
};

// The process-wide store: the Secret Service one unless a test replaced it.
std::shared_ptr<CredentialStore> credential_store();

// Replaces the process-wide store; nullptr restores the Secret Service one.
// Returns the replacement in force before (nullptr when there was none).
std::shared_ptr<CredentialStore> set_credential_store_for_testing(std::shared_ptr<CredentialStore> store);

// Installs a store for the lifetime of a test scope and restores the earlier one.
class ScopedCredentialStoreForTesting {
public:
    explicit ScopedCredentialStoreForTesting(std::shared_ptr<CredentialStore> store);
    ~ScopedCredentialStoreForTesting();
    ScopedCredentialStoreForTesting(const ScopedCredentialStoreForTesting&) = delete;
    ScopedCredentialStoreForTesting& operator=(const ScopedCredentialStoreForTesting&) = delete;

private:
    std::shared_ptr<CredentialStore> previous_;
};

}  // namespace orvel::platform
