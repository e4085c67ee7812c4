#include "providers/oauth_records/sealed_provider_oauth_storage.h"

#include <limits>

#include "core/database.h"
#include "core/time.h"
#include "providers/oauth_records/legacy_provider_oauth_secret.h"
#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"

namespace orvel {

namespace {

constexpr std::string_view kTableSql = R"sql(
CREATE TABLE IF NOT EXISTS provider_oauth_sealed_secrets (
  owner_account_id INTEGER NOT NULL CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0),
  provider TEXT NOT NULL CHECK (length(provider) > 0),
  credential_id TEXT NOT NULL CHECK (length(credential_id) > 0),
  secret_kind TEXT NOT NULL CHECK (secret_kind IN ('token', 'pending', 'callback')),
  revision INTEGER NOT NULL CHECK (revision > 0),
  algorithm TEXT NOT NULL,
  key_id TEXT NOT NULL,
  nonce TEXT NOT NULL,
  ciphertext TEXT NOT NULL,
  ciphertext_hash TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_id, provider, credential_id)
);
CREATE INDEX IF NOT EXISTS idx_provider_oauth_sealed_secrets_account_kind
  ON provider_oauth_sealed_secrets (owner_account_id, secret_kind, updated_at);
)sql";

MemoryFieldBinding binding_for(const ProviderOAuthCredentialRef& parsed, std::string_view reference,
                               std::int64_t revision) {
    return MemoryFieldBinding{
        "provider-oauth:" + parsed.sealed_kind + ":" + std::to_string(parsed.owner_account_id) + ":" +
            parsed.provider_slug,
        std::string(reference), {parsed.sealed_kind + "Payload"}, revision};
}

Result<WorkspaceDatabase> open_storage(const std::filesystem::path& root) {
    auto db = TRY(open_workspace_db(root));
    TRY(create_provider_oauth_sealed_secrets_table(db));
    return db;
}

struct StoredRow {
    std::string secret_kind;
    std::int64_t revision = 0;
    MemoryCipherEnvelope envelope;
};

}  // namespace

Status create_provider_oauth_sealed_secrets_table(WorkspaceDatabase& db) {
    auto created = db.execute(kTableSql);
    if (!created) return fail("Unable to create encrypted provider OAuth storage: " + created.error());
    return {};
}

Status write_sealed_provider_oauth_secret(const std::filesystem::path& root, std::int64_t owner_account_id,
                                          std::string_view reference, std::string_view segment,
                                          std::string_view plaintext, const MemoryFieldCipher& cipher) {
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, segment));
    if (parsed.owner_account_id != owner_account_id)
        return fail("Encrypted OAuth storage refused a credential owned by another account.");
    auto db = TRY(open_storage(root));
    // Immediate: the revision read and the upsert must not be split by another
    // writer's commit, which a deferred transaction can only answer with a busy error.
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin encrypted OAuth storage update: " + transaction.error());
    auto stored = db.query_optional(
        "SELECT revision FROM provider_oauth_sealed_secrets WHERE owner_account_id = ?1 AND provider = ?2 AND "
        "credential_id = ?3",
        [](const db::Statement& row) { return row.column_int64(0); }, owner_account_id, parsed.provider_slug,
        reference);
    if (!stored) return fail("Unable to inspect encrypted OAuth storage: " + stored.error());
    std::int64_t revision = 1;
    if (*stored) {
        if (**stored == std::numeric_limits<std::int64_t>::max())
            return fail("Encrypted OAuth storage revision overflowed.");
        revision = **stored + 1;
    }
    auto envelope = seal_memory_cipher_envelope(cipher, binding_for(parsed, reference, revision), plaintext);
    if (!envelope) return fail("Unable to encrypt the OAuth secret: " + envelope.error());
    auto written = db.run(
        R"(INSERT INTO provider_oauth_sealed_secrets (owner_account_id, provider, credential_id, secret_kind, revision,
               algorithm, key_id, nonce, ciphertext, ciphertext_hash, updated_at)
           VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
           ON CONFLICT (owner_account_id, provider, credential_id) DO UPDATE SET
               secret_kind = excluded.secret_kind, revision = excluded.revision, algorithm = excluded.algorithm,
               key_id = excluded.key_id, nonce = excluded.nonce, ciphertext = excluded.ciphertext,
               ciphertext_hash = excluded.ciphertext_hash, updated_at = excluded.updated_at)",
        owner_account_id, parsed.provider_slug, reference, parsed.sealed_kind, revision, envelope->algorithm,
        envelope->key_id, envelope->nonce, envelope->ciphertext, envelope->ciphertext_hash, now_rfc3339_utc());
    if (!written) return fail("Unable to write encrypted OAuth storage: " + written.error());
    auto committed = transaction->commit();
    if (!committed) return fail("Unable to commit encrypted OAuth storage: " + committed.error());
    return {};
}

Result<std::optional<std::string>> read_sealed_provider_oauth_secret(const std::filesystem::path& root,
                                                                     std::int64_t owner_account_id,
                                                                     std::string_view reference,
                                                                     std::string_view segment,
                                                                     const MemoryFieldCipher& cipher) {
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, segment));
    if (parsed.owner_account_id != owner_account_id)
        return fail("Encrypted OAuth storage refused to read a credential owned by another account.");
    auto db = TRY(open_storage(root));
    auto row = db.query_optional(
        R"(SELECT secret_kind, revision, algorithm, key_id, nonce, ciphertext, ciphertext_hash,
                  typeof(secret_kind) = 'text' AND typeof(revision) = 'integer' AND typeof(algorithm) = 'text' AND
                  typeof(key_id) = 'text' AND typeof(nonce) = 'text' AND typeof(ciphertext) = 'text' AND
                  typeof(ciphertext_hash) = 'text'
           FROM provider_oauth_sealed_secrets WHERE owner_account_id = ?1 AND provider = ?2 AND credential_id = ?3)",
        [](const db::Statement& r) -> Result<StoredRow> {
            if (r.column_int64(7) != 1) return fail("a sealed column does not hold its declared type");
            return StoredRow{r.column_text(0), r.column_int64(1),
                             MemoryCipherEnvelope{r.column_text(2), r.column_text(3), r.column_text(4),
                                                  r.column_text(5), r.column_text(6)}};
        },
        owner_account_id, parsed.provider_slug, reference);
    if (!row) return fail("Unable to read encrypted OAuth storage: " + row.error());
    if (!*row) return std::optional<std::string>();
    if ((*row)->secret_kind != parsed.sealed_kind)
        return fail("Encrypted OAuth storage secret kind did not match its reference.");
    auto opened = open_memory_cipher_envelope(cipher, binding_for(parsed, reference, (*row)->revision),
                                              (*row)->envelope);
    if (!opened) return fail("Unable to decrypt the saved OAuth secret: " + opened.error());
    return std::optional<std::string>(std::move(*opened));
}

Status delete_sealed_provider_oauth_secret(const std::filesystem::path& root, std::int64_t owner_account_id,
                                           std::string_view reference, std::string_view segment) {
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, segment));
    if (parsed.owner_account_id != owner_account_id)
        return fail("Encrypted OAuth storage refused to delete a credential owned by another account.");
    auto db = TRY(open_storage(root));
    auto deleted = db.run(
        "DELETE FROM provider_oauth_sealed_secrets WHERE owner_account_id = ?1 AND provider = ?2 AND "
        "credential_id = ?3",
        owner_account_id, parsed.provider_slug, reference);
    if (!deleted) return fail("Unable to delete encrypted OAuth storage: " + deleted.error());
    return {};
}

Result<std::optional<std::string>> load_provider_oauth_secret_migrating_legacy(const std::filesystem::path& root,
                                                                               std::string_view reference,
                                                                               std::string_view segment) {
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, segment));
    const auto kind = provider_oauth_secret_kind_for_word(parsed.sealed_kind);
    if (!kind) return fail(std::string(kOAuthRefUnsupportedKind));
    const auto cipher = TRY(open_provider_oauth_cipher(parsed.owner_account_id));
    auto sealed = TRY(read_sealed_provider_oauth_secret(root, parsed.owner_account_id, reference, segment, cipher));
    if (sealed) return sealed;
    auto legacy = TRY(read_legacy_provider_oauth_secret(kind->legacy_service, reference));
    if (!legacy) return std::optional<std::string>();
    // The entry goes only once its value is sealed; a failed write keeps it.
    TRY(write_sealed_provider_oauth_secret(root, parsed.owner_account_id, reference, segment, *legacy, cipher));
    (void)delete_legacy_provider_oauth_secret(kind->legacy_service, reference);
    return legacy;
}

Status combine_sealed_and_legacy_deletion(Status sealed, Status legacy) {
    if (sealed && legacy) return {};
    if (!sealed && !legacy) return fail(sealed.error() + " Legacy cleanup also failed: " + legacy.error());
    return sealed ? legacy : sealed;
}

Status delete_provider_oauth_secret_everywhere(const std::filesystem::path& root, std::int64_t owner_account_id,
                                               std::string_view reference, std::string_view segment) {
    // A reference that does not provably name this owner is left alone in both
    // stores: the legacy entry could hold another account's secret.
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, segment));
    const auto kind = provider_oauth_secret_kind_for_word(parsed.sealed_kind);
    if (!kind) return fail(std::string(kOAuthRefUnsupportedKind));
    auto sealed = delete_sealed_provider_oauth_secret(root, owner_account_id, reference, segment);
    if (parsed.owner_account_id != owner_account_id) return sealed;
    auto legacy = delete_legacy_provider_oauth_secret(kind->legacy_service, reference);
    return combine_sealed_and_legacy_deletion(std::move(sealed), std::move(legacy));
}

Status delete_provider_oauth_secret_by_reference(const std::filesystem::path& root, std::string_view reference,
                                                 std::string_view segment) {
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, segment));
    return delete_provider_oauth_secret_everywhere(root, parsed.owner_account_id, reference, segment);
}

}  // namespace orvel
