#include "quarn/store/quarn_default_identity.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "account/account_reference.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel {

Result<std::string> seal_quarn_default_identity(const QuarnFieldCipher& cipher, std::string_view owner) {
    return seal_quarn_identity_presentation(cipher, owner, "quarn",
                                            IdentityPayload{std::string(kQuarnDefaultDisplayName), std::nullopt,
                                                            std::nullopt, std::string(kQuarnDefaultPersonality)});
}

namespace {

// The identity row an open of an earlier build left when it stopped between
// its seeding and its sealing: the plain default exactly as seeded, never
// updated, its settings row seeded in the same transaction, and nothing the
// account did in any Quarn table since that seeding but what the seeding
// wrote, so no earlier open of it got as far as sealing. Rows dated before the
// seeding (the models a provider set-up listed before Quarn was first opened)
// are not Quarn's doing. A row whose sealed value was taken away afterwards
// keeps '[sealed]' in its plain columns or sits beside the account's other
// rows, and is refused as before. ?1 and ?2 are the default display name and
// personality; the account's tables follow.
constexpr std::string_view kLeftoverDefaultIdentityHeadSql = R"(
SELECT i.owner_account_ref FROM quarn_identity AS i
WHERE i.id = 'quarn' AND i.presentation_ciphertext IS NULL
  AND i.display_name = ?1 AND i.avatar_uri IS NULL AND i.voice IS NULL AND i.personality = ?2
  AND i.created_at = i.updated_at
  AND EXISTS (SELECT 1 FROM quarn_runtime_settings AS s WHERE s.owner_account_ref = i.owner_account_ref
              AND s.id = 'default' AND s.updated_at = i.created_at)
  AND NOT EXISTS (SELECT 1 FROM quarn_legacy_account_claims AS c WHERE c.claim_id = 'legacy-v4'
                  AND c.status = 'importing')
)";

// Every Quarn table whose rows belong to an account, from the schema itself:
// a table a later version adds is looked at without being named here.
constexpr std::string_view kAccountTablesSql =
    "SELECT m.name FROM sqlite_schema AS m JOIN pragma_table_info(m.name) AS c "
    "WHERE m.type = 'table' AND m.name GLOB 'quarn_*' AND c.name = 'owner_account_ref' ORDER BY m.name";

// The rows of `table` the seeding writes in the same moment as the identity
// (`t` the row, `i` the identity); every other row of the account is its own.
std::string_view seeded_rows_of(std::string_view table) {
    if (table == "quarn_identity") return "t.id = 'quarn'";
    if (table == "quarn_runtime_settings") return "t.id = 'default' AND t.updated_at = i.created_at";
    if (table == "quarn_tool_registry")
        return "t.source = 'builtin' AND t.registered_at = i.created_at AND t.updated_at = i.created_at";
    if (table == "quarn_tool_permissions")
        return "t.updated_at = i.created_at AND EXISTS (SELECT 1 FROM quarn_tool_registry AS r WHERE "
               "r.owner_account_ref = t.owner_account_ref AND r.tool_id = t.tool_id AND r.source = 'builtin')";
    return "0";
}

// A row of `table` written before the identity's seeding: it carries at least
// one time, and every time it carries is a text earlier than the seeding's. A
// table that keeps no time has no such row.
Result<std::string> written_before_seeding_sql(db::Connection& connection, std::string_view table) {
    const auto times = TRY(connection.query_all(
        "SELECT name FROM pragma_table_info(?1) WHERE name GLOB '*_at' ORDER BY cid",
        [](const db::Statement& row) { return db::quote_identifier(row.column_text(0)); }, table));
    if (times.empty()) return std::string("0");
    std::string any, earlier;
    for (const auto& column : times) {
        any += (any.empty() ? "t." : " OR t.") + column + " IS NOT NULL";
        earlier += " AND (t." + column + " IS NULL OR (typeof(t." + column + ") = 'text' AND t." + column +
                   " < i.created_at))";
    }
    return "(" + any + ")" + earlier;
}

Result<std::string> leftover_default_identity_sql(db::Connection& connection) {
    std::string sql(kLeftoverDefaultIdentityHeadSql);
    const auto tables =
        TRY(connection.query_all(kAccountTablesSql, [](const db::Statement& row) { return row.column_text(0); }));
    for (const auto& table : tables)
        sql += "  AND NOT EXISTS (SELECT 1 FROM " + db::quote_identifier(table) +
               " AS t WHERE t.owner_account_ref = i.owner_account_ref AND (" + std::string(seeded_rows_of(table)) +
               ") IS NOT 1 AND (" + TRY(written_before_seeding_sql(connection, table)) + ") IS NOT 1)\n";
    return sql + "ORDER BY i.owner_account_ref\n";
}

// Only a store that version 4 has bound to accounts can hold such a row.
Result<bool> may_hold_leftover_identity(db::Connection& connection) {
    const auto tables = TRY(connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('quarn_account_crypto_binding_state', "
        "'quarn_legacy_account_claims')"));
    if (tables != 2) return false;
    return TRY(connection.query_scalar<std::int64_t>(
               "SELECT COUNT(*) FROM quarn_account_crypto_binding_state WHERE id = 'default' "
               "AND migration_version = 4 AND phase = 'complete'")) == 1;
}

}  // namespace

Result<std::vector<std::string>> leftover_identity_owners(db::Connection& connection) {
    if (!TRY(may_hold_leftover_identity(connection))) return std::vector<std::string>();
    // Nearly every store seals each identity: the account's tables are listed only beside a plain one.
    if (TRY(connection.query_scalar<std::int64_t>(
            "SELECT NOT EXISTS (SELECT 1 FROM quarn_identity WHERE presentation_ciphertext IS NULL)")) == 1)
        return std::vector<std::string>();
    auto owners = TRY(connection.query_all(
        TRY(leftover_default_identity_sql(connection)), [](const db::Statement& row) { return row.column_text(0); },
        kQuarnDefaultDisplayName, kQuarnDefaultPersonality));
    std::erase_if(owners, [](const std::string& owner) { return !parse_account_authority_ref(owner); });
    return owners;
}

Status resume_leftover_identity_seals(db::Connection& connection, const QuarnFieldCipher& cipher) {
    const auto owners = TRY(leftover_identity_owners(connection));
    if (owners.empty()) return {};
    // Sealed before the write lock, as the seeding does.
    std::vector<std::pair<std::string, std::string>> sealed;
    for (const auto& owner : owners) sealed.emplace_back(owner, TRY(seal_quarn_default_identity(cipher, owner)));
    return run_quarn_transaction(
        connection,
        [&]() -> Status {
            // Found again under the write lock: a row changed since is left to the check.
            const auto still = TRY(leftover_identity_owners(connection));
            for (const auto& [owner, value] : sealed) {
                if (std::ranges::find(still, owner) == still.end()) continue;
                TRY(connection.run(
                    "UPDATE quarn_identity SET display_name = '[sealed]', avatar_uri = NULL, voice = NULL, "
                    "personality = '[sealed]', presentation_ciphertext = ?1 WHERE owner_account_ref = ?2 "
                    "AND id = 'quarn' AND presentation_ciphertext IS NULL",
                    value, owner));
            }
            return {};
        },
        "Quarn identity seal");
}

}  // namespace orvel
