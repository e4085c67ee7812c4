/*
 * Turns Quarn plaintexts into stored JSON envelopes and back, with a bounded in-memory store of
 * plaintexts in front of the decryption. Sealing goes from seal_quarn_field through the cipher's
 * seal to the envelope writer, and the written text and its plaintext are then remembered. Opening
 * looks in that memory first; on a miss it parses the envelope, lets the cipher check and decrypt
 * it, and remembers the result. The memory has a mutex of its own, while the platform cipher
 * guards its lazily opened connection and keys with another. The migration path uses neither: it
 * works on the caller's connection and key store.
 */
#include "quarn/store/quarn_field_cipher.h"

#include <nlohmann/json.hpp>

#include "account/account_reference.h"
#include "core/json.h"
#include "core/json_record_writer.h"
#include "core/text.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/crypto/proven_within_start.h"
#include "ombrel/crypto/written_record_scanner.h"

namespace orvel {

namespace {

constexpr std::string_view kContextInvalid = "Quarn field cipher context is invalid";
// Stored texts and plaintexts kept by one cipher, in bytes.
constexpr std::size_t kRememberedBytes = 16 * 1024 * 1024;

// Every part with its length in front, so no two bindings and texts share a key.
std::string remembered_key(const QuarnFieldBinding& binding, std::string_view stored) {
    // Without the lengths, "ab" then "c" and "a" then "bc" would both give "abc"; with them the
    // keys read "2:ab1:c" and "1:a2:bc". The extra 128 bytes reserved are room for the binding's
    // parts beside the stored text.
    std::string key;
    key.reserve(stored.size() + 128);
    for (std::string_view part : {std::string_view(binding.owner_account_ref), std::string_view(binding.domain),
                                  std::string_view(binding.entity_kind), std::string_view(binding.entity_id),
                                  std::string_view(binding.field), stored}) {
        key += std::to_string(part.size());
        key += ':';
        key += part;
    }
    // The version needs no length of its own: it comes last, after a stored text whose end is
    // already fixed by its length.
    key += std::to_string(binding.version);
    return key;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

// Seal, open and migration all take their purpose from here, so a change to this mapping would
// leave values already stored unable to open. The names do not line up one to one: an entity kind
// "message" becomes the domain "quarn.message", and the binding's own domain travels as device_id.
ProtectedFieldBinding quarn_field_purpose(const QuarnFieldBinding& binding) {
    return ProtectedFieldBinding{
        .account_ref = binding.owner_account_ref,
        .scope = "continuity",
        .record_id = binding.entity_id,
        .domain = "quarn." + binding.entity_kind,
        .revision = binding.version,
        .device_id = binding.domain,
        .field = binding.field,
    };
}

namespace {

// The cipher's own connection. No journal mode is set: the store's own
// connection decides it.
Result<db::PooledConnection> open_cipher_storage(const std::filesystem::path& path) {
    auto connection = db::take_pooled_connection("quarn-cipher", path, [&]() -> Result<db::Connection> {
        // NOMUTEX leaves SQLite without a lock on this connection, so its users must take turns
        // themselves; the platform cipher does so with mutex_.
        auto opened = TRY(db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
        TRY(opened.set_busy_timeout(5000));
        // SQLite keeps this setting per connection, so the store's connection having it on does
        // not carry over to this one.
        TRY(opened.execute("PRAGMA foreign_keys = ON"));
        return opened;
    });
    if (!connection) return fail("Quarn field cipher storage is unavailable");
    return connection;
}

}  // namespace

QuarnFieldBinding build_quarn_field_binding(std::string_view owner_account_ref, std::string_view entity_kind,
                                            std::string_view entity_id, std::string_view field) {
    // The version is fixed at 1 and becomes the purpose's revision, so sealing and opening through
    // this builder agree on it.
    return QuarnFieldBinding{std::string(owner_account_ref), "quarn", std::string(entity_kind),
                             std::string(entity_id),          std::string(field), 1};
}

Status check_quarn_field_binding(const QuarnFieldBinding& binding) {
    // A default-constructed binding fails here on its version 0 as well as on its empty texts.
    if (!parse_account_authority_ref(binding.owner_account_ref) || binding.domain != "quarn" ||
        is_blank(binding.entity_kind) || is_blank(binding.entity_id) || is_blank(binding.field) ||
        binding.version <= 0)
        return fail(std::string(kContextInvalid));
    return {};
}

// The key order is shared with read_written_quarn_sealed_field. If only one of them changed,
// envelopes would still be read, but each would miss the quick form and go through the JSON
// parser.
std::string write_quarn_sealed_field_json(const QuarnSealedField& field) {
    return JsonRecordWriter()
        .optional_text("accountRef", field.account_ref)
        .text("algorithm", field.algorithm)
        .text("keyId", field.key_id)
        .text("nonce", field.nonce)
        .text("ciphertext", field.ciphertext)
        .finish();
}

namespace {

// The form write_quarn_sealed_field_json writes.
std::optional<QuarnSealedField> read_written_sealed_field(std::string_view text) {
    const auto view = read_written_quarn_sealed_field(text);
    if (!view) return std::nullopt;
    // Copies the views into strings of their own, so the result may outlive the text it was read
    // from.
    return QuarnSealedField{.account_ref = view->account_ref ? std::optional<std::string>(*view->account_ref)
                                                             : std::nullopt,
                            .algorithm = std::string(view->algorithm),
                            .key_id = std::string(view->key_id),
                            .nonce = std::string(view->nonce),
                            .ciphertext = std::string(view->ciphertext)};
}

}  // namespace

std::optional<QuarnSealedFieldView> read_written_quarn_sealed_field(std::string_view text) {
    QuarnSealedFieldView field;
    WrittenRecordScanner scan(text);
    // The scanner moves through the text as the chain runs left to right, so the order of these
    // calls is the order of keys accepted. A mismatch part way leaves some members filled, and
    // they are dropped with the empty result.
    if (scan.key("accountRef") && scan.optional_text(field.account_ref) && scan.key("algorithm") &&
        scan.text(field.algorithm) && scan.key("keyId") && scan.text(field.key_id) && scan.key("nonce") &&
        scan.text(field.nonce) && scan.key("ciphertext") && scan.text(field.ciphertext) && scan.end())
        return field;
    return std::nullopt;
}

Result<QuarnSealedField> read_quarn_sealed_field_json(std::string_view text) {
    // Every read of a Quarn row opens such texts; most are a long ciphertext,
    // which the parser would take a byte at a time.
    if (auto written = read_written_sealed_field(text)) return std::move(*written);
    auto value = TRY(parse_json_strict(text));
    if (!value.is_object()) return fail("sealed field is not a JSON object");
    QuarnSealedField field;
    // An absent and a null accountRef both leave the member empty; a value of another type, such
    // as a number, is refused rather than taken as missing.
    if (auto account = value.find("accountRef"); account != value.end() && !account->is_null()) {
        if (!account->is_string()) return fail("accountRef is not text");
        field.account_ref = account->get<std::string>();
    }
    auto required = [&](const char* key, std::string& out) -> Status {
        auto found = value.find(key);
        if (found == value.end()) return fail(std::string("missing field `") + key + "`");
        if (!found->is_string()) return fail(std::string(key) + " is not text");
        out = found->get<std::string>();
        return {};
    };
    TRY(required("algorithm", field.algorithm));
    TRY(required("keyId", field.key_id));
    TRY(required("nonce", field.nonce));
    TRY(required("ciphertext", field.ciphertext));
    return field;
}

std::size_t QuarnFieldCipher::RememberedKeyHash::operator()(const std::string& key) const noexcept {
    const std::hash<std::string_view> hash;
    const std::string_view text(key);
    // A key of up to 512 bytes is hashed whole. For one of 10000 bytes the pieces are bytes 0 to
    // 191, 5000 to 5063 and 9936 to 9999; above 512 bytes the three never overlap.
    constexpr std::size_t kWhole = 512, kStart = 192, kPiece = 64;
    if (text.size() <= kWhole) return hash(text);
    std::size_t seed = hash(text.substr(0, kStart));
    for (std::string_view piece : {text.substr(text.size() / 2, kPiece), text.substr(text.size() - kPiece)})
        seed ^= hash(piece) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    return seed ^ text.size();
}

std::string QuarnFieldCipher::remembered_key_of(const QuarnFieldBinding& binding, std::string_view stored) {
    return remembered_key(binding, stored);
}

std::optional<std::string> QuarnFieldCipher::remembered_plaintext(const std::string& key) const {
    std::lock_guard lock(remembered_mutex_);
    auto found = remembered_.find(key);
    if (found == remembered_.end()) return std::nullopt;
    // Returned as a copy made under the lock, since another thread's store may clear the map as
    // soon as the lock is released.
    return found->second;
}

void QuarnFieldCipher::remember_plaintext(std::string key, std::string_view plaintext) const {
    // Counted before the key is moved into the map. The key contains the stored text, so an entry
    // costs roughly its ciphertext plus its plaintext; the map's own overhead is not counted.
    const std::size_t bytes = key.size() + plaintext.size();
    // An entry above a quarter of the limit, 4 MiB, is not kept, so one large value cannot push
    // out everything else.
    if (bytes > kRememberedBytes / 4) return;
    std::lock_guard lock(remembered_mutex_);
    // With 15 MiB held, an entry of 2 MiB would make 17, so the map is emptied and the count
    // restarts at 2 MiB. The count must be reset with the map, or every later store would empty it
    // again.
    if (remembered_bytes_ + bytes > kRememberedBytes) {
        remembered_.clear();
        remembered_bytes_ = 0;
    }
    // A key already present keeps its first plaintext and adds nothing to the count, which
    // therefore stays equal to the bytes in the map.
    if (remembered_.try_emplace(std::move(key), plaintext).second) remembered_bytes_ += bytes;
}

std::optional<std::string> QuarnFieldCipher::remembered_plaintext(const QuarnFieldBinding& binding,
                                                                  std::string_view stored) const {
    return remembered_plaintext(remembered_key(binding, stored));
}

void QuarnFieldCipher::remember_plaintext(const QuarnFieldBinding& binding, std::string_view stored,
                                          std::string_view plaintext) const {
    remember_plaintext(remembered_key(binding, stored), plaintext);
}

QuarnPlatformFieldCipher::QuarnPlatformFieldCipher(std::filesystem::path database_path,
                                                   std::shared_ptr<platform::CredentialStore> credentials)
    : database_path_(std::move(database_path)), credentials_(std::move(credentials)) {}

std::shared_ptr<platform::CredentialStore> QuarnPlatformFieldCipher::credentials() const {
    return credentials_ ? credentials_ : platform::credential_store();
}

Result<QuarnPlatformFieldCipher::Storage*> QuarnPlatformFieldCipher::storage() const {
    // A failed opening returns before storage_ is set, so the next call tries again. The pointer
    // handed out is borrowed: the cipher keeps ownership.
    if (!storage_) {
        auto connection = TRY(open_cipher_storage(database_path_));
        storage_.reset(new Storage{std::move(connection), ContinuityDataKeyStore(credentials(), true), {}});
    }
    return storage_.get();
}

Result<QuarnSealedField> QuarnPlatformFieldCipher::seal(const QuarnFieldBinding& binding,
                                                        std::string_view plaintext) const {
    // Checked before the lock, so an invalid binding neither waits for other threads nor opens the
    // storage.
    TRY(check_quarn_field_binding(binding));
    std::lock_guard lock(mutex_);
    auto* storage = TRY(this->storage());
    auto sealed = seal_field_at_rest(storage->connection, storage->keys, quarn_field_purpose(binding), plaintext);
    // The underlying error is replaced by one fixed message, here and in open, so callers cannot
    // tell a key failure from a storage one.
    if (!sealed) return fail("Quarn field encryption failed closed");
    // The key id and nonce written here are fixed labels, which open compares for equality.
    return QuarnSealedField{binding.owner_account_ref, std::string(kQuarnFieldAlgorithm),
                            std::string(kQuarnFieldKeyId), std::string(kQuarnFieldNonce), std::move(*sealed)};
}

Result<std::string> QuarnPlatformFieldCipher::open(const QuarnFieldBinding& binding,
                                                   const QuarnSealedField& field) const {
    TRY(check_quarn_field_binding(binding));
    // An envelope without an accountRef fails this comparison too, since an empty optional never
    // equals a text. The v2 algorithm is likewise refused here; both are accepted only by the
    // migration, under its own conditions.
    if (field.algorithm != kQuarnFieldAlgorithm || field.key_id != kQuarnFieldKeyId ||
        field.nonce != kQuarnFieldNonce || field.account_ref != binding.owner_account_ref)
        return fail("Quarn sealed field is not a supported production envelope");
    // Quarn values are always sealed; the plain pass-through of unmigrated
    // continuity columns never applies here.
    if (!field.ciphertext.starts_with(kQuarnFieldCiphertextPrefix))
        return fail("Quarn field authentication failed closed");
    std::lock_guard lock(mutex_);
    auto* storage = TRY(this->storage());
    auto plaintext = open_protected_continuity_field(storage->keys, storage->connection, quarn_field_purpose(binding),
                                                     field.ciphertext, &storage->opened_keys);
    if (!plaintext) return fail("Quarn field authentication failed closed");
    return plaintext;
}

Result<std::string> seal_quarn_field(const QuarnFieldCipher& cipher, const QuarnFieldBinding& binding,
                                     std::string_view plaintext) {
    auto field = TRY(cipher.seal(binding, plaintext));
    // The cipher is an interface, so its answer is checked before it becomes stored text:
    // open_quarn_sealed_field would refuse an envelope with one of these members blank.
    if (is_blank(field.algorithm) || is_blank(field.key_id) || is_blank(field.nonce) || is_blank(field.ciphertext))
        return fail("Quarn field cipher returned an incomplete sealed field");
    std::string stored = write_quarn_sealed_field_json(field);
    // A value written is often read back at once: the row returned by an insert.
    cipher.remember_plaintext(binding, stored, plaintext);
    return stored;
}

Result<std::string> open_quarn_sealed_field(const QuarnFieldCipher& cipher, const QuarnFieldBinding& binding,
                                            std::string_view stored) {
    std::string key = QuarnFieldCipher::remembered_key_of(binding, stored);
    // A hit skips parsing, the binding check and decryption. That holds because the key covers the
    // whole binding and stored text, and this file remembers a plaintext only after a successful
    // seal or open.
    if (auto remembered = cipher.remembered_plaintext(key)) return std::move(*remembered);
    auto field = read_quarn_sealed_field_json(stored);
    if (!field) return fail("Quarn sealed field envelope is invalid");
    // The reader requires these members to be present and to be text, but lets an empty text
    // through, so blanks are caught here.
    if (is_blank(field->algorithm) || is_blank(field->key_id) || is_blank(field->nonce) ||
        is_blank(field->ciphertext))
        return fail("Quarn sealed field envelope is incomplete");
    // Counted after the memory lookup and before the decryption: a remembered value does not
    // count, while an attempt that then fails does.
    count_sealed_value_opened();
    auto plaintext = TRY(cipher.open(binding, *field));
    // Reached only when the open succeeded, so a failure is not remembered and the next read tries
    // again.
    cipher.remember_plaintext(std::move(key), plaintext);
    return plaintext;
}

Result<std::string> open_quarn_sealed_field_for_migration(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                          std::string_view row_owner,
                                                          const QuarnFieldBinding& binding, std::string_view stored) {
    if (row_owner != binding.owner_account_ref) return fail("Quarn migration account owner does not match its row");
    if (!parse_account_authority_ref(row_owner)) return fail("Quarn migration row owner is not canonical");
    auto field = read_quarn_sealed_field_json(stored);
    if (!field) return fail("Quarn migration sealed field envelope is invalid");
    if (field->key_id != kQuarnFieldKeyId || field->nonce != kQuarnFieldNonce)
        return fail("Quarn migration sealed field metadata is unsupported");
    // Decides what each algorithm may carry. A v3 envelope may name the row's owner or nobody, but
    // not another account; a v2 envelope must name the row's owner.
    const bool owner_matches = field->account_ref && *field->account_ref == row_owner;
    if (field->algorithm == kQuarnFieldAlgorithm) {
        if (field->account_ref && !owner_matches) return fail("Quarn migration sealed field owner does not match its row");
    } else if (field->algorithm == kQuarnFieldAlgorithmV2) {
        if (!owner_matches) return fail("Quarn migration sealed field owner does not match its row");
    } else {
        return fail("Quarn migration sealed field algorithm is unsupported");
    }
    ProtectedFieldBinding purpose = quarn_field_purpose(binding);
    purpose.account_ref = std::string(row_owner);
    // Runs even for an envelope already in the final form, so such a text is not returned unless
    // this call succeeds.
    auto upgraded = TRY(reseal_field_at_rest_for_account(connection, keys, purpose, field->ciphertext));
    // A value already in the account-bound form is kept byte for byte.
    if (field->algorithm == kQuarnFieldAlgorithm && owner_matches && upgraded == field->ciphertext)
        return std::string(stored);
    // Reached when anything differs, even the owner alone: a v3 envelope with a null accountRef is
    // rewritten to name the owner though its ciphertext came back unchanged. The key id and nonce
    // stay as read, having been checked against the current constants above.
    field->ciphertext = std::move(upgraded);
    field->account_ref = std::string(row_owner);
    field->algorithm = std::string(kQuarnFieldAlgorithm);
    return write_quarn_sealed_field_json(*field);
}

}  // namespace orvel
