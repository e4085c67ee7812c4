/*
 * Stores, reads and removes the one connection that goes on serving an owner while a new login is
 * pending. A row is written under the login's credential reference and is found again only with
 * that same reference. route_kept_by_login is the entry for callers holding a provider state: it
 * checks the state first and then reads the row.
 */
#include "providers/provider_kept_route.h"

#include "core/time.h"

namespace orvel {

// Two references meet here: login_credential_ref names the new login, route.credential_ref the
// connection being kept. The conflict key is the owner alone, so keeping a route for login B
// overwrites the one kept for login A, and a later read for A finds nothing. Unlike reading and
// dropping, this fails when the table does not exist.
Status keep_provider_route(WorkspaceDatabase& db, std::int64_t owner_account_id, std::string_view login_credential_ref,
                           const KeptProviderRoute& route) {
    auto kept = db.run(
        R"(INSERT INTO provider_kept_key_routes
               (owner_account_id, login_credential_ref, provider, method, credential_ref, updated_at)
           VALUES (?1, ?2, ?3, ?4, ?5, ?6)
           ON CONFLICT(owner_account_id) DO UPDATE SET login_credential_ref = excluded.login_credential_ref,
               provider = excluded.provider, method = excluded.method, credential_ref = excluded.credential_ref,
               updated_at = excluded.updated_at)",
        owner_account_id, login_credential_ref, route.provider, route.method, route.credential_ref, now_rfc3339_utc());
    if (!kept) return fail("Unable to keep the current ORVEL Core route during the new login: " + kept.error());
    return {};
}

Status drop_kept_provider_route(WorkspaceDatabase& db, std::int64_t owner_account_id) {
    auto present = db.has_table("provider_kept_key_routes");
    if (!present) return fail("Unable to remove the kept ORVEL Core route: " + present.error());
    // No table means nothing was kept, which counts as success; the DELETE itself would fail on a
    // missing table.
    if (!*present) return {};
    auto dropped = db.run("DELETE FROM provider_kept_key_routes WHERE owner_account_id = ?1", owner_account_id);
    if (!dropped) return fail("Unable to remove the kept ORVEL Core route: " + dropped.error());
    return {};
}

Result<std::optional<KeptProviderRoute>> read_kept_provider_route(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                                                  std::string_view login_credential_ref) {
    auto present = db.has_table("provider_kept_key_routes");
    if (!present) return fail("Unable to read the kept ORVEL Core route: " + present.error());
    if (!*present) return std::optional<KeptProviderRoute>();
    // Both owner and login must match, so a row left by an earlier login is not returned for a
    // newer one.
    auto row = db.query_optional(
        "SELECT provider, method, credential_ref FROM provider_kept_key_routes WHERE owner_account_id = ?1 AND "
        "login_credential_ref = ?2",
        [](const db::Statement& r) { return KeptProviderRoute{r.column_text(0), r.column_text(1), r.column_text(2)}; },
        owner_account_id, login_credential_ref);
    if (!row) return fail("Unable to read the kept ORVEL Core route: " + row.error());
    return std::move(*row);
}

Result<std::optional<KeptProviderRoute>> route_kept_by_login(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                                             std::string_view status,
                                                             const std::optional<std::string>& credential_ref) {
    // The status test matters because the row may still exist after the login has ended. A missing
    // or empty reference names no login, so the database is not asked.
    if (status != "oauth_pending" || !credential_ref || credential_ref->empty())
        return std::optional<KeptProviderRoute>();
    return read_kept_provider_route(db, owner_account_id, *credential_ref);
}

}  // namespace orvel
