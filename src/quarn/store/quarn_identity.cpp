/*
 * Loads, rewrites and serialises the one identity row an account has, addressed by the owner and
 * the fixed id 'quarn'. The QuarnStore overloads only unpack the connection, cipher and owner, so
 * both forms share one path. An update validates, seals and writes, then finishes through the read
 * function, so the value it returns has come back out of the sealed column. The timestamp reader
 * needs no cipher because it touches only a plain column.
 */
#include "quarn/store/quarn_identity.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"

namespace orvel {

Result<QuarnIdentity> read_quarn_identity(QuarnStore& store) {
    return read_quarn_identity(store.connection, store.cipher(), store.owner_account_ref);
}

Result<QuarnIdentity> read_quarn_identity(db::Connection& connection, const QuarnFieldCipher& cipher,
                                          std::string_view owner_account_ref) {
    auto identity = connection.query_one(
        "SELECT id, presentation_ciphertext, created_at, updated_at FROM quarn_identity "
        "WHERE owner_account_ref = ?1 AND id = 'quarn'",
        [&](const db::Statement& row) -> Result<QuarnIdentity> {
            QuarnIdentity out;
            out.id = TRY(quarn_text_column(row, 0));
            // The id column is decoded first because the opening call is given the owner, the
            // record kind, that id and the field name.
            auto plaintext = TRY(open_quarn_sealed_column(row, 1, cipher, owner_account_ref, "identity",
                                                          out.id, "presentation"));
            auto payload = TRY(read_identity_payload(plaintext));
            out.display_name = std::move(payload.display_name);
            out.avatar_uri = std::move(payload.avatar_uri);
            out.voice = std::move(payload.voice);
            out.personality = std::move(payload.personality);
            out.created_at = TRY(quarn_text_column(row, 2));
            out.updated_at = TRY(quarn_text_column(row, 3));
            return out;
        },
        owner_account_ref);
    // Errors raised inside the row callback, such as a payload that does not parse, come out here
    // too, so callers see one prefix for them all.
    if (!identity) return fail("Unable to load Quarn identity: " + identity.error());
    return identity;
}

Result<std::optional<std::string>> read_quarn_identity_updated_at(db::Connection& connection,
                                                                  std::string_view owner_account_ref) {
    // An account without a row is a success holding an empty optional here, unlike in
    // read_quarn_identity, where it is an error.
    auto updated_at = connection.query_optional(
        "SELECT updated_at FROM quarn_identity WHERE owner_account_ref = ?1 AND id = 'quarn'",
        [](const db::Statement& row) { return quarn_text_column(row, 0); }, owner_account_ref);
    if (!updated_at) return fail("Unable to load Quarn identity: " + updated_at.error());
    return updated_at;
}

Result<QuarnIdentity> update_quarn_identity_row(QuarnStore& store, const QuarnIdentityUpdate& update) {
    return update_quarn_identity_row(store.connection, store.cipher(), store.owner_account_ref, update);
}

Result<QuarnIdentity> update_quarn_identity_row(db::Connection& connection, const QuarnFieldCipher& cipher,
                                                std::string_view owner_account_ref, const QuarnIdentityUpdate& update) {
    const std::string owner(owner_account_ref);
    IdentityPayload payload;
    // All four fields are checked before anything is sealed or written, so a refused field leaves
    // the row as it was. The update replaces the whole presentation: nothing is merged from the
    // stored row.
    payload.display_name = TRY(validate_quarn_required_text("Quarn display name", update.display_name, 120));
    payload.avatar_uri = TRY(validate_quarn_optional_text(update.avatar_uri, 2000));
    payload.voice = TRY(validate_quarn_optional_text(update.voice, 300));
    payload.personality = TRY(validate_quarn_required_text("Quarn personality", update.personality, 2000));
    // The literal id has to stay equal to the one in the WHERE clauses, since the read side opens
    // the column with the id it finds in the row.
    auto sealed = TRY(seal_quarn_identity_presentation(cipher, owner, "quarn", payload));
    // This only updates. For an owner with no row the statement matches nothing and still
    // succeeds, and the read below then reports the failure.
    if (auto updated = connection.run(
            "UPDATE quarn_identity SET display_name = '[sealed]', personality = '[sealed]', avatar_uri = NULL, "
            "voice = NULL, presentation_ciphertext = ?1, updated_at = ?2 WHERE owner_account_ref = ?3 AND id = 'quarn'",
            sealed, quarn_timestamp_now(), owner);
        !updated)
        return fail("Unable to update Quarn identity: " + updated.error());
    // Reading back also supplies created_at, which the update neither changes nor knows.
    return read_quarn_identity(connection, cipher, owner);
}

nlohmann::ordered_json quarn_identity_json(const QuarnIdentity& identity) {
    nlohmann::ordered_json out;
    out["id"] = identity.id;
    out["displayName"] = identity.display_name;
    out["avatarUri"] = json_or_null(identity.avatar_uri);
    out["voice"] = json_or_null(identity.voice);
    out["personality"] = identity.personality;
    out["createdAt"] = identity.created_at;
    out["updatedAt"] = identity.updated_at;
    return out;
}

}  // namespace orvel
