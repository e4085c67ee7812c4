/*
 * Wraps the import of an older phone's payload in one transaction and guards it against a change
 * of account. The locked entry takes the transition lock, captures the authority and calls the
 * plain one, which compares that capture with the signed-in account, applies the payload, checks
 * the authority again and commits.
 */
#include "ombrel/ledger/legacy_sync_import.h"

#include <fmt/format.h>

#include "account/account_reference.h"
#include "ombrel/ledger/legacy_sync_payload_apply.h"

namespace orvel {

std::string legacy_import_commit_error(std::string_view database_error) {
    return fmt::format("Unable to commit Ombrel legacy import: {}", database_error);
}

Status import_ombrel_legacy_payload(WorkspaceDatabase& db, const OmbrelSyncImportPayload& payload,
                                    const CapturedAccountAuthority& captured, const Clock& clock) {
    const auto current = TRY(require_account_authority(db));
    // Comes before the reference below is taken, since that reaches into the optional.
    if (!captured.authority) return fail(std::string(kAccountAuthoritySignInRequired));
    const auto& account_ref = captured.authority->active_account_ref;
    TRY(parse_account_authority_ref(account_ref));
    if (account_ref != current.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");

    // Immediate: a deferred transaction that reads before it writes fails at
    // once with SQLITE_BUSY when another writer commits in between.
    auto begun = db::Transaction::immediate(db);
    if (!begun) return fail(fmt::format("Unable to begin Ombrel legacy import: {}", begun.error()));
    auto transaction = std::move(*begun);
    if (auto applied = apply_ombrel_legacy_sync_payload(db, payload, account_ref, clock); !applied) {
        (void)transaction.rollback();
        return applied;
    }
    // The first comparison ran before the transaction began, so the authority is checked again
    // after the writes; a change in between discards them all.
    if (auto unchanged = ensure_account_authority_unchanged(db, captured); !unchanged) {
        (void)transaction.rollback();
        return unchanged;
    }
    if (auto committed = transaction.commit(); !committed) {
        (void)transaction.rollback();
        return fail(legacy_import_commit_error(committed.error()));
    }
    return {};
}

Status import_ombrel_legacy_payload_locked(WorkspaceDatabase& db, const OmbrelSyncImportPayload& payload,
                                           const Clock& clock) {
    // Taken before the capture and held until return, so the captured account can't go stale
    // between the two calls.
    const auto guard = TRY(lock_account_authority_transition());
    const auto captured = TRY(capture_account_authority(db));
    if (!captured.authority) return fail(std::string(kAccountAuthoritySignInRequired));
    return import_ombrel_legacy_payload(db, payload, captured, clock);
}

}  // namespace orvel
