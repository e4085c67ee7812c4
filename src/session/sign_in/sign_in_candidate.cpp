#include "session/sign_in/sign_in_candidate.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "account/account_service_client.h"
#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/cleanup_retry_worker.h"
#include "account/session_cleanup/durable_queueing.h"
#include "account/session_cleanup/staging_database.h"
#include "account/session_cleanup/unbound_session_cleanup.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/credential_store.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using Record = AccountSessionCleanupStagingRecord;

constexpr std::string_view kCandidateStagingChanged = "account_sign_in_candidate_staging_changed";
constexpr std::string_view kCandidateRecordInvalid = "account_sign_in_candidate_record_invalid";

std::string with_cleanup_notice(std::string message, std::string_view cleanup_error) {
    return message + std::string(kCleanupAttentionNotice) + std::string(cleanup_error) + ".";
}

// Rewrites the candidate's slot, in one immediate staging transaction, to the
// post-login abort record. The caller holds the staging lock.
Status rewrite_candidate_slot(const SignInCandidate& candidate, const Record& abort_record) {
    auto staging = TRY(open_cleanup_staging_database());
    auto transaction = db::Transaction::immediate(staging);
    if (!transaction) return fail(std::string(kReservationFailed));
    auto held = TRY(read_cleanup_staging_slot(candidate.slot));
    if (!held || (!(*held == candidate.record) && !(*held == abort_record)))
        return fail(std::string(kCandidateStagingChanged));
    const std::string& cleanup_ref = candidate.record.cleanup_ref();
    if (!staging.run("DELETE FROM account_session_cleanup_staging_slots\n                 WHERE cleanup_ref = ?1 AND "
                     "slot != ?2",
                     cleanup_ref, candidate.slot) ||
        !staging.run("INSERT INTO account_session_cleanup_staging_slots (slot, cleanup_ref, record_kind, updated_at) "
                     "VALUES (?1, ?2, 'bound_full', ?3) ON CONFLICT (slot) DO UPDATE SET cleanup_ref = "
                     "excluded.cleanup_ref, record_kind = excluded.record_kind, updated_at = excluded.updated_at",
                     candidate.slot, cleanup_ref, now_rfc3339_utc()))
        return fail(std::string(kReservationFailed));
    auto store = platform::credential_store();
    if (!store || !store->open()) return fail(std::string(kStorageFailed));
    if (!store->store(kCleanupStagingService, "slot:" + std::to_string(candidate.slot),
                      AccountSessionCleanupStagingRecord_write_json(abort_record)))
        return fail(std::string(kStorageFailed));
    if (!transaction->commit()) return fail(std::string(kReservationFailed));
    return {};
}

}  // namespace

// Stages the abort record, queues its clean-up durably, frees the slot, then starts
// the worker whatever happened before; the first failure, if any.
std::optional<std::string> stage_and_queue_abort(const std::filesystem::path& root, Result<Record> record,
                                                 const std::function<Status()>& queue) {
    std::optional<std::string> cleanup_error;
    auto staged = [&]() -> Status {
        if (!record) return fail(std::move(record).error());
        const std::uint32_t slot = TRY(stage_account_session_cleanup_record(*record));
        TRY(queue());
        (void)release_cleanup_staging_slot_locked(slot, *record);
        return {};
    }();
    if (!staged) cleanup_error = staged.error();
    if (auto worker = spawn_account_session_cleanup_worker(root); !worker && !cleanup_error)
        cleanup_error = worker.error();
    return cleanup_error;
}

std::string redact_token(std::string text, std::string_view token) {
    if (token.empty()) return text;
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + kRedacted.size()))
        text.replace(at, token.size(), kRedacted);
    return text;
}

Result<SignInCandidate> escrow_sign_in_candidate(const AccountSessionSecret& session,
                                                 const std::optional<AccountSessionSecret>& existing) {
    std::optional<AccountSessionCleanupPredecessor> predecessor;
    if (existing && existing->access_token != session.access_token)
        predecessor = AccountSessionCleanupPredecessor{
            existing->account_id, TRY(derive_account_session_cleanup_ref(existing->account_id, existing->access_token))};
    auto cleanup_ref = TRY(derive_account_session_cleanup_ref(session.account_id, session.access_token));
    Record record{Record::SignInCandidate{std::move(cleanup_ref), session, std::move(predecessor)}};
    const std::uint32_t slot = TRY(stage_account_session_cleanup_record(record, true));
    return SignInCandidate{std::move(record), slot};
}

Status release_sign_in_candidate(const SignInCandidate& candidate) {
    auto guard = account_session_cleanup_staging_lock().lock();
    if (!guard) return fail(std::string(kStagingLockFailed));
    TRY(forget_sign_in_candidate(candidate.record.cleanup_ref()));
    TRY(release_cleanup_staging_slot(candidate.slot, candidate.record));
    return {};
}

std::string abort_sign_in_candidate(const std::filesystem::path& root, const SignInCandidate& candidate,
                                    std::string message) {
    std::optional<std::string> abort_error;
    const auto* signed_in = std::get_if<Record::SignInCandidate>(&candidate.record.value);
    if (!signed_in) {
        abort_error = std::string(kCandidateRecordInvalid);
    } else {
        message = redact_token(std::move(message), signed_in->session.access_token);
        message = redact_token(std::move(message), signed_in->session.refresh_token);
        const Record abort_record{
            Record::BoundFull{signed_in->cleanup_ref, std::string(kReasonPostLoginAbort), signed_in->session, {}}};
        // The lock spans the rewrite and the forgetting, so the retry worker sees either
        // the candidate in flight or the abort record, never a half-written slot.
        auto guard = account_session_cleanup_staging_lock().lock();
        if (!guard) {
            abort_error = std::string(kStagingLockFailed);
        } else {
            if (auto rewritten = rewrite_candidate_slot(candidate, abort_record); !rewritten)
                abort_error = rewritten.error();
            if (auto forgotten = forget_sign_in_candidate(signed_in->cleanup_ref); !forgotten && !abort_error)
                abort_error = forgotten.error();
        }
    }
    auto worker = spawn_account_session_cleanup_worker(root);
    if (!abort_error && worker) return message;
    return with_cleanup_notice(std::move(message), abort_error ? *abort_error : worker.error());
}

std::string abort_sign_in_with_bound_token(const std::filesystem::path& root, std::int64_t account_id,
                                           const std::string& access_token, std::string message) {
    message = redact_token(std::move(message), access_token);
    auto db = open_workspace_db(root);
    if (!db) return with_cleanup_notice(std::move(message), "account_session_cleanup_retry_database_unavailable");
    auto record = [&]() -> Result<Record> {
        auto cleanup_ref = TRY(derive_account_session_cleanup_ref(account_id, access_token));
        return Record{
            Record::BoundToken{std::move(cleanup_ref), std::string(kReasonPostLoginAbort), account_id, access_token}};
    }();
    const auto cleanup_error = stage_and_queue_abort(root, std::move(record), [&] {
        return queue_account_session_cleanup_from_token(*db, account_id, access_token, kReasonPostLoginAbort);
    });
    if (!cleanup_error) return message;
    return with_cleanup_notice(std::move(message), redact_token(*cleanup_error, access_token));
}

std::string abort_unbound_sign_in(const std::filesystem::path& root, const nlohmann::json& answer,
                                  const std::string& access_token, std::string message) {
    UnboundAccountSessionCleanupSecret secret{access_token, std::nullopt};
    if (answer.is_object() && answer.contains("refresh_token") && answer.at("refresh_token").is_string()) {
        const auto& refresh = answer.at("refresh_token").get_ref<const std::string&>();
        if (!trim_unicode_whitespace(refresh).empty()) secret.refresh_token = refresh;
    }
    auto redact = [&](std::string text) {
        text = redact_token(std::move(text), access_token);
        return secret.refresh_token ? redact_token(std::move(text), *secret.refresh_token) : text;
    };
    message = redact(std::move(message));
    auto db = open_workspace_db(root);
    if (!db) return with_cleanup_notice(std::move(message), "unbound_account_session_cleanup_database_unavailable");
    auto record = [&]() -> Result<Record> {
        auto cleanup_ref = TRY(derive_unbound_cleanup_ref(access_token));
        return Record{Record::Unbound{std::move(cleanup_ref), secret}};
    }();
    const auto cleanup_error =
        stage_and_queue_abort(root, std::move(record), [&] { return queue_unbound_account_session_cleanup(*db, secret); });
    if (!cleanup_error) return message;
    return with_cleanup_notice(std::move(message), redact(*cleanup_error));
}

std::string roll_back_sign_in(const AccountSessionSecret& session, std::string message,
                              const SignInServices& services) {
    Status revoked = fail("not run");
    auto joined = services.run_blocking([&revoked, token = session.access_token] { revoked = revoke_account_session(token); });
    const std::string_view outcome = joined && revoked ? kRollbackConfirmed : kRollbackUnconfirmed;
    message += std::string(kEscrowFailedNotice) + std::string(outcome);
    message = redact_token(std::move(message), session.access_token);
    return redact_token(std::move(message), session.refresh_token);
}

}  // namespace orvel
