/*
 * Serves the push, pull and ack routes of continuity sync. The entry function picks the route,
 * opens the workspace and loads keys, then takes the account authority lock and calls
 * run_sync_route. There a request is decoded, its signature verified and its artifact streams
 * checked before the ledger acts on it, and the account authority is compared at the start and
 * again before a successful answer. Still under the lock, the outcome is recorded in the sync
 * state; a push notice goes out only after the lock is released.
 */
#include "ombrel/device_server/continuity_sync_route.h"

#include <optional>

#include "account/account_authority.h"
#include "core/continuity_identifier.h"
#include "core/json.h"
#include "core/text.h"
#include "ombrel/bridges/agents_continuity_export.h"
#include "ombrel/wire/continuity_sync_messages.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/device_server/device_route_errors.h"
#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/device_server/pushed_event_application.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/device_server/signed_device_request.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/ledger/continuity_ack_handling.h"
#include "ombrel/ledger/continuity_pull.h"
#include "ombrel/ledger/continuity_push_handling.h"
#include "ombrel/ledger/continuity_receipts.h"
#include "ombrel/ledger/continuity_request_checks.h"
#include "ombrel/pairing/pairing_store_reads.h"
#include "ombrel/pairing/peer_errors.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "ombrel/bridges/vault_continuity_export.h"
#include "ombrel/pellion/pellion_remote_turns.h"
#include "ombrel/bridges/projects_continuity_bridge.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace continuity_sync_route {

enum class SyncRoute { push, pull, ack };

RequestHeaders headers_of(const platform::ReceivedHttpRequest& request) {
    RequestHeaders headers;
    // The framing is lenient: of a repeated header the last one counts.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    return headers;
}

// A request built, verified once, and the guard the ledger asks again.
struct VerifiedSession {
    // The guard is built from this very member, so the two stay together in one heap object whose
    // address does not change when the result is handed back. Declared last, the guard is
    // destroyed before the request.
    SignedDeviceRequest request;
    TrustedDeviceSession session;
    std::unique_ptr<ContinuitySessionGuard> verifier;
};

// Builds the signed request from the headers and the body's own id, derives the session from it,
// then verifies both against path and body. Resends are refused unless the caller asks otherwise,
// as the push route does.
Result<std::unique_ptr<VerifiedSession>> verify_sync_request(WorkspaceDatabase& db, const RequestHeaders& headers,
                                                             std::string_view path, const nlohmann::json& body,
                                                             std::string_view body_request_id,
                                                             std::vector<std::string> scopes,
                                                             const AccountAuthority& authority, const Clock& clock,
                                                             std::optional<std::string>& verified_device,
                                                             ResendRule resend = ResendRule::refused) {
    auto verified = std::make_unique<VerifiedSession>();
    verified->request =
        TRY(build_signed_device_request(db, authority, headers, body_request_id, std::move(scopes), clock));
    verified->session = session_binding_of(verified->request);
    TRY(verify_signed_device_request(db, verified->request, verified->session, headers, "POST", path, body, authority,
                                     clock, resend));
    // Set only once verification has succeeded. A failure before this leaves it empty, and the
    // error is then recorded against the device the body names, if that is well formed.
    verified_device = verified->session.trusted_device_id;
    verified->verifier = std::make_unique<ContinuitySessionGuard>(verified->request, clock);
    return verified;
}

// Built wholly from the acknowledgement itself: the receipt id is the ack's own id and the
// sequence is the one the device sent. Call it only after the ledger has accepted the ack.
nlohmann::json ack_receipt(const ContinuityAck& ack) {
    return {{"acceptedThroughSequence", ack.accepted_through_sequence},
            {"accountRef", ack.account_ref},
            {"deviceId", ack.device_id},
            {"messageType", "ackReceipt"},
            {"protocolId", std::string(kContinuitySyncProtocolId)},
            {"receiptId", ack.ack_id},
            {"status", "accepted"},
            {"streamId", ack.stream_id},
            {"version", 1}};
}

// What one request works with, under the account authority lock.
struct SyncRequestScope {
    WorkspaceDatabase& db;
    OsKeyringKeyStore& data_keys;
    const CapturedAccountAuthority& captured;
    const AccountAuthority& authority;
    std::string_view desktop_device_id;
    const std::filesystem::path& root;
    const DeviceServerServices& services;
    // Set for a push while the remote-turn coordinator is installed.
    const PellionAnnouncer* announcer = nullptr;
};

// After the ledger appended a push: its accepted events to the domains that
// run after its commit, and the remote-turn wake. The notice is left for the caller
// to send once the lock is released.
Result<RouteResponse> finish_push(const SyncRequestScope& scope, const ContinuityPush& push,
                                  const ContinuityAppendReceipt& receipt, const TrustedDeviceSession& binding,
                                  std::string_view idempotency_key, std::optional<PushAcceptedNotice>& notice) {
    // The receipt decides which of the pushed events go on; the domains do not get the rejected
    // ones through this list.
    const auto accepted = accepted_pushed_events(push, receipt);
    TRY(apply_pushed_event_domains(
        {scope.db, accepted, scope.captured, binding, idempotency_key, &scope.data_keys, scope.services.clock,
         scope.announcer},
        scope.services.pushed_event_domains, PushedEventPhase::after_commit));
    // Set before the answer is shaped: the events are committed by now, so the notice still goes
    // out if a later step turns the answer into an error. A failing domain above returns earlier
    // and leaves it empty.
    notice = PushAcceptedNotice{scope.root, scope.authority, push.events, receipt.accepted_event_ids};
    RouteResponse answer{202, TRY(shape_append_receipt(receipt))};
    // Comes after the answer is shaped, so a receipt that cannot be written wakes nothing. Unlike
    // the notice, this call happens while the authority lock is still held.
    if (scope.services.wake_remote_turns) scope.services.wake_remote_turns();
    return answer;
}

// The desktop's pending changes become events before anything is read to
// pull; the first failing domain stops the pull, those done stay committed.
Status export_before_pull(const SyncRequestScope& scope, const Clock& clock) {
    auto& db = scope.db;
    InstallationSigningKeyStore signing_keys(*scope.services.credentials);
    const auto materialisers = installed_continuity_materialisers();
    // A materialiser that is not installed counts as success and is skipped. An installed one that
    // fails has its error qualified with the code of its domain.
    const auto installed = [&](const ContinuityMaterialiser& step, std::string_view code) -> Status {
        if (!step) return {};
        if (auto exported = step(db, scope.authority); !exported)
            return fail(qualify_route_error(code, exported.error()));
        return {};
    };
    // The order is vault, memory, projects, agents, overwatch. If projects fails, vault and memory
    // have already run, agents and overwatch do not, and the phone gets the
    // project_continuity_export error.
    if (auto exported = export_vault_sync_metadata(db, scope.data_keys, signing_keys, scope.captured, clock); !exported)
        return fail(qualify_route_error("vault_continuity_export", exported.error()));
    TRY(installed(materialisers.memory, "memory_continuity_export"));
    if (auto exported = materialize_project_continuity_events(db, scope.data_keys, signing_keys, scope.captured, clock);
        !exported)
        return fail(qualify_route_error("project_continuity_export", exported.error()));
    if (auto exported = sync_agent_continuity(db, scope.data_keys, signing_keys, scope.captured,
                                              installed_quarn_continuity_access(), clock);
        !exported)
        return fail(qualify_route_error("agent_continuity_export", exported.error()));
    return installed(materialisers.overwatch, "overwatch_continuity_export");
}

// Each case keeps the same order: decode, verify the signature, check artifact streams against the
// active account, then let the ledger act. A body that does not decode is thus refused before
// verification, and nothing is exported or appended for a request that failed it. The two
// out-parameters carry the verified device and the push notice to the caller even when the result
// is an error.
Result<RouteResponse> run_sync_route(SyncRoute route, const platform::ReceivedHttpRequest& request,
                                     const SyncRequestScope& scope, const Clock& clock,
                                     std::optional<std::string>& verified_device,
                                     std::optional<PushAcceptedNotice>& notice) {
    auto& db = scope.db;
    auto& data_keys = scope.data_keys;
    const auto& captured = scope.captured;
    const auto& authority = scope.authority;
    const auto desktop_device_id = scope.desktop_device_id;
    // Compares the database with the authority read under the lock before any work. Each case
    // repeats the check at its end, so an answer is not sent on behalf of an account that has
    // changed in between.
    TRY(require_unchanged_account_authority(db, authority));
    // Parsed for a push as well, although the push record is decoded from the raw text: the
    // signature check takes this parsed value.
    auto body = TRY(parse_json_request_body(request.body));
    const auto headers = headers_of(request);
    switch (route) {
        case SyncRoute::push: {
            // The record is decoded once: the append and everything after it use this same value.
            auto push = ContinuityPush_deserialize_from_str(request.body);
            if (!push) return fail("invalid_sync_push: request body does not match continuity push v1");
            const auto key = headers.find("idempotency-key");
            const std::string idempotency_key =
                key == headers.end() ? std::string() : std::string(trim_unicode_whitespace(key->second));
            // A missing header and one of nothing but whitespace are treated alike. The trimmed
            // key is the one used from here on, so " k1 " and "k1" name the same push.
            if (idempotency_key.empty()) return fail("invalid_sync_push: missing required Idempotency-Key header");
            // A push is idempotent by its key and hash: the same push again gets the saved receipt.
            auto verified = TRY(verify_sync_request(db, headers, request.path, body, push->request_id, {"sync.push"},
                                                    authority, clock, verified_device,
                                                    ResendRule::same_request_answered_again));
            // Only an unreadable saved state matters here: it stops the push before any other work.
            TRY(lookup_push_idempotency_receipt(db, data_keys, verified->session.trusted_device_id, idempotency_key,
                                                *push));
            // Checked against the active account held by this installation, not one named in the
            // push, and before anything is appended.
            TRY(check_artifact_push(*push, authority.active_account_ref));
            // The owners of this database's tables apply the push before it commits.
            std::optional<std::string> domain_failure;
            // Tells a fresh append from a replay: it stays false when the ledger answers with a
            // receipt without calling apply_inside.
            bool applied_inside = false;
            // Handed to the ledger, which calls it with the receipt of the append it is making. It
            // captures locals by reference, so it is valid only during this case. A failed status
            // from it reports that a domain could not apply the events.
            const auto apply_inside = [&](const ContinuityAppendReceipt& appended) -> Status {
                applied_inside = true;
                const auto accepted = accepted_pushed_events(*push, appended);
                auto applied = apply_pushed_event_domains(
                    {db, accepted, captured, verified->session, idempotency_key, &data_keys, scope.services.clock,
                     scope.announcer},
                    scope.services.pushed_event_domains, PushedEventPhase::inside_push_transaction);
                // Remembered so that the error coming back from the ledger can be told apart: a
                // domain's own failure or one of the ledger's.
                if (!applied) domain_failure = applied.error();
                return applied;
            };
            auto receipt = handle_continuity_push(db, data_keys, *push, verified->session, *verified->verifier,
                                                  idempotency_key, captured, clock, apply_inside);
            // An error equal to the remembered domain failure goes out word for word, so its own
            // code survives. Any other goes through qualify_route_error with invalid_sync_push.
            // With no domain failure the optional is empty and equals no text.
            if (!receipt)
                return fail(domain_failure == receipt.error() ? receipt.error()
                                                              : qualify_route_error("invalid_sync_push", receipt.error()));
            // A replayed answer committed with its domains; they take the replay as the others do.
            if (!applied_inside) TRY(apply_inside(*receipt));
            // Runs for a replayed receipt too, so the after-commit domains and the wake see a
            // repeated push again and must bear being given the same events twice.
            auto answer = TRY(finish_push(scope, *push, *receipt, verified->session, idempotency_key, notice));
            // A failure here replaces the 202 but does not undo the append. The phone can send the
            // same push again under its key.
            TRY(require_unchanged_account_authority(db, authority));
            return answer;
        }
        // The only route that writes the desktop's own changes first, so that the answer can
        // include them.
        case SyncRoute::pull: {
            auto pull = ContinuityPullRequest_deserialize_value(body);
            if (!pull) return fail("invalid_sync_pull: request body does not match continuity pull v1");
            auto verified = TRY(verify_sync_request(db, headers, request.path, body, pull->request_id, {"sync.pull"},
                                                    authority, clock, verified_device));
            // Every cursor is checked before the export: with three cursors of which the last is
            // refused, the pull ends without having written any desktop event.
            for (const auto& cursor : pull->cursors)
                TRY(check_artifact_stream_access(cursor.stream_id, authority.active_account_ref));
            // Must come after verification, since it writes to the database, and before the pull
            // is handled, or pending changes would be missing from this answer.
            TRY(export_before_pull(scope, clock));
            const ContinuityPullContext context{db, data_keys, verified->session, *verified->verifier, desktop_device_id,
                                                captured, clock};
            auto response = handle_continuity_pull(context, *pull);
            if (!response) return fail(qualify_route_error("invalid_sync_pull", response.error()));
            auto value = TRY(shape_pull_response(*response));
            TRY(require_unchanged_account_authority(db, authority));
            return RouteResponse{200, std::move(value)};
        }
        // The ack's own id serves as the request id in verification, and two scopes are asked for:
        // sync.pull as well as sync.ack.
        case SyncRoute::ack: {
            auto ack = ContinuityAck_deserialize_value(body);
            if (!ack) return fail("invalid_sync_ack: request body does not match continuity ack v1");
            auto verified = TRY(verify_sync_request(db, headers, request.path, body, ack->ack_id,
                                                    {"sync.pull", "sync.ack"}, authority, clock, verified_device));
            TRY(check_artifact_stream_access(ack->stream_id, authority.active_account_ref));
            const ContinuityAckContext context{db, data_keys, verified->session, *verified->verifier, captured, clock};
            if (auto handled = handle_continuity_ack(context, *ack); !handled)
                return fail(qualify_route_error("invalid_sync_ack", handled.error()));
            // The acknowledgement has been handled by now; a changed account withholds only the
            // receipt.
            TRY(require_unchanged_account_authority(db, authority));
            return RouteResponse{200, ack_receipt(*ack)};
        }
    }
    // Reached only by a value outside the three enumerators, which the entry function already
    // turns away.
    return fail("route_not_found: unknown continuity sync v1 route");
}

// The device a failure is recorded against: the verified one, else the body's
// only when it is a well-formed identifier, so that an unsigned request cannot
// plant any text of its choosing in the sync state.
std::optional<std::string> device_for_peer_error(std::string_view body, const std::optional<std::string>& verified) {
    if (verified) return verified;
    const auto value = parse_json_request_body(body);
    if (!value || !value->is_object()) return std::nullopt;
    // The first key that holds a string decides. If sourceDeviceId is a malformed string, the
    // result is empty even when deviceId is well formed; a missing or non-string sourceDeviceId
    // lets deviceId be tried.
    for (const char* key : {"sourceDeviceId", "deviceId"}) {
        const auto found = value->find(key);
        if (found == value->end() || !found->is_string()) continue;
        const auto& id = found->get_ref<const std::string&>();
        return is_continuity_identifier(id) ? std::optional<std::string>(id) : std::nullopt;
    }
    return std::nullopt;
}

// Gives the number as text, 7 as "7". A missing member, a fraction or a string gives "unknown", so
// the message can be written whatever the conflict holds.
std::string sequence_text(const nlohmann::json& conflict, const char* pointer) {
    const auto at = nlohmann::json::json_pointer(pointer);
    if (!conflict.contains(at) || !conflict.at(at).is_number_integer()) return "unknown";
    return conflict.at(at).dump();
}

// What the phone's last request left to show in the sync state; never changes the answer.
void keep_peer_error_books(WorkspaceDatabase& db, const Result<RouteResponse>& answered, std::string_view body,
                           const std::optional<std::string>& verified_device, const Clock& clock) {
    const auto device = device_for_peer_error(body, verified_device);
    // A failed request records its error and ends here. What follows looks inside successful
    // answers, which may still report events that were not accepted.
    if (!answered) {
        (void)record_ombrel_peer_error(db, answered.error(), device, clock);
        return;
    }
    const auto& value = answered->body;
    if (!value.is_object()) return;
    // An adopted baseline leaves the books as they are: no error is recorded and an earlier one is
    // not cleared.
    if (value.value("baselineAdopted", false) == true) return;
    if (const auto conflicts = value.find("conflicts"); conflicts != value.end() && conflicts->is_array()) {
        for (const auto& conflict : *conflicts) {
            // Only the first conflict of this rule is recorded. With sequence 9 rejected while 7
            // was expected, the message says that 9 was rejected because the next required
            // sequence was 7. Conflicts of other rules are passed over here.
            if (!conflict.is_object() || conflict.value("rule", "") != "stream-sequence-out-of-order") continue;
            (void)record_ombrel_peer_error(db,
                                           "stream_sequence_out_of_order: rejected event sequence " +
                                               sequence_text(conflict, "/detail/rejectedEnvelope/streamSequence") +
                                               " because the next required sequence was " +
                                               sequence_text(conflict, "/detail/expectedSequence"),
                                           device, clock);
            return;
        }
    }
    // Considered only when no out-of-order conflict was found, so one answer records one error at
    // most. An answer with neither clears the earlier peer error, whichever route it came from.
    if (const auto gaps = value.find("gaps"); gaps != value.end() && gaps->is_array() && !gaps->empty()) {
        (void)record_ombrel_peer_error(db,
                                       "continuity_gap_detected: the peer skipped one or more required stream "
                                       "sequences; missing events were not accepted",
                                       device, clock);
        return;
    }
    (void)clear_sync_state_peer_error(db, clock);
}

}  // namespace continuity_sync_route

// Everything that may wait on a keyring or create the identity comes before the authority lock.
// Errors up to the start of run_sync_route return directly and are not recorded as peer errors.
Result<RouteResponse> handle_continuity_sync_route(const platform::ReceivedHttpRequest& request,
                                                   const DeviceRouteContext& context) {
    using continuity_sync_route::SyncRoute;
    // An unknown path becomes -1, which equals no enumerator, and the next check refuses it before
    // the workspace is opened.
    const SyncRoute route = request.path == "/v1/continuity/sync/push"   ? SyncRoute::push
                            : request.path == "/v1/continuity/sync/pull" ? SyncRoute::pull
                            : request.path == "/v1/continuity/sync/ack"  ? SyncRoute::ack
                                                                         : static_cast<SyncRoute>(-1);
    if (route != SyncRoute::push && route != SyncRoute::pull && route != SyncRoute::ack)
        return fail("route_not_found: unknown continuity sync v1 route");
    const auto& services = context.services;
    if (!services.credentials) return fail("identity_repair_required: no installation key store");
    const auto root = TRY(services.resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    // The identity is ensured before the lock: creating it may write.
    const auto identity = TRY(ensure_installation_identity(db, true, *services.credentials));
    // Checked apart from the installation credentials above: the data keys have a credential store
    // of their own.
    if (!services.data_key_credentials) return fail("keyring_unavailable: no continuity data key store");
    ContinuityDataKeyStore data_keys(services.data_key_credentials, true);
    // The key that announces queued turns is read before the lock and any
    // transaction: a keyring waiting to be unlocked must not hold the database.
    std::optional<InstallationSigningKey> signing_key;
    // Built from the identity and the signing key, both declared earlier so that they are
    // destroyed after it. It stays empty for pull and ack, and for a push without the coordinator;
    // the scope then carries a null pointer.
    std::optional<PellionAnnouncer> announcer;
    if (route == SyncRoute::push && is_pellion_remote_turn_coordinator_installed()) {
        InstallationSigningKeyStore signing_keys(*services.credentials);
        signing_key.emplace(TRY(with_installation_signing_key(identity, signing_keys)));
        announcer.emplace(PellionAnnouncer{identity, *signing_key});
    }
    // Lives outside the lambda so that it survives the release of the lock. It is sent whenever it
    // was set, even if the answer became an error after the commit.
    std::optional<PushAcceptedNotice> notice;
    // The lambda bounds the lifetime of the lock: guard is released on every return, including the
    // early ones made by TRY. Calling the notice inside it would run the receiver with the
    // authority still locked.
    auto answered = [&]() -> Result<RouteResponse> {
        auto guard = TRY(lock_account_authority_transition());
        // Read after the lock is taken, so an account change that takes the same lock cannot fall
        // between these two reads and the work based on them.
        const auto authority = TRY(require_account_authority(db));
        const auto captured = TRY(capture_account_authority(db));
        std::optional<std::string> verified_device;
        const continuity_sync_route::SyncRequestScope scope{db,   data_keys, captured, authority, identity.device_id,
                                                            root, services, announcer ? &*announcer : nullptr};
        auto answer = continuity_sync_route::run_sync_route(route, request, scope, *services.clock, verified_device,
                                                            notice);
        // Done before the lock is released and for failures as well as successes. The answer is
        // passed as const and returned unchanged.
        continuity_sync_route::keep_peer_error_books(db, answer, request.body, verified_device, *services.clock);
        return answer;
    }();
    // The lock is released by now.
    if (notice && services.notify_push_accepted) services.notify_push_accepted(std::move(*notice));
    return answered;
}

}  // namespace orvel
