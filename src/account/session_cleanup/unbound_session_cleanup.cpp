#include "account/session_cleanup/unbound_session_cleanup.h"

#include "account/account_service_client.h"
#include "account/session_cleanup/account_session_cleanup_status.h"
#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/cleanup_retry_worker.h"
#include "account/session_cleanup/durable_queueing.h"
#include "core/column_types.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/credential_store.h"

namespace orvel {
namespace {

constexpr std::string_view kUnboundSessionTarget = "unbound Vaskerune server session";
constexpr std::string_view kUnboundPersistenceFailed = "unbound_account_session_cleanup_status_persistence_failed";
constexpr std::string_view kSecretDeleteFailed = "unbound_account_session_cleanup_secret_delete_failed";


bool is_server_done(std::string_view detail) { return is_settled_cleanup_detail(detail); }

struct LoadedSecret {
    enum class Kind { absent, present, unreadable };
    Kind kind = Kind::absent;
    UnboundAccountSessionCleanupSecret secret;
};

LoadedSecret load_secret(std::string_view cleanup_ref) {
    auto store = platform::credential_store();
    if (!store || !store->open()) return {LoadedSecret::Kind::unreadable, {}};
    auto text = store->load_if_present(kUnboundCleanupService, cleanup_ref);
    if (!text) return {LoadedSecret::Kind::unreadable, {}};
    if (!*text) return {LoadedSecret::Kind::absent, {}};
    auto secret = UnboundAccountSessionCleanupSecret_deserialize(**text);
    if (!secret) return {LoadedSecret::Kind::unreadable, {}};
    return {LoadedSecret::Kind::present, std::move(*secret)};
}

// The recording's own error replaces the code the caller would return.
Status record_then_fail(WorkspaceDatabase& db, std::string_view cleanup_ref, std::string_view status,
                        std::string_view detail, std::string_view failure) {
    TRY(record_unbound_account_session_cleanup_outcome(db, cleanup_ref, status, detail));
    return fail(failure);
}

// A JSON integer from 1 to the largest signed 64-bit value.
std::optional<std::int64_t> bound_account_id(const nlohmann::json& answer) {
    try {
        const nlohmann::json::json_pointer pointer("/account/id");
        if (!answer.contains(pointer)) return std::nullopt;
        return json_positive_int64(answer.at(pointer));
    } catch (const nlohmann::json::exception&) {
        // An answer whose "account" is not an object binds nothing.
    }
    return std::nullopt;
}

}  // namespace

Status delete_unbound_account_session_cleanup_secret(std::string_view cleanup_ref) {
    auto store = platform::credential_store();
    if (!store || !store->open()) return fail(kSecretDeleteFailed);
    if (auto removed = store->remove(kUnboundCleanupService, cleanup_ref); !removed && !removed.error().is_missing())
        return fail(kSecretDeleteFailed);
    return {};
}

Status queue_unbound_account_session_cleanup(WorkspaceDatabase& db, const UnboundAccountSessionCleanupSecret& secret) {
    const std::string cleanup_ref = TRY(derive_unbound_cleanup_ref(secret.access_token));
    TRY(validate_unbound_cleanup_ref(cleanup_ref));
    {
        auto store = platform::credential_store();
        if (!store || !store->open() ||
            !store->store(kUnboundCleanupService, cleanup_ref, UnboundAccountSessionCleanupSecret_serialize(secret)))
            return fail("unbound_account_session_cleanup_secure_storage_failed");
    }
    // Any database failure, or a row that cannot take this queue, takes the secret
    // just written away again.
    auto undo = [&](std::string_view failure) {
        (void)delete_unbound_account_session_cleanup_secret(cleanup_ref);
        return fail(failure);
    };
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return undo(kUnboundPersistenceFailed);
    const std::string now = now_rfc3339_utc();
    if (!db.run("INSERT INTO unbound_account_session_cleanup_status (cleanup_ref, status, detail, attempt_count, "
                "updated_at) VALUES (?1, 'pending', 'server_revocation_queued', 1, ?2) "
                "ON CONFLICT (cleanup_ref) DO UPDATE SET status = 'pending', detail = 'server_revocation_queued', "
                "attempt_count = CASE WHEN attempt_count = 9223372036854775807 THEN attempt_count "
                "ELSE attempt_count + 1 END, updated_at = excluded.updated_at "
                "WHERE status IN ('pending', 'cleanup_failed') AND detail NOT IN "
                "('server_revocation_complete_secret_delete_pending', 'local_secret_delete_failed', "
                "'server_revocation_delegated')",
                cleanup_ref, now))
        return undo(kUnboundPersistenceFailed);
    if (db.changes() == 1) {
        if (!write_cleanup_receipt(db, std::string(kUnboundSessionTarget), "Queue Unbound Account Session Revocation",
                                   "pending", "cleanup_ref=" + cleanup_ref + "\nraw_tokens_logged=false") ||
            !transaction->commit())
            return undo(kUnboundPersistenceFailed);
        return {};
    }
    auto row = db.query_optional(
        "SELECT status, detail FROM unbound_account_session_cleanup_status WHERE cleanup_ref = ?1",
        [](const db::Statement& r) { return std::pair(r.column_text(0), r.column_text(1)); }, cleanup_ref);
    if (!row || !transaction->commit()) return undo(kUnboundPersistenceFailed);
    if (!*row) return undo(kUnboundPersistenceFailed);
    const auto& [status, detail] = **row;
    if (status == kStatusCleaned) {
        if (delete_unbound_account_session_cleanup_secret(cleanup_ref)) return {};
        return record_then_fail(db, cleanup_ref, kStatusCleanupFailed, kDetailLocalSecretDeleteFailed,
                                kSecretDeleteFailed);
    }
    // The server side is done: the written secret stays for the worker to delete.
    if (is_server_done(detail)) return {};
    return undo(kUnboundPersistenceFailed);
}

Status record_unbound_account_session_cleanup_outcome(WorkspaceDatabase& db, std::string_view cleanup_ref,
                                                      std::string_view status, std::string_view detail) {
    TRY(validate_unbound_cleanup_ref(cleanup_ref));
    const bool status_accepted = status == kStatusCleaned || status == kStatusCleanupFailed;
    const bool detail_accepted = detail == kDetailRevocationFailed || detail == kDetailRetrySecretUnavailable ||
                                 detail == kDetailRevocationComplete || detail == kDetailLocalSecretDeleteFailed ||
                                 detail == kDetailRevocationDelegated || detail == kDetailRetrySecretIdentityMismatch ||
                                 detail == kDetailSecretDeletePending;
    if (!status_accepted || !detail_accepted) return fail("unbound_account_session_cleanup_outcome_invalid");
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail(kUnboundPersistenceFailed);
    if (!db.run("UPDATE unbound_account_session_cleanup_status SET status = ?1, detail = ?2, updated_at = ?3 "
                "WHERE cleanup_ref = ?4",
                status, detail, now_rfc3339_utc(), cleanup_ref))
        return fail(kUnboundPersistenceFailed);
    if (db.changes() != 1) return fail("unbound_account_session_cleanup_not_staged");
    if (!write_cleanup_receipt(db, std::string(kUnboundSessionTarget), "Unbound Account Session Revocation",
                               std::string(status), cleanup_receipt_proof(cleanup_ref, "detail", detail)) ||
        !transaction->commit())
        return fail(kUnboundPersistenceFailed);
    return {};
}

Result<UnboundCleanupRow> read_unbound_session_cleanup_row(const db::Statement& row) {
    return UnboundCleanupRow{TRY(account_columns::text(row, 0)), TRY(account_columns::text(row, 1))};
}

Status retry_unbound_account_session_cleanup(WorkspaceDatabase& db, const UnboundCleanupRow& row) {
    const std::string& ref = row.cleanup_ref;
    TRY(validate_unbound_cleanup_ref(ref));
    if (!db.run("UPDATE unbound_account_session_cleanup_status SET status = 'pending', "
                "attempt_count = CASE WHEN attempt_count = 9223372036854775807 THEN attempt_count "
                "ELSE attempt_count + 1 END, updated_at = ?1 "
                "WHERE cleanup_ref = ?2 AND status IN ('pending', 'cleanup_failed')",
                now_rfc3339_utc(), ref))
        return fail(kUnboundPersistenceFailed);
    if (db.changes() != 1) return fail("unbound_account_session_cleanup_not_staged");

    const bool server_done = is_server_done(row.detail);
    bool delegated = row.detail == kDetailRevocationDelegated;
    const LoadedSecret loaded = load_secret(ref);
    if (loaded.kind == LoadedSecret::Kind::absent && server_done)
        return record_unbound_account_session_cleanup_outcome(
            db, ref, kStatusCleaned, delegated ? kDetailRevocationDelegated : kDetailRevocationComplete);
    if (loaded.kind != LoadedSecret::Kind::present)
        return record_then_fail(db, ref, kStatusCleanupFailed,
                                server_done ? std::string_view(row.detail) : kDetailRetrySecretUnavailable,
                                "unbound_account_session_cleanup_retry_secret_unavailable");

    if (TRY(derive_unbound_cleanup_ref(loaded.secret.access_token)) != ref)
        return record_then_fail(db, ref, kStatusCleanupFailed, kDetailRetrySecretIdentityMismatch,
                                "unbound_account_session_cleanup_retry_secret_identity_mismatch");
    if (!server_done) {
        auto revoked = revoke_unbound_account_session(db, loaded.secret);
        if (!revoked && revoked.error() == kCleanupDelegatedToSuccessor) {
            delegated = true;
        } else if (!revoked) {
            return record_then_fail(db, ref, kStatusCleanupFailed, kDetailRevocationFailed,
                                    "unbound_account_session_cleanup_server_revocation_failed_retry_queued");
        }
    }
    // Checkpoint before the secret is touched: a crash from here on never repeats
    // the server call.
    if (!delegated)
        TRY(record_unbound_account_session_cleanup_outcome(db, ref, kStatusCleanupFailed, kDetailSecretDeletePending));
    if (delete_unbound_account_session_cleanup_secret(ref))
        return record_unbound_account_session_cleanup_outcome(
            db, ref, kStatusCleaned, delegated ? kDetailRevocationDelegated : kDetailRevocationComplete);
    return record_then_fail(db, ref, kStatusCleanupFailed,
                            delegated ? kDetailRevocationDelegated : kDetailLocalSecretDeleteFailed,
                            kSecretDeleteFailed);
}

Status revoke_unbound_account_session(WorkspaceDatabase& db, const UnboundAccountSessionCleanupSecret& secret) {
    const AccountSignOutOutcome outcome = TRY(request_account_sign_out(secret.access_token));
    if (outcome.kind == AccountSignOutOutcome::Kind::revoked) return {};
    if (outcome.kind == AccountSignOutOutcome::Kind::rejected) return fail(outcome.message);
    if (!secret.refresh_token || trim_unicode_whitespace(*secret.refresh_token).empty())
        return fail("Unbound Vaskerune session has no refresh credential for sign-out.");

    const AccountApiClient client = TRY(build_account_api_client());
    platform::HttpRequest request = client.post("/api/v1/auth/refresh");
    request.headers.push_back({"Content-Type", "application/json"});
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["refresh_token"] = *secret.refresh_token;
    request.body = to_compact_json(body);
    const auto response =
        TRY(send_account_service_request(request, "Unable to refresh unbound Vaskerune session for sign-out: "));
    const nlohmann::json answer = TRY(read_account_service_response(response));
    const auto account_id = bound_account_id(answer);
    if (!account_id) return fail("Vaskerune refresh did not bind the cleanup session to an account.");
    std::string access_token = TRY(require_account_response_field(answer, "access_token"));
    const AccountSessionSecret successor =
        TRY(parse_account_session_tokens(answer, *account_id, std::move(access_token)));
    const std::string old_ref = TRY(derive_unbound_cleanup_ref(secret.access_token));
    TRY(stage_and_queue_delegated_account_session_cleanup(db, successor, kReasonPostLoginAbort,
                                                          AccountSessionCleanupDelegation::unbound(old_ref)));
    request_account_session_cleanup_rerun();
    (void)revoke_account_session(successor.access_token);
    return fail(std::string(kCleanupDelegatedToSuccessor));
}

}  // namespace orvel
