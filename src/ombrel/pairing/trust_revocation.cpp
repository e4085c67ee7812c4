/*
 * Withdraws trust from a paired phone and produces a signed receipt of it.
 * revoke_ombrel_device_trust does the work for both entry points: it checks the account, prepares
 * the signing key, changes all rows in one transaction, and only after the commit rings the
 * doorbell, applies cancellations and wakes the coordinator. A RevocationContext carries the
 * inputs through the steps and collects the events and fences they produce, which decide what is
 * sent on success or released on failure. force_repair_pairing_trust follows the revocation with a
 * new pairing bootstrap under the same account lock.
 */
#include "ombrel/pairing/trust_revocation.h"

#include <iostream>

#include "core/canonical_json.h"
#include "core/continuity_identifier.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/json_text_reader.h"
#include "core/text.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/identity/pairing_contract.h"
#include "ombrel/pairing/pairing_bootstrap.h"
#include "ombrel/pairing/pairing_store_reads.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {

namespace {

constexpr std::string_view kDefaultRevocationMessage =
    "Trusted phone removed. Its synced content stays on this desktop. Scan a new pairing QR to reconnect Ombrel.";

// Mostly references and a view, so the objects behind them must outlive the context. revoked_at is
// read from the clock once, which gives every row of one revocation the same time.
struct RevocationContext {
    WorkspaceDatabase& db;
    const AccountAuthority& authority;
    std::string_view device_id;
    const OmbrelInstallationIdentity& identity;
    const InstallationSigningKey& key;
    std::string revoked_at;
    std::string message;
    const PellionRevocationBridge& bridge;
    const Clock& clock;
    // Collected during the transaction and sent only after the commit, so no one is told of
    // changes that were rolled back.
    std::vector<std::string> outbox_changes;
    // Stays as constructed until fencing succeeds; the failure path hands it to release_fences
    // either way.
    PellionRevocationOutcome fenced;
    PellionRevocationContext pellion() const { return {authority, identity, key, clock}; }
};

// The statement must take the account first and the device second. It serves updates as well as
// deletes, since changes() counts the rows of either.
Result<std::uint64_t> delete_counted(WorkspaceDatabase& db, std::string_view sql, std::string_view failure,
                                     std::string_view account, std::string_view device) {
    if (auto done = db.run(sql, account, device); !done) return fail(std::string(failure) + done.error());
    return static_cast<std::uint64_t>(db.changes());
}

// Removes per-device state first, then state shared by the account's phones if this was the last
// one. The device must already be marked revoked, or it would count as remaining and the shared
// part would never run.
Status clear_revoked_device_continuity_state(RevocationContext& c, TrustRevocationResult& result) {
    auto& db = c.db;
    const auto& account = c.authority.active_account_ref;
    result.cleared_cursor_count = TRY(delete_counted(
        db, "DELETE FROM ombrel_continuity_cursors WHERE owner_account_ref = ? AND device_id = ?",
        "Unable to clear continuity cursors: ", account, c.device_id));
    result.cleared_served_cursor_count = TRY(delete_counted(
        db, "DELETE FROM ombrel_continuity_served_cursors WHERE owner_account_ref = ? AND device_id = ?",
        "Unable to clear served continuity cursors: ", account, c.device_id));
    // The count is dropped because the result has no use for it; only a failure matters.
    TRY(delete_counted(db, "DELETE FROM ombrel_continuity_idempotency WHERE owner_account_ref = ? AND trusted_device_id = ?",
                       "Unable to clear pairing idempotency state: ", account, c.device_id));
    // Only gaps still requested are abandoned, so the count covers requests that were open at this
    // moment.
    result.abandoned_gap_count = TRY(delete_counted(
        db, "UPDATE ombrel_continuity_gaps SET status = 'abandoned' WHERE owner_account_ref = ? AND device_id = ? "
            "AND status = 'requested'",
        "Unable to abandon revoked-device gaps: ", account, c.device_id));
    const auto remaining = count_unrevoked_trusted_devices(db, account);
    if (!remaining) return fail("Unable to count the remaining trusted devices: " + remaining.error());
    // Another trusted phone still relies on the legacy cursors and sync state, so they stay as
    // they are.
    if (*remaining > 0) return {};
    if (auto deleted = db.run("DELETE FROM ombrel_sync_cursors WHERE owner_account_ref = ?", account); !deleted)
        return fail("Unable to clear legacy sync cursors: " + deleted.error());
    result.cleared_legacy_cursor_count = static_cast<std::uint64_t>(db.changes());
    // The state is read, changed and saved as a whole, so fields not named here keep their values.
    auto state = TRY(read_ombrel_sync_state(db));
    state.sync_mode = "not_paired";
    state.pairing_status = "ready_to_pair";
    state.last_sync_at.reset();
    state.last_peer_error_code.reset();
    state.last_peer_error_message.reset();
    state.last_peer_error_at.reset();
    state.status = c.message;
    state.updated_at = c.revoked_at;
    TRY(save_ombrel_sync_state(db, state));
    if (auto cleared = db.run("UPDATE ombrel_sync_state SET peer_callback_url = NULL WHERE owner_account_ref = ? "
                              "AND id = 'default'",
                              account);
        !cleared)
        return fail("Unable to clear the revoked peer callback: " + cleared.error());
    return {};
}

// Every error returns early with part of the rows changed, so the caller must roll back on
// failure. The trust row goes first because later steps depend on it.
Result<TrustRevocationResult> revoke_trusted_device_in_transaction(RevocationContext& c) {
    auto& db = c.db;
    const auto& account = c.authority.active_account_ref;
    const auto row = TRY(find_trusted_device_for_revocation(db, account, c.device_id));
    if (!row) return fail("trusted_device_not_found: no trust record exists for device");
    // Revoking twice is allowed and raises the revision once: a trusted row at 5 becomes 6, and a
    // second call leaves it at 6.
    const auto revision = row->state == "revoked" ? row->trust_revision : row->trust_revision + 1;
    const auto scopes = TRY(parse_json_strict(row->scopes_json));
    // COALESCE keeps the time of the first revocation when the call is repeated; last_seen_at
    // moves each time.
    TRY(db.run("UPDATE ombrel_trusted_devices SET state = 'revoked', trust_revision = ?1, "
               "revoked_at = COALESCE(revoked_at, ?2), last_seen_at = ?2 WHERE owner_account_ref = ?3 AND trust_id = ?4",
               revision, c.revoked_at, account, row->trust_id));
    // Every session under the trust ends here, again keeping an earlier revocation time.
    TRY(db.run("UPDATE ombrel_device_sessions SET revoked_at = COALESCE(revoked_at, ?) WHERE owner_account_ref = ? "
               "AND trust_id = ?",
               c.revoked_at, account, row->trust_id));
    auto rejected = TRY(c.bridge.reject_activations(db, c.pellion(), row->trust_id));
    c.outbox_changes.insert(c.outbox_changes.end(), rejected.begin(), rejected.end());
    // The outcome is stored in the context, not in a local, so that a later failure in this
    // function still lets the caller lift the fences.
    c.fenced = TRY(c.bridge.fence_remote_turns(db, c.pellion(), row->trust_id, c.revoked_at));
    c.outbox_changes.insert(c.outbox_changes.end(), c.fenced.event_ids.begin(), c.fenced.event_ids.end());
    TRY(db.run("UPDATE ombrel_devices SET status = 'revoked', last_seen_at = ? WHERE owner_account_ref = ? AND id = ?",
               c.revoked_at, account, c.device_id));
    TrustRevocationResult result;
    TRY(clear_revoked_device_continuity_state(c, result));

    const nlohmann::json record = {{"accountRef", account},
                                   {"trustId", row->trust_id},
                                   {"peerDeviceId", c.device_id},
                                   {"peerRuntimeId", row->runtime_id},
                                   {"state", "revoked"},
                                   {"trustRevision", revision},
                                   {"trustedAt", row->trusted_at},
                                   {"trustedByDeviceId", c.identity.device_id},
                                   {"capabilities", scopes}};
    // Ties the receipt to this exact record: a change to the record no longer matches the hash the
    // receipt carries.
    const std::string trust_record_hash = TRY(canonical_json_sha256_hex(record));
    // The id is new on each call, so a repeated revocation yields a different receipt.
    nlohmann::json receipt = {{"receiptId", "receipt.pairing.revoke." + new_uuid_v4_hex()},
                              {"accountRef", account},
                              {"trustRecordHash", trust_record_hash},
                              {"status", "revoked"},
                              {"redacted", true},
                              {"summary", "Revoked a trusted continuity device and all bound sessions."}};
    // Hash and signature both cover the receipt as it stands here, without those two members.
    // Whoever checks it must remove them first, and adding a member below this point would leave
    // it unsigned.
    const auto hash = TRY(canonical_json_sha256_hex(receipt));
    const auto signature = TRY(sign_canonical_json_ed25519(receipt, c.key, c.identity.public_key.key_id));
    receipt["hash"] = hash;
    receipt["signature"] = nlohmann::json(signature);
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["protocolId"] = kPairingProtocolId;
    envelope["version"] = kPairingProtocolVersion;
    envelope["messageType"] = "trust";
    envelope["record"] = record;
    envelope["receipt"] = receipt;
    result.envelope = std::move(envelope);
    // Comes last so that an account change noticed now makes the caller roll back everything
    // above.
    TRY(require_unchanged_account_authority(db, c.authority));
    return result;
}

}  // namespace

// The authority passed in must name the account that is active in the database, otherwise nothing
// is revoked. Once the commit succeeds the call succeeds, whatever happens to the follow-up work.
Result<TrustRevocationResult> revoke_ombrel_device_trust(WorkspaceDatabase& db, std::string_view device_id,
                                                         OsKeyringKeyStore& key_store,
                                                         const AccountAuthority& authority,
                                                         const std::optional<std::string>& message,
                                                         const Clock& clock, const PellionRevocationBridge& bridge) {
    const auto current = TRY(read_current_account_authority(db));
    if (!current) return fail(kAccountAuthoritySignInRequired);
    TRY(parse_account_authority_ref(authority.active_account_ref));
    if (authority.active_account_ref != current->active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    // The identity and key are obtained before the transaction opens, so a key store failure
    // leaves the trust rows unchanged and the write lock is not held while waiting for it.
    const auto identity = TRY(ensure_installation_identity(db, true, key_store));
    const auto key = TRY(with_installation_signing_key(identity, key_store));
    RevocationContext context{db,  authority, device_id, identity, key, now_rfc3339_utc(clock),
                              message.value_or(std::string(kDefaultRevocationMessage)), bridge, clock, {}, {}};
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin trust revocation: " + transaction.error());
    auto result = revoke_trusted_device_in_transaction(context);
    // A failed commit is turned into a failed result, so it takes the same rollback and release
    // path as a failed step.
    if (result) {
        if (auto committed = transaction->commit(); !committed)
            result = fail("Unable to commit trust revocation: " + committed.error());
    }
    if (!result) {
        (void)transaction->rollback();
        // The fences of the attempt are lifted: nothing of it stands.
        bridge.release_fences(context.fenced);
        return result;
    }
    // The phone learns of the rejected and fenced Pellion work only through the doorbell.
    for (auto& change : context.outbox_changes) bridge.ring_outbox_doorbell(std::move(change));
    // The revocation is already committed, so a failure here is logged and not returned; reporting
    // an error would suggest the phone is still trusted.
    if (auto applied = bridge.apply_cancellations(db, context.pellion(), context.fenced); !applied)
        std::cerr << "Pellion revocation cancellation remains pending: " << applied.error() << '\n';
    bridge.wake_coordinator();
    return result;
}

// Passes no message, so the default text becomes the sync status if no trusted phone remains. The
// counts are dropped and only the envelope is returned.
Result<nlohmann::ordered_json> revoke_trusted_device_command(WorkspaceDatabase& db, std::string_view device_id,
                                                             OsKeyringKeyStore& key_store) {
    const std::string trimmed(trim_unicode_whitespace(device_id));
    // Taken before the authority is read and held until return, so the account read here is the
    // one the revocation runs under.
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    auto result = TRY(revoke_ombrel_device_trust(db, trimmed, key_store, *authority, std::nullopt));
    return std::move(result.envelope);
}

Result<ForceRepairOmbrelPairingInput> ForceRepairOmbrelPairingInput_deserialize_value(const nlohmann::json& value) {
    ForceRepairOmbrelPairingInput input;
    // The entries fill the members of input directly, so input has to be declared before them.
    std::array fields{value_text_field("deviceId", input.device_id), value_text_field("confirm", input.confirm)};
    TRY(read_value_record(value, "ForceRepairOmbrelPairingInput", fields, false, true));
    return input;
}

// The checks that can refuse without touching trust come first, then the revocation, then the new
// bootstrap.
Result<nlohmann::ordered_json> force_repair_pairing_trust(WorkspaceDatabase& db,
                                                          const ContinuityTransportState& transport,
                                                          const ForceRepairOmbrelPairingInput& input,
                                                          OsKeyringKeyStore& key_store) {
    // The comparison is exact: "reset" or "RESET " with a trailing space is refused, whereas the
    // device id below is trimmed.
    if (input.confirm != "RESET") return fail("Type RESET exactly to revoke this pairing and create a new QR.");
    const std::string device_id(trim_unicode_whitespace(input.device_id));
    if (!is_continuity_identifier(device_id)) return fail("Continuity deviceId is not a contract identifier");
    // Nothing is revoked unless a new QR can be offered afterwards.
    TRY(select_pairing_qr_base_url(transport));
    // Held across both the revocation and the new bootstrap, so the two belong to the same
    // account.
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    const auto revoked = TRY(revoke_ombrel_device_trust(
        db, device_id, key_store, *authority,
        std::string("Prior phone trust was revoked. Scan the new pairing QR to reconnect Ombrel.")));
    // A successful revocation always sets the receipt with its id, which the lookup on this
    // constant value relies on.
    const auto receipt_id = revoked.envelope["receipt"]["receiptId"].get<std::string>();
    const auto reset_at = now_rfc3339_utc();
    // The revocation has its own transaction and is committed by now, so an error here is returned
    // while the old phone stays revoked.
    auto session = TRY(create_ombrel_pairing_bootstrap(db, transport, key_store, *authority));
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["accountRef"] = authority->active_account_ref;
    result["receiptId"] = receipt_id;
    result["revokedDeviceId"] = device_id;
    result["status"] = "completed";
    result["clearedCursorCount"] = revoked.cleared_cursor_count;
    result["clearedServedCursorCount"] = revoked.cleared_served_cursor_count;
    result["clearedLegacyCursorCount"] = revoked.cleared_legacy_cursor_count;
    result["abandonedGapCount"] = revoked.abandoned_gap_count;
    result["resetAt"] = reset_at;
    result["pairingSession"] = std::move(session);
    return result;
}

}  // namespace orvel
