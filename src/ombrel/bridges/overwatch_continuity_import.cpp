/*
 * Turns pushed overwatch events into appends to the local work-event log. Each envelope of the
 * overwatch domain is checked for account and payload first, then its JSON body is mapped to a
 * typed event and appended under a key derived from the envelope's event id. The body mapping
 * reads members with throwing accessors, so it depends on that payload check having run before it.
 * The account authority is compared once more after the loop, so a change of account during the
 * import ends in an error.
 */
#include "ombrel/bridges/overwatch_continuity_import.h"

#include "account/account_reference.h"
#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/bridges/overwatch_continuity_export.h"
#include "ombrel/bridges/overwatch_continuity_payload.h"
#include "ombrel/ledger/pushed_event_domains.h"
#include "overwatch/overwatch_work_events.h"

namespace orvel {

namespace overwatch_continuity_import {

// The phone counts 8192 characters and the local log 8192 bytes: a longer text
// is cut at a character boundary, so an event the ledger took always imports.
std::optional<std::string> local_text(const nlohmann::json& body, const char* key) {
    // A missing or non-string member becomes no text, not an empty one. As an example of the cut,
    // 2731 characters of three bytes are 8193 bytes, so the last one is dropped and 8190 bytes
    // remain.
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return std::string(utf8_prefix_within_bytes(found->get_ref<const std::string&>(), 8192));
}

// Expects a body that passed validate_overwatch_continuity_body: at() throws on a missing member,
// and that check has proved the required ones present.
Result<WorkEventBody> local_body(const nlohmann::json& body, std::int64_t redaction_count) {
    using B = WorkEventBody;
    const auto text = [&](const char* key) {
        const auto found = body.find(key);
        return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const auto type = text("type");
    // The phone sends only the proof's digest; the local event keeps it as its proof.
    const auto proof = build_imported_overwatch_proof(body, redaction_count);
    const auto summary = local_text(body, "summary").value_or("");
    if (type == "lifecycle_observed")
        return B{B::LifecycleObserved{TRY(WorkLifecycle_deserialize_value(body.at("state"))), local_text(body, "detail")}};
    if (type == "observation_lost") return B{B::ObservationLost{local_text(body, "detail")}};
    if (type == "observation_restored") return B{B::ObservationRestored{local_text(body, "detail")}};
    if (type == "interrupt_requested") return B{B::InterruptRequested{local_text(body, "reason")}};
    if (type == "interrupt_acknowledged")
        return B{B::InterruptAcknowledged{body.at("cancelled").get<bool>(), local_text(body, "detail")}};
    if (type == "evidence_claimed") return B{B::EvidenceClaimed{summary, proof}};
    // The claim's id is taken whole, unlike the summary, since a shortened id would name another
    // event.
    if (type == "evidence_verdict")
        return B{B::EvidenceVerdict{TRY(ClaimVerdict_deserialize_value(body.at("verdict"))), text("claimEventId"),
                                    summary, proof}};
    if (type == "terminal_reported")
        return B{B::TerminalReported{TRY(TerminalOutcome_deserialize_value(body.at("outcome"))), summary, proof}};
    return fail("Overwatch continuity body type is invalid");
}

}  // namespace overwatch_continuity_import

// The key depends on nothing but the event id, so a repeated push arrives at the same key. It is
// 50 characters long: 18 of prefix and 32 of digest.
std::string derive_overwatch_import_key(std::string_view event_id) {
    return std::string(kOverwatchImportKeyPrefix) + sha256_hex(event_id).substr(0, 32);
}

nlohmann::json build_imported_overwatch_proof(const nlohmann::json& body, std::int64_t redaction_count) {
    return {{"continuityProofHash", body.value("proofHash", "")}, {"sourceRedactionCount", redaction_count}};
}

Status import_overwatch_continuity_events(WorkspaceDatabase& db, std::span<const ContinuityEventEnvelope> envelopes,
                                          const AccountAuthority& authority, const Clock& clock) {
    const auto& account_ref = authority.active_account_ref;
    for (const auto& envelope : envelopes) {
        // Events of other domains in the same push are passed over without an error.
        if (envelope.payload.domain != kOverwatchContinuityDomain) continue;
        TRY(parse_account_authority_ref(envelope.origin.account_ref));
        // A foreign event fails the whole call instead of being skipped; events after it are not
        // looked at.
        if (envelope.origin.account_ref != account_ref)
            return fail("account_authority_denied: request belongs to another account");
        TRY(validate_overwatch_continuity_event(envelope));
        const auto& data = envelope.payload.data;
        const auto redaction_count = data.at("redactionCount").get<std::int64_t>();
        const auto& authority_ref = data.at("authorityRef");
        if (!authority_ref.is_string()) return fail("Overwatch continuity authorityRef is invalid");
        const auto kind = work_authority_kind_from_name(data.at("authorityKind").get<std::string>());
        if (!kind) return fail("Overwatch continuity authorityKind is invalid");
        const auto authority_id = TRY(validate_overwatch_identifier(
            *kind == WorkAuthorityKind::independent_verifier ? "verifier authority" : "actorId",
            authority_ref.get<std::string>()));
        // The work is filed under the phone's workRef, which is a digest reference and not a local
        // work id. The phone's own sequence, receive time and terminal receipt are not carried
        // over.
        AppendWorkEventRequest request{
            .work_id = data.at("workRef").get<std::string>(),
            .idempotency_key = derive_overwatch_import_key(envelope.event_id),
            .occurred_at = data.at("occurredAt").get<std::string>(),
            .actor_id = authority_ref.get<std::string>(),
            .event = TRY(overwatch_continuity_import::local_body(data.at("body"), redaction_count))};
        TRY(append_work_event(db, account_ref, request, WorkAuthority{*kind, authority_id}, clock));
    }
    // Runs even when no event matched, so an empty push still has its authority checked.
    return require_unchanged_account_authority(db, authority);
}

// The overwatch part of an accepted push, on the push's connection.
Status import_overwatch_continuity_events(const PushedEventBatch& batch) {
    // A captured authority may hold no account; this must come before the dereference below.
    if (!batch.authority.authority) return fail(kAccountAuthoritySignInRequired);
    return import_overwatch_continuity_events(batch.db, batch.events, *batch.authority.authority,
                                              batch.clock ? *batch.clock : system_clock());
}

}  // namespace orvel
