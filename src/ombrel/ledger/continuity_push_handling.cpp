/*
 * Takes a decoded push from its first check to a committed receipt. The checks come first, then
 * the canonical text is verified and hashed, and a key already answered returns its saved receipt.
 * Otherwise the append runs in one immediate transaction, with an optional step of the caller's
 * before the commit. The separate lookup lets the server ask beforehand whether a receipt exists;
 * it must hash a push exactly as the handler does, or it would miss receipts the handler would
 * replay.
 */
#include "ombrel/ledger/continuity_push_handling.h"

#include <fmt/format.h>

#include "core/canonical_json.h"
#include "core/continuity_identifier.h"
#include "core/database.h"
#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/ledger/continuity_push_append.h"
#include "ombrel/ledger/continuity_request_checks.h"
#include "ombrel/ledger/push_idempotency.h"
#include "ombrel/ledger/pushed_envelope_validation.h"

namespace orvel {

namespace {

// Runs ahead of the replay lookup, so a retry has to pass all of this again before it is given its
// saved receipt. The first failure refuses the whole push, before any event is appended.
Status check_push(WorkspaceDatabase& db, const ContinuityPush& push, const TrustedDeviceSession& session,
                  ContinuityPeerVerifier& verifier, std::string_view idempotency_key,
                  const CapturedAccountAuthority& captured) {
    TRY(check_continuity_request_start(db, captured, {push.account_ref, push.protocol_id, push.version, push.message_type},
                                       "push", session, verifier));
    TRY(validate_contract_identifier(push.request_id, "requestId"));
    TRY(validate_contract_identifier(push.source_device_id, "sourceDeviceId"));
    TRY(validate_contract_identifier(push.stream_id, "streamId"));
    if (push.source_device_id != session.trusted_device_id)
        return fail("Continuity push sourceDeviceId does not match the session-bound trusted device");
    // The limit counts bytes, not characters: 200 characters of two bytes each make 400 and are
    // refused. A key made only of white space counts as empty, but the key is used untrimmed
    // afterwards.
    if (idempotency_key.size() > 256 || trim_unicode_whitespace(idempotency_key).empty())
        return fail("Continuity Idempotency-Key must be between 1 and 256 bytes");
    // One event and 1000 pass, none and 1001 do not. A push that carries blobs but no events is
    // refused here as well.
    if (push.events.empty() || push.events.size() > kMaxPushEvents)
        return fail(fmt::format("Continuity push must contain between 1 and {} events", kMaxPushEvents));
    if (push.base_cursor) {
        TRY(validate_continuity_cursor(*push.base_cursor));
        if (push.base_cursor->stream_id != push.stream_id)
            return fail("Continuity push baseCursor streamId does not match push streamId");
    }
    // Events and blob entries name an account of their own beside the push's, so they are compared
    // one by one against the same authority, read once. A wrong account in the last event still
    // stops the first from being appended.
    const auto authority = TRY(require_account_authority(db));
    for (const auto& event : push.events) {
        TRY(check_request_account_ref(authority, event.origin.account_ref));
        TRY(validate_pushed_continuity_envelope(event, push, session, verifier));
    }
    for (const auto* entries : {&push.blobs.manifests, &push.blobs.chunks}) {
        for (const auto& entry : *entries) {
            // The order of these tests matters because the entries are raw JSON. Indexing a const
            // object by a missing key is undefined in nlohmann::json, and get would throw on a
            // value that is not a string.
            if (!entry.is_object() || !entry.contains("accountRef") || !entry["accountRef"].is_string())
                return fail(blob_envelope_account_ref_error());
            TRY(check_request_account_ref(authority, entry["accountRef"].get<std::string>()));
        }
    }
    return {};
}

// The saved receipt of a key already used: only for the very same request.
Result<ContinuityAppendReceipt> replay(const PushIdempotencyRecord& record, std::string_view request_hash) {
    // A key stands for one exact request. Reuse with another body is an error, not a new append,
    // and so is a saved receipt that cannot be parsed, since appending again would answer the same
    // request twice.
    if (record.request_hash != request_hash)
        return fail("Continuity idempotency key was reused with a different request hash");
    auto receipt = ContinuityAppendReceipt_deserialize(record.receipt_json);
    if (!receipt) return fail(saved_receipt_read_error(receipt.error()));
    return receipt;
}

}  // namespace

// The hash covers the whole push, requestId and blobs included, so a retry that changes nothing
// but its requestId counts as a different request under the same key.
Result<std::string> compute_continuity_push_request_hash(const ContinuityPush& push) {
    return sha256_hex(TRY(canonical_json_text(TRY(ContinuityPush_serialize(push)))));
}

Result<bool> lookup_push_idempotency_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                             std::string_view trusted_device_id, std::string_view idempotency_key,
                                             const ContinuityPush& push) {
    const auto request_hash = TRY(compute_continuity_push_request_hash(push));
    const auto record = TRY(read_push_idempotency_receipt(db, data_keys, trusted_device_id, idempotency_key));
    // A key saved under another hash gives false here, the same as no record. The refusal of such
    // a reuse is left to the handler's replay.
    if (!record || record->request_hash != request_hash) return false;
    auto receipt = ContinuityAppendReceipt_deserialize(record->receipt_json);
    if (!receipt) return fail(saved_receipt_read_error(receipt.error()));
    return receipt->trusted_device_id == trusted_device_id && receipt->request_id == push.request_id;
}

Result<ContinuityAppendReceipt> handle_continuity_push(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                       const ContinuityPush& push,
                                                       const TrustedDeviceSession& session,
                                                       ContinuityPeerVerifier& verifier,
                                                       std::string_view idempotency_key,
                                                       const CapturedAccountAuthority& captured, const Clock& clock,
                                                       const ContinuityPushInsideStep& inside) {
    TRY(check_push(db, push, session, verifier, idempotency_key, captured));
    // One canonical text serves the signature check and the hash, so what was verified is what the
    // key is bound to. It is built by the same two calls as compute_continuity_push_request_hash,
    // and the two must stay alike.
    const auto canonical = TRY(canonical_json_text(TRY(ContinuityPush_serialize(push))));
    TRY(verifier.verify_signed_push_request(session, canonical));
    const auto request_hash = sha256_hex(canonical);
    // A plain retry is answered here without opening a write transaction.
    if (const auto record = TRY(read_push_idempotency_receipt(db, data_keys, session.trusted_device_id,
                                                              idempotency_key)))
        return replay(*record, request_hash);

    // An immediate transaction takes SQLite's write lock at the start, not at the first write, so
    // no other connection can commit a receipt between the second read below and the append.
    auto begun = db::Transaction::immediate(db);
    if (!begun) return fail(fmt::format("Unable to begin continuity append: {}", begun.error()));
    auto transaction = std::move(*begun);
    // A retry with the same key may have committed between the first read and
    // this transaction: read again under the lock and replay it.
    const auto raced = read_push_idempotency_receipt(db, data_keys, session.trusted_device_id, idempotency_key);
    if (!raced) return std::unexpected(raced.error());
    // The outer level is the result of the read and the inner one whether a record exists, hence
    // the two dereferences.
    if (*raced) return replay(**raced, request_hash);

    // The context holds references and views into this function's locals, the request hash among
    // them, so it must not outlive this call.
    const ContinuityPushContext context{session, idempotency_key, request_hash, captured, db, data_keys, clock};
    auto receipt = append_continuity_push(context, push);
    // The outcome of the rollback is dropped on purpose so that the caller sees the append's own
    // error. The writes made for earlier events of the push go with it.
    if (!receipt) {
        (void)transaction.rollback();
        return std::unexpected(receipt.error());
    }
    // An empty function tests false, so the default argument skips the step. It has to run before
    // the commit, as its failure could not undo the append afterwards.
    if (inside)
        if (auto applied = inside(*receipt); !applied) {
            (void)transaction.rollback();
            return std::unexpected(applied.error());
        }
    // The receipt is handed back after the commit has succeeded, so the phone is not told that
    // events were accepted when they were not stored.
    if (auto committed = transaction.commit(); !committed) {
        (void)transaction.rollback();
        return fail(fmt::format("Unable to commit continuity append: {}", committed.error()));
    }
    return receipt;
}

}  // namespace orvel
