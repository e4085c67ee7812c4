/*
 * Settles what the database says about pending pairings against the codes still held in memory,
 * then builds the view of a pairing that is still open. load_pending_pairing_session runs
 * expire_stale_pairing_state first, so the bootstrap it looks up has already passed the expiry
 * sweep. The bootstrap row supplies a hash and the setup-code cache supplies the plain code; the
 * two must agree before a view is returned.
 */
#include "ombrel/pairing/pending_pairing.h"

#include <set>

#include "account/account_authority.h"
#include "core/crypto.h"
#include "core/sha256.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/pairing/pairing_bootstrap.h"
#include "ombrel/pairing/pairing_store_reads.h"
#include "ombrel/pairing/setup_code_cache.h"

namespace orvel {

Status expire_stale_pairing_state(WorkspaceDatabase& db, std::string_view account_ref, const Clock& clock) {
    const auto now = now_rfc3339_utc(clock);
    // The times are compared as text and the bound is inclusive, so a bootstrap expiring exactly
    // now is expired. This must run before the query below, which keeps the code of whatever is
    // still pending.
    TRY(db.run("UPDATE ombrel_pairing_bootstraps SET status = 'expired', updated_at = ?1 "
               "WHERE owner_account_ref = ?2 AND status = 'pending' AND expires_at <= ?1",
               now, account_ref));
    // No expiry time is consulted here: open rows of the account end at once, while rows in
    // another status keep it and lose only their secrets.
    TRY(db.run("UPDATE ombrel_pairing_sessions SET status = CASE WHEN status IN ('ready_to_pair', 'pairing') "
               "THEN 'expired' ELSE status END, setup_code = '', token = '', nonce = '', updated_at = ?1 "
               "WHERE owner_account_ref = ?2 AND (setup_code <> '' OR token <> '' OR nonce <> '' "
               "OR status IN ('ready_to_pair', 'pairing'))",
               now, account_ref));
    const auto pending = TRY(db.query_all(
        "SELECT id FROM ombrel_pairing_bootstraps WHERE owner_account_ref = ? AND status = 'pending'",
        [](const db::Statement& row) { return row.column_text(0); }, account_ref));
    // An empty set is valid and drops every cached code.
    const std::set<std::string, std::less<>> keep(pending.begin(), pending.end());
    return drop_pairing_setup_codes([&](const std::string& id, const std::string&) { return !keep.contains(id); });
}

Result<std::optional<nlohmann::ordered_json>> load_pending_pairing_session(WorkspaceDatabase& db,
                                                                           const ContinuityTransportState& transport,
                                                                           OsKeyringKeyStore& key_store,
                                                                           const Clock& clock) {
    using Session = std::optional<nlohmann::ordered_json>;
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return Session{};
    const auto& account = authority->active_account_ref;
    TRY(expire_stale_pairing_state(db, account, clock));
    const auto bootstrap = TRY(find_pending_pairing_bootstrap(db, account));
    if (!bootstrap) return Session{};
    auto code = TRY(copy_pairing_setup_code(bootstrap->id));
    if (!code) {
        // A hash cannot be turned back into the code, so this bootstrap can no longer be shown.
        TRY(db.run("UPDATE ombrel_pairing_bootstraps SET status = 'expired', updated_at = ? "
                   "WHERE owner_account_ref = ? AND id = ? AND status = 'pending'",
                   now_rfc3339_utc(clock), account, bootstrap->id));
        return Session{};
    }
    // The session below keeps its own copy of the code; this one goes.
    const WipedOnExit wipe_code(*code);
    // A mismatch is an error and leaves the row pending, unlike a missing code.
    if (sha256_hex(*code) != bootstrap->setup_code_hash)
        return fail("pairing_repair_required: in-memory setup code does not match its persisted hash");
    const auto identity = TRY(ensure_installation_identity(db, true, key_store));
    return Session{build_ombrel_pairing_session(*bootstrap, *code, identity, transport,
                                                pairing_expiry_epoch_ms(bootstrap->expires_at))};
}

// For example, 1970-01-01T00:00:02Z gives 2000. The 0 for unreadable text is a moment long past.
std::int64_t pairing_expiry_epoch_ms(std::string_view text) {
    const auto parsed = parse_rfc3339(text);
    if (!parsed) return 0;
    return parsed->time_since_epoch().count();
}

}  // namespace orvel
