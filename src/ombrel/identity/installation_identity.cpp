/*
 * Gives an installation one lasting identity: a set of ids, a public signing key and the name of
 * the keyring entry that holds the private key, stored as a single database row. A stored row is
 * returned once its key has been verified; without a row, a new identity is made if creation is
 * allowed. Creation writes the private key first and the row second, and deletes the key again if
 * the insert fails. The keyring and the database share no transaction, so this order keeps a new
 * row from naming a key that was not written.
 */
#include "ombrel/identity/installation_identity.h"

#include "core/crypto.h"
#include "core/ids.h"
#include "core/time.h"
#include "ombrel/identity/installation_signing_key.h"

namespace orvel {

namespace {

// Where an earlier build kept the signing key before the identity row existed.
// No peer ever saw its public half, so it is dropped once the identity is made.
constexpr std::string_view kRetiredSigningKeyUser = "installation-signing-key";

// identity_from_row reads these columns by position, 0 to 10, so a change in their order or number
// must be made there as well.
constexpr std::string_view kSelectIdentity =
    "SELECT installation_id, device_id, runtime_id, service_id, public_key_algorithm, public_key_id, "
    "public_key_value, public_key_thumbprint, keyring_account, created_at, updated_at "
    "FROM ombrel_installation_identity WHERE id = 'default'";

Result<OmbrelInstallationIdentity> identity_from_row(const db::Statement& row) {
    // Names the NULL column in the error, so a damaged row is reported and not turned into an
    // identity with a blank field.
    for (int column = 0; column < 11; ++column)
        if (row.is_null(column))
            return fail(std::string("column ") + std::string(row.column_name(column)) + " is NULL");
    return OmbrelInstallationIdentity{row.column_text(0),
                                      row.column_text(1),
                                      row.column_text(2),
                                      row.column_text(3),
                                      {row.column_text(4), row.column_text(5), row.column_text(6), row.column_text(7)},
                                      row.column_text(8),
                                      row.column_text(9),
                                      row.column_text(10)};
}

// The twelve values bind in the order of the columns after id. keyring_service is written here but
// not selected back, as the code uses a constant for it.
Status insert_identity(WorkspaceDatabase& db, const OmbrelInstallationIdentity& identity) {
    auto statement = TRY(db.prepare_cached(
        "INSERT INTO ombrel_installation_identity (id, installation_id, device_id, runtime_id, service_id, "
        "public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, keyring_service, "
        "keyring_account, created_at, updated_at) VALUES ('default', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    TRY(statement.bind_all(identity.installation_id, identity.device_id, identity.runtime_id, identity.service_id,
                           identity.public_key.algorithm, identity.public_key.key_id, identity.public_key.value,
                           identity.public_key.thumbprint, kInstallationSigningKeyService, identity.keyring_account,
                           identity.created_at, identity.updated_at));
    TRY(statement.step());
    return {};
}

Result<OmbrelInstallationIdentity> create_identity(WorkspaceDatabase& db, OsKeyringKeyStore& key_store) {
    // One token ends all the names made here, the keyring account included. Each call draws a
    // fresh one, so a caller that loses the race deletes its own key and not the winner's.
    const std::string token = new_uuid_v4_hex();
    const std::string now = now_rfc3339_utc();
    auto pair = ed25519::generate();
    if (!pair) return fail("identity_repair_required: unable to persist installation identity: " + pair.error());
    OmbrelInstallationIdentity identity{"installation.orvel." + token,
                                        "device.orvel.desktop." + token,
                                        "runtime.orvel.node." + token,
                                        "service.orvel.continuity." + token,
                                        build_installation_public_key("key.orvel.desktop." + token, pair->public_key),
                                        "continuity-signing-" + token,
                                        now,
                                        now};
    // The pair's seed is the only copy; it is wiped when the pair is dropped.
    auto written = key_store.write_key(identity.keyring_account, pair->private_key);
    // Nothing has been inserted yet, so a failed key write leaves no row behind and a later call
    // can start over.
    if (!written) return fail(written.error());
    if (auto inserted = insert_identity(db, identity); !inserted) {
        (void)key_store.delete_key(identity.keyring_account);
        // Another caller may have won the race for the one row: its identity is the
        // installation's, and every later call returns it, so this one does too.
        auto winner = read_installation_identity(db);
        // The winner's key is verified just like that of a row found at the start. If the read
        // fails or finds no row, the insert's own error is reported below.
        if (winner && *winner) {
            TRY(verify_installation_key_unchanged(**winner, key_store));
            return **winner;
        }
        return fail("identity_repair_required: unable to persist installation identity: " + inserted.error());
    }
    return identity;
}

}  // namespace

// An empty optional means that no row exists yet; a row that cannot be read is an error, so damage
// is not mistaken for a first run.
Result<std::optional<OmbrelInstallationIdentity>> read_installation_identity(WorkspaceDatabase& db) {
    // TRY returns from the lambda and not from the whole function, which lets one place below add
    // the same prefix to each failure.
    auto read = [&]() -> Result<std::optional<OmbrelInstallationIdentity>> {
        auto statement = TRY(db.prepare_cached(kSelectIdentity));
        if (!TRY(statement.step())) return std::optional<OmbrelInstallationIdentity>{};
        return std::optional<OmbrelInstallationIdentity>{TRY(identity_from_row(statement))};
    };
    auto identity = read();
    if (!identity) return fail("identity_repair_required: unable to read identity: " + identity.error());
    return identity;
}

Result<OmbrelInstallationIdentity> ensure_installation_identity(WorkspaceDatabase& db, bool creation_allowed,
                                                                OsKeyringKeyStore& key_store) {
    if (auto stored = TRY(read_installation_identity(db))) {
        // Checked on each call, before the identity is handed out, so a key that no longer matches
        // the row stops the caller here.
        TRY(verify_installation_key_unchanged(*stored, key_store));
        return *stored;
    }
    if (!creation_allowed)
        return fail("identity_repair_required: unable to persist installation identity: creation is not allowed");
    return create_identity(db, key_store);
}

Result<OmbrelInstallationIdentity> ensure_installation_identity(WorkspaceDatabase& db, bool creation_allowed,
                                                                platform::CredentialStore& credentials) {
    InstallationSigningKeyStore key_store(credentials);
    // Must be read before the call below, because after a success the row exists either way.
    const bool existed = TRY(read_installation_identity(db)).has_value();
    auto identity = TRY(ensure_installation_identity(db, creation_allowed, key_store));
    // The result is ignored on purpose: a leftover entry that cannot be removed does not cost the
    // caller a working identity. With a row already present at the start, the removal is skipped.
    if (!existed) (void)credentials.remove(kInstallationSigningKeyService, kRetiredSigningKeyUser);
    return identity;
}

}  // namespace orvel
