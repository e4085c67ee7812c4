#pragma once
// The Quarn field cipher. Every sensitive Quarn value is kept only as a sealed
// field: a small JSON envelope whose inner ciphertext is a protected continuity
// field under the continuity data key, bound to (owner, entity kind, entity id,
// field) so a value moved to another row, column or account does not open.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/connection_pool.h"
#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/field_at_rest.h"
#include "platform/credential_store.h"

namespace orvel {

inline constexpr std::string_view kQuarnFieldAlgorithm = "AES-256-GCM/orvel-field:v3";
inline constexpr std::string_view kQuarnFieldAlgorithmV2 = "AES-256-GCM/orvel-field:v2";
inline constexpr std::string_view kQuarnFieldKeyId = "platform-continuity-data";
inline constexpr std::string_view kQuarnFieldNonce = "embedded-authenticated-envelope";
inline constexpr std::string_view kQuarnFieldCiphertextPrefix = "orvel-field:v3:";

struct QuarnFieldBinding {
    std::string owner_account_ref;
    std::string domain;
    std::string entity_kind;
    std::string entity_id;
    std::string field;
    std::int64_t version = 0;
};

QuarnFieldBinding build_quarn_field_binding(std::string_view owner_account_ref, std::string_view entity_kind,
                                            std::string_view entity_id, std::string_view field);

// The field-at-rest binding a Quarn field's inner ciphertext is sealed under.
ProtectedFieldBinding quarn_field_purpose(const QuarnFieldBinding& binding);

// "Quarn field cipher context is invalid" unless the owner is canonical, the
// domain "quarn", kind, id and field non-blank and the version positive.
Status check_quarn_field_binding(const QuarnFieldBinding& binding);

struct QuarnSealedField {
    std::optional<std::string> account_ref;
    std::string algorithm;
    std::string key_id;
    std::string nonce;
    std::string ciphertext;
};

// Compact, keys in the order accountRef, algorithm, keyId, nonce, ciphertext;
// a missing accountRef is written as null.
std::string write_quarn_sealed_field_json(const QuarnSealedField& field);
// One object with white space around it; the four text keys required, accountRef
// optional (absent or null), other keys ignored, a repeated key or trailing text refused.
Result<QuarnSealedField> read_quarn_sealed_field_json(std::string_view text);

// A sealed field's members as views into a text in the very form
// write_quarn_sealed_field_json writes; nothing for any other form, which
// read_quarn_sealed_field_json still reads.
struct QuarnSealedFieldView {
    std::optional<std::string_view> account_ref;
    std::string_view algorithm, key_id, nonce, ciphertext;
};
std::optional<QuarnSealedFieldView> read_written_quarn_sealed_field(std::string_view text);

class QuarnFieldCipher {
public:
    virtual ~QuarnFieldCipher() = default;
    virtual Result<QuarnSealedField> seal(const QuarnFieldBinding& binding, std::string_view plaintext) const = 0;
    virtual Result<std::string> open(const QuarnFieldBinding& binding, const QuarnSealedField& field) const = 0;
    // Whether opening a sealed value proves it (the production cipher answers yes).
    virtual bool authenticates_sealed_fields() const = 0;

    // The plaintexts of stored texts this cipher sealed or opened, by binding and
    // stored text, for its lifetime (one command or one run): a run reads its
    // conversation every round, and a stored text under one binding always opens
    // to the same plaintext. Bounded: when full, all of it is dropped.
    std::optional<std::string> remembered_plaintext(const QuarnFieldBinding& binding, std::string_view stored) const;
    void remember_plaintext(const QuarnFieldBinding& binding, std::string_view stored,
                            std::string_view plaintext) const;
    // The same by a key made once with remembered_key_of, for a lookup that
    // may be followed by a store: the key holds the whole stored text.
    static std::string remembered_key_of(const QuarnFieldBinding& binding, std::string_view stored);
    std::optional<std::string> remembered_plaintext(const std::string& key) const;
    void remember_plaintext(std::string key, std::string_view plaintext) const;

private:
    // A key holds a whole stored text, which a lookup and a store would each
    // hash whole: the key's start (its binding), middle (random ciphertext)
    // and end tell keys apart as well, and keys of equal hash are still
    // compared whole.
    struct RememberedKeyHash {
        std::size_t operator()(const std::string& key) const noexcept;
    };

    mutable std::mutex remembered_mutex_;
    mutable std::unordered_map<std::string, std::string, RememberedKeyHash> remembered_;
    mutable std::size_t remembered_bytes_ = 0;
};

// The production cipher over the workspace database. Seals and opens work on a
// connection of the cipher's own, apart from the store's and its transaction;
// it is opened at the first call and kept, with the keys it read, for the
// cipher's lifetime (one command or one run), so a conversation of hundreds of
// sealed rows is not hundreds of connections and credential-store reads. Calls
// from several threads take turns on it.
class QuarnPlatformFieldCipher final : public QuarnFieldCipher {
public:
    // credentials: nullptr means the process-wide credential store.
    explicit QuarnPlatformFieldCipher(std::filesystem::path database_path,
                                      std::shared_ptr<platform::CredentialStore> credentials = nullptr);

    Result<QuarnSealedField> seal(const QuarnFieldBinding& binding, std::string_view plaintext) const override;
    Result<std::string> open(const QuarnFieldBinding& binding, const QuarnSealedField& field) const override;
    bool authenticates_sealed_fields() const override { return true; }

    const std::filesystem::path& database_path() const { return database_path_; }
    std::shared_ptr<platform::CredentialStore> credentials() const;

private:
    struct Storage {
        db::PooledConnection connection;
        ContinuityDataKeyStore keys;
        // Each data key's row is read once per cipher, not once per value opened.
        ContinuityDataKeyCache opened_keys;
    };
    // The storage, opened on first use; the caller holds mutex_.
    Result<Storage*> storage() const;

    std::filesystem::path database_path_;
    std::shared_ptr<platform::CredentialStore> credentials_;
    mutable std::mutex mutex_;
    mutable std::unique_ptr<Storage> storage_;
};

// The envelope text of the sealed plaintext.
Result<std::string> seal_quarn_field(const QuarnFieldCipher& cipher, const QuarnFieldBinding& binding,
                                     std::string_view plaintext);
// The plaintext of a stored envelope text.
Result<std::string> open_quarn_sealed_field(const QuarnFieldCipher& cipher, const QuarnFieldBinding& binding,
                                            std::string_view stored);

// Rebinds a stored envelope to the account that owns its row, on the migration's
// own connection and transaction: returns the account-bound v3 envelope text
// (the same text when it already is one) after authenticating it.
Result<std::string> open_quarn_sealed_field_for_migration(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                          std::string_view row_owner,
                                                          const QuarnFieldBinding& binding, std::string_view stored);

}  // namespace orvel
