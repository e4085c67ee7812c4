/*
 * Withdraws an account's pairings in two stages: the database rows inside one immediate
 * transaction, then the cached setup codes once the commit has succeeded. The account is checked
 * before the transaction and again just before the commit, so a change in between ends the call
 * uncommitted.
 */
#include "ombrel/pairing/pairing_authority.h"

#include <set>

#include "core/time.h"
#include "ombrel/pairing/setup_code_cache.h"

namespace orvel {

Status retire_ombrel_pairing_authority(WorkspaceDatabase& db, const AccountAuthority& authority) {
    const auto current = TRY(read_current_account_authority(db));
    if (!current) return fail(kAccountAuthoritySignInRequired);
    TRY(parse_account_authority_ref(authority.active_account_ref));
    if (authority.active_account_ref != current->active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    const auto& account = authority.active_account_ref;
    const auto now = now_rfc3339_utc();

    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin pairing authority retirement: " + transaction.error());
    // Ids are collected whatever their status, so codes of consumed or already expired bootstraps
    // leave the cache too.
    const auto ids = TRY(db.query_all("SELECT id FROM ombrel_pairing_bootstraps WHERE owner_account_ref = ?",
                                      [](const db::Statement& row) { return row.column_text(0); }, account));
    TRY(db.run("UPDATE ombrel_pairing_bootstraps SET status = 'expired', updated_at = ? "
               "WHERE owner_account_ref = ? AND status = 'pending'",
               now, account));
    // Finished sessions keep their status as history, but the secrets are blanked in every row of
    // the account.
    TRY(db.run("UPDATE ombrel_pairing_sessions SET status = CASE WHEN status IN ('ready_to_pair', 'pairing') "
               "THEN 'expired' ELSE status END, setup_code = '', token = '', nonce = '', updated_at = ? "
               "WHERE owner_account_ref = ?",
               now, account));
    TRY(require_unchanged_account_authority(db, authority));
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit pairing authority retirement: " + committed.error());
    // Touching the cache only now means a failed retirement does not drop codes whose rows are
    // still pending.
    const std::set<std::string, std::less<>> retired(ids.begin(), ids.end());
    return drop_pairing_setup_codes([&](const std::string& id, const std::string&) { return retired.contains(id); });
}

}  // namespace orvel
