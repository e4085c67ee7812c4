/*
 * Turns a phone's consume request into a trusted device, a 90-day session and a signed response.
 * The handler opens the workspace and records the outcome; the step below it takes the account
 * lock, checks the request, loads identity and key, and fixes one time for all stamps. The
 * transaction step then receives everything through ConsumeContext and makes its writes as one
 * unit, building and signing the response before the commit so that a signing failure leaves no
 * pairing behind. The cached setup code is dropped only after the commit.
 */
#include "ombrel/pairing/pairing_consume.h"

#include "account/account_authority.h"
#include "core/canonical_json.h"
#include "core/ids.h"
#include "core/sha256.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/identity/ombrel_device_identity.h"
#include "ombrel/identity/pairing_contract.h"
#include "ombrel/pairing/pairing_bootstrap.h"
#include "ombrel/pairing/pairing_store_reads.h"
#include "ombrel/pairing/peer_errors.h"
#include "ombrel/pairing/pending_pairing.h"
#include "ombrel/pairing/setup_code_cache.h"
#include "ombrel/sync/ombrel_devices.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {

namespace {

// Borrows most of its members from the locals of consume_pairing_request and must not outlive that
// call. It is filled by position, so the order of the fields has to match the braces there.
struct ConsumeContext {
    WorkspaceDatabase& db;
    const AccountAuthority& authority;
    const std::string& account;
    // The hash serves three purposes: finding the bootstrap, filling setupCodeHash in the response
    // and picking the cached code to drop.
    std::string setup_code_hash;
    std::chrono::system_clock::time_point now;
    std::string now_text;
    std::string session_expires_at;
    const OmbrelConsumeRequest& request;
    const OmbrelInstallationIdentity& identity;
    const std::optional<std::string>& peer_callback_url;
    const InstallationSigningKey& key;
};

// The caller opens and commits the transaction. An error returned from any point here skips the
// commit, so a later refusal may follow earlier writes.
Result<nlohmann::ordered_json> run_pairing_consume_transaction(ConsumeContext& c) {
    auto& db = c.db;
    const auto& request = c.request;
    const auto bootstrap = TRY(find_pairing_bootstrap_by_setup_code_hash(db, c.account, c.setup_code_hash));
    if (!bootstrap) return fail("pairing_code_invalid: setup code is invalid, expired, or already removed");
    // The order of these tests decides which error the phone sees. A consumed code answers
    // pairing_replay even after its ten minutes have passed, because its status is looked at
    // before the clock.
    if (bootstrap->status == "expired") return fail("pairing_code_expired: setup code has expired");
    if (bootstrap->status != "pending") return fail("pairing_replay: setup code has already been consumed or expired");
    const auto expires = parse_rfc3339(bootstrap->expires_at);
    if (!expires) return fail("pairing_repair_required: bootstrap expiry is invalid");
    // Needed for a row that is still pending but past its time. The expiry instant itself is too
    // late: with 12:10:00 stored, 12:09:59 passes and 12:10:00 fails.
    if (c.now >= *expires) return fail("pairing_code_expired: setup code has expired");
    TRY(check_requested_at_window(request.requested_at, bootstrap->created_at, bootstrap->expires_at, c.now));
    // A second replay guard beside the setup code: a consumeId accepted earlier is refused even
    // when it arrives with a fresh code.
    if (TRY(find_consumed_pairing_bootstrap(db, c.account, request.consume_id)))
        return fail("pairing_replay: consumeId has already been accepted");

    // Pairing a known device again keeps its trust id and raises the revision, for example from 3
    // to 4. An unknown device gets a new id at revision 1.
    const auto existing = TRY(find_trusted_device_trust(db, c.account, request.device.device_id));
    const TrustedDeviceTrust trust = existing
                                         ? TrustedDeviceTrust{existing->trust_id, existing->trust_revision + 1}
                                         : TrustedDeviceTrust{"trust.ombrel.phone." + new_uuid_v4_hyphenated(), 1};
    const std::string session_id = "session.continuity." + new_uuid_v4_hyphenated();
    const nlohmann::json scopes = request.requested_capabilities;
    // The same canonical text goes into both the device row and the session row, so the two scope
    // lists are identical.
    const auto scopes_json = TRY(canonical_json_text(scopes));
    const auto agent_ids_json = TRY(canonical_json_text(nlohmann::json(request.runtime.agent_ids)));
    const nlohmann::json metadata = {{"accountRef", c.account},
                                     {"pairingSessionId", bootstrap->id},
                                     {"consumeId", request.consume_id},
                                     {"sessionId", session_id},
                                     {"contract", kPairingProtocolId}};
    const auto metadata_json = TRY(canonical_json_text(metadata));
    const auto& device = request.device;
    const auto& key = device.public_key;
    // On conflict the row is updated in place and trust_id is left out of the update list, so the
    // row keeps the id it has. Setting state to trusted and clearing revoked_at bring a revoked
    // device back. The parameters are numbered because ?18 fills both trusted_at and last_seen_at.
    auto trusted = db.run(
        "INSERT INTO ombrel_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
        "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
        "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
        "trusted_by_device_id, last_seen_at, revoked_at, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14, ?15, ?16, 'trusted', ?17, ?18, ?19, ?18, NULL, ?20) "
        "ON CONFLICT (owner_account_ref, device_id) DO UPDATE SET display_name = excluded.display_name, "
        "product = excluded.product, kind = excluded.kind, platform = excluded.platform, "
        "public_key_algorithm = excluded.public_key_algorithm, public_key_id = excluded.public_key_id, "
        "public_key_value = excluded.public_key_value, public_key_thumbprint = excluded.public_key_thumbprint, "
        "runtime_id = excluded.runtime_id, runtime_kind = excluded.runtime_kind, "
        "runtime_version = excluded.runtime_version, runtime_agent_ids_json = excluded.runtime_agent_ids_json, "
        "scopes_json = excluded.scopes_json, state = 'trusted', trust_revision = excluded.trust_revision, "
        "trusted_at = excluded.trusted_at, trusted_by_device_id = excluded.trusted_by_device_id, "
        "last_seen_at = excluded.last_seen_at, revoked_at = NULL, metadata_json = excluded.metadata_json",
        c.account, trust.trust_id, device.device_id, device.display_name, device.product, device.kind, device.platform,
        key.algorithm, key.key_id, key.value, key.thumbprint, request.runtime.runtime_id, request.runtime.runtime_kind,
        request.runtime.version, agent_ids_json, scopes_json, trust.trust_revision, c.now_text, c.identity.device_id,
        metadata_json);
    if (!trusted) return fail("Unable to persist trusted device identity: " + trusted.error());
    // Must come before the insert below: the new session has the same trust_id and a null
    // revoked_at, so in the opposite order it would be revoked at once. Afterwards it is the only
    // open session of this trust.
    TRY(db.run("UPDATE ombrel_device_sessions SET revoked_at = ? WHERE owner_account_ref = ? AND trust_id = ? "
               "AND revoked_at IS NULL",
               c.now_text, c.account, trust.trust_id));
    // The session is bound to the phone's key id, and the response repeats that id as
    // deviceBindingKeyId.
    TRY(db.run("INSERT INTO ombrel_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
               "scopes_json, issued_at, expires_at, last_seen_at, revoked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL)",
               c.account, session_id, trust.trust_id, key.key_id, scopes_json, c.now_text, c.session_expires_at,
               c.now_text));
    // The device list gets its own record, whose details carry the trust id, revision and session
    // id written above. All of them must come from this same consume.
    TRY(upsert_ombrel_device(db, {c.account, device.device_id, device.display_name, device.platform, key.thumbprint,
                                  "paired", c.now_text, c.now_text,
                                  nlohmann::json{{"trustId", trust.trust_id},
                                                 {"trustRevision", trust.trust_revision},
                                                 {"sessionId", session_id},
                                                 {"publicKeyId", key.key_id},
                                                 {"runtimeId", request.runtime.runtime_id},
                                                 {"scopes", scopes},
                                                 {"contract", kPairingProtocolId}}}));
    // The status and consumed_at conditions make this update the actual claim on the code, not
    // just a note that it was used.
    TRY(db.run("UPDATE ombrel_pairing_bootstraps SET status = 'consumed', consume_id = ?1, paired_device_id = ?2, "
               "consumed_at = ?3, updated_at = ?3 WHERE owner_account_ref = ?4 AND id = ?5 AND status = 'pending' "
               "AND consumed_at IS NULL",
               request.consume_id, device.device_id, c.now_text, c.account, bootstrap->id));
    // The count has to be read straight after the update, before another statement replaces it.
    // Zero rows means the claim failed, and returning here leaves the device and session rows
    // above uncommitted.
    if (db.changes() != 1) return fail("pairing_replay: bootstrap was consumed concurrently");

    // Starts from the stored state, so fields not assigned here survive the save.
    auto state = TRY(read_ombrel_sync_state(db));
    state.enabled = true;
    state.contract_id = std::string(kPairingProtocolId);
    state.companion_route = bootstrap->routes.contract;
    state.sync_mode = "two_way_pending";
    state.pairing_status = "paired";
    state.bridge_base_url = bootstrap->server_url;
    state.status = device.display_name + " is trusted through a device-bound continuity session.";
    state.updated_at = c.now_text;
    TRY(save_ombrel_sync_state(db, state));
    // This runs even when the request gave no callback URL, so one left by an earlier pairing does
    // not stay in place.
    if (auto stored = db.run("UPDATE ombrel_sync_state SET peer_callback_url = ? WHERE owner_account_ref = ? "
                             "AND id = 'default'",
                             c.peer_callback_url, c.account);
        !stored)
        return fail("Unable to store peer callback capability: " + stored.error());

    nlohmann::ordered_json response = nlohmann::ordered_json::object();
    response["protocolId"] = kPairingProtocolId;
    response["version"] = kPairingProtocolVersion;
    response["messageType"] = "consumeResponse";
    response["consumeId"] = request.consume_id;
    response["accountRef"] = c.account;
    response["status"] = "consumed";
    response["consumedAt"] = c.now_text;
    response["setupCodeHash"] = c.setup_code_hash;
    response["session"] = {{"accountRef", c.account},
                           {"sessionId", session_id},
                           {"deviceBindingKeyId", key.key_id},
                           {"expiresAt", c.session_expires_at},
                           {"scopes", request.requested_capabilities}};
    // "Peer" is meant from the phone's side here: peerDevice and peerRuntime describe this
    // installation, while peerDeviceId and peerRuntimeId in trustRecord below name the phone.
    response["peerDevice"] = OmbrelDeviceIdentity_serialize(build_desktop_device_identity(c.identity));
    response["peerRuntime"] = OmbrelRuntimeIdentity_serialize(build_desktop_runtime_identity(c.identity));
    response["acceptedCapabilities"] = request.requested_capabilities;
    response["trustRecord"] = {{"accountRef", c.account},
                               {"trustId", trust.trust_id},
                               {"peerDeviceId", device.device_id},
                               {"peerRuntimeId", request.runtime.runtime_id},
                               {"state", "trusted"},
                               {"trustRevision", trust.trust_revision},
                               {"trustedAt", c.now_text},
                               {"trustedByDeviceId", c.identity.device_id},
                               {"capabilities", request.requested_capabilities}};
    response["endpoints"] = OmbrelContinuityEndpoints_serialize(build_continuity_endpoints());
    // The signature covers the canonical form of all members set so far, so a new member must be
    // added above this line to be signed. A verifier has to take the signature member out before
    // checking.
    response["signature"] = TRY(sign_canonical_json_ed25519(canonicalize_json_value(response), c.key,
                                                            c.identity.public_key.key_id));
    // The account is confirmed once more as the last step before the caller commits, so trust is
    // not granted under an account that has meanwhile changed.
    TRY(require_unchanged_account_authority(db, c.authority));
    return response;
}

}  // namespace

Result<nlohmann::ordered_json> consume_pairing_request(WorkspaceDatabase& db, const ContinuityTransportState& transport,
                                                       const QueryParameters& query, const nlohmann::json& body,
                                                       OsKeyringKeyStore& key_store, const Clock& clock) {
    // The lock is held until return and so covers the account read, the transaction and the cache
    // drop.
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(require_account_authority(db));
    const auto& account = authority.active_account_ref;
    // From here through the account check, the steps get neither the database nor the key store,
    // so a malformed or misdirected request is refused before either is used on its behalf.
    const auto normalized = TRY(normalize_consume_body(body, query));
    const auto request = TRY(read_consume_request(normalized));
    TRY(check_consume_request(request));
    const auto peer_callback_url = TRY(normalize_peer_callback_url(request.peer_callback_url, transport));
    TRY(check_request_account_ref(authority, request.account_ref));
    // Called before the transaction opens, so what it expires does not depend on whether this
    // consume succeeds.
    TRY(expire_stale_pairing_state(db, account, clock));
    // Identity and signing key are fetched ahead of the transaction, so a slow key store does not
    // hold up other writers.
    const auto identity = TRY(ensure_installation_identity(db, true, key_store));
    const auto key = TRY(with_installation_signing_key(identity, key_store));

    // One clock reading stamps every time of this consume.
    const auto now = std::chrono::floor<std::chrono::seconds>(clock.now());
    ConsumeContext context{db,
                           authority,
                           account,
                           sha256_hex(request.setup_code),
                           now,
                           format_rfc3339_utc(now),
                           format_rfc3339_utc(now + std::chrono::days(90)),
                           request,
                           identity,
                           peer_callback_url,
                           key};
    // Taking the write lock at the start puts two consumes of one code in sequence: the second
    // reads the row only after the first has finished and finds it no longer pending.
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin pairing consume transaction: " + transaction.error());
    const auto response = TRY(run_pairing_consume_transaction(context));
    // Past this commit the pairing stands, so the result of the cache drop is ignored; the
    // consumed row already refuses the code. The cache holds plain codes, so each is hashed to
    // find the one just used.
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit pairing consume: " + committed.error());
    (void)drop_pairing_setup_codes(
        [&](const std::string&, const std::string& code) { return sha256_hex(code) == context.setup_code_hash; });
    return response;
}

Result<nlohmann::ordered_json> handle_pairing_consume_request(const ContinuityTransportState& transport,
                                                              const QueryParameters& query,
                                                              const nlohmann::json& body,
                                                              const std::filesystem::path& root,
                                                              OsKeyringKeyStore& key_store, const Clock& clock,
                                                              const RefreshSnapshotFiles& refresh_snapshot_files) {
    // If the workspace cannot be opened, the error goes straight back, as there is no database to
    // record it in.
    auto db = TRY(open_workspace_db(root));
    // The result is kept instead of being passed through TRY, because a failure must be recorded
    // before it is returned.
    auto response = consume_pairing_request(db, transport, query, body, key_store, clock);
    if (!response) {
        (void)record_ombrel_peer_error(db, response.error(), read_nested_json_string(body, "device", "deviceId"), clock);
        // The phone gets the original error even if recording it failed.
        return response;
    }
    (void)clear_sync_state_peer_error(db, clock);
    // The hook is optional and its result is ignored: the pairing is committed by now, and a
    // failed refresh must not report it as refused.
    if (refresh_snapshot_files) (void)refresh_snapshot_files(db, root);
    return response;
}

}  // namespace orvel
