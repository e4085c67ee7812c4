/*
 * Turns the one 'default' row of account_state into an AccountState and back, and renders that
 * state as JSON. A read adds the revision from the separate authority table, while a write leaves
 * it out, so reading a state, changing it and writing it back can't move the revision. The purge
 * removes a signed-in row that lacks its references, after which a read falls back to the
 * signed-out default.
 */
#include "account/account_state.h"

#include <nlohmann/json.hpp>

#include "core/column_types.h"

namespace orvel {

namespace {

// The authority row's revision as the account record shows it: 0 without the table or
// the row.
Result<std::int64_t> read_authority_revision_for_state(WorkspaceDatabase& db) {
    // The table is probed first because SQLite refuses to prepare a SELECT on a missing table,
    // which would make the whole state read fail.
    if (!TRY(db.has_table("ombrel_account_authority"))) return std::int64_t{0};
    auto revision = TRY(db.query_optional(
        "SELECT authority_revision FROM ombrel_account_authority WHERE id = 'default'",
        [](const db::Statement& row) { return account_columns::integer(row, 0); }));
    return revision.value_or(0);
}

}  // namespace

AccountState default_account_state(const Clock& clock) {
    AccountState state;
    state.status = "signed_out";
    state.message = std::string(kDefaultAccountMessage);
    state.signed_in = false;
    state.updated_at = now_rfc3339_utc(clock);
    state.authority_revision = 0;
    return state;
}

nlohmann::ordered_json account_state_to_json(const AccountState& state) {
    // The declared return type lets the null and the value branch both become JSON. An absent
    // value is written as null, so its key is still present.
    auto optional = [](const auto& value) -> nlohmann::ordered_json {
        if (!value) return nullptr;
        return *value;
    };
    // ordered_json keeps insertion order, so the assignments below fix the order of the members.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["status"] = state.status;
    json["accountId"] = optional(state.account_id);
    json["email"] = optional(state.email);
    json["displayName"] = optional(state.display_name);
    json["sessionCredentialId"] = optional(state.session_credential_id);
    json["message"] = state.message;
    json["signedIn"] = state.signed_in;
    json["authorityRevision"] = state.authority_revision;
    json["updatedAt"] = state.updated_at;
    return json;
}

Result<AccountState> read_account_state(WorkspaceDatabase& db) {
    auto row = TRY(db.query_optional(
        "SELECT status, account_id, email, display_name, session_credential_id, message, signed_in, updated_at "
        "FROM account_state WHERE id = 'default'",
        [](const db::Statement& row) -> Result<AccountState> {
            // The indexes follow the SELECT list above: a column put in the middle shifts every
            // index after it.
            AccountState state;
            state.status = TRY(account_columns::text(row, 0));
            state.account_id = TRY(account_columns::optional_integer(row, 1));
            state.email = TRY(account_columns::optional_text(row, 2));
            state.display_name = TRY(account_columns::optional_text(row, 3));
            state.session_credential_id = TRY(account_columns::optional_text(row, 4));
            state.message = TRY(account_columns::text(row, 5));
            state.signed_in = TRY(account_columns::integer(row, 6)) == 1;
            state.updated_at = TRY(account_columns::text(row, 7));
            return state;
        }));
    // Without a row, updated_at is the time of this read, so two such reads may differ in that
    // field and compare unequal.
    AccountState state = row ? std::move(*row) : default_account_state();
    state.authority_revision = TRY(read_authority_revision_for_state(db));
    return state;
}

Status write_account_state(WorkspaceDatabase& db, const AccountState& state) {
    // On conflict every column but id is replaced, so callers pass a complete state, not just the
    // fields they changed.
    return db.run(
        "INSERT INTO account_state (id, status, account_id, email, display_name, session_credential_id, message, "
        "signed_in, updated_at) VALUES ('default', ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET status = excluded.status, account_id = excluded.account_id, "
        "email = excluded.email, display_name = excluded.display_name, "
        "session_credential_id = excluded.session_credential_id, message = excluded.message, "
        "signed_in = excluded.signed_in, updated_at = excluded.updated_at",
        state.status, state.account_id, state.email, state.display_name, state.session_credential_id, state.message,
        state.signed_in ? 1 : 0, state.updated_at);
}

Status purge_incomplete_account_state(WorkspaceDatabase& db) {
    // A signed-in row without its durable id is as unusable: no authority can name
    // it, so nothing the workspace shows could be read, nor a sign-in made past it.
    // Every command that sets the workspace up comes here: a DELETE waits for the
    // write lock even when nothing matches, so it runs only when a row does.
    const auto incomplete = TRY(db.query_scalar<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM account_state WHERE id = 'default' AND signed_in = 1 "
        "AND (session_credential_id IS NULL OR session_credential_id = '' OR account_id IS NULL OR account_id <= 0))"));
    if (!incomplete) return {};
    // The condition is repeated so that the DELETE judges the row as it is now: one completed by
    // another connection since the SELECT is kept.
    return db.run(
        "DELETE FROM account_state WHERE id = 'default' AND signed_in = 1 "
        "AND (session_credential_id IS NULL OR session_credential_id = '' OR account_id IS NULL OR account_id <= 0)");
}

}  // namespace orvel
