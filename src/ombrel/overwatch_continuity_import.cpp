/*
 * Replays pushed overwatch events into the local work log. Envelopes of other domains are passed
 * over; each remaining one must name the active account and pass validation before its body is
 * reshaped into a WorkEventBody and appended under a key derived from its event id. The run stops
 * at the first error, and no transaction is opened here, so undoing earlier appends is up to
 * whoever holds the connection. A last check confirms that the account authority still holds.
 */
#include "ombrel/overwatch_continuity_import.h"

#include "account/account_reference.h"
#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/ledger/pushed_event_domains.h"
#include "ombrel/overwatch_continuity_export.h"
#include "ombrel/overwatch_continuity_payload.h"
#include "overwatch/overwatch_work_events.h"

namespace orvel {

namespace overwatch_continuity_import {

// The phone counts 8192 characters and the local log 8192 bytes: a longer text
// is cut at a character boundary, so an event the ledger took always imports.
std::optional<std::string> local_text(const nlohmann::json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    // A text of 8192 three-byte characters is 24576 bytes; the cut keeps 2730 of them, 8190 bytes,
    // as one more would pass the limit.
    return std::string(utf8_prefix_within_bytes(found->get_ref<const std::string&>(), 8192));
}

// Copies just the members that belong to the event's type; others stay unset even if the sender
// filled them. at() throws on a missing member, so call this only after
// validate_overwatch_continuity_event.
WorkEventBody local_body(const nlohmann::json& body, std::int64_t redaction_count) {
    WorkEventBody local;
    local.type = body.at("type").get<std::string>();
    const auto text = [&](const char* key) {
        const auto found = body.find(key);
        return found != body.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
    };
    const auto& type = local.type;
    if (type == "lifecycle_observed") {
        local.state = text("state");
        local.detail = local_text(body, "detail");
    } else if (type == "observation_lost" || type == "observation_restored") {
        local.detail = local_text(body, "detail");
    } else if (type == "interrupt_requested") {
        local.reason = local_text(body, "reason");
    } else if (type == "interrupt_acknowledged") {
        local.cancelled = body.at("cancelled").get<bool>();
        local.detail = local_text(body, "detail");
    } else {
        // Any type not named above lands here, so a newly added type gets a summary and a proof
        // unless it is given its own branch.
        if (type == "evidence_verdict") {
            local.verdict = text("verdict");
            local.claim_event_id = text("claimEventId");
        } else if (type == "terminal_reported") {
            local.outcome = text("outcome");
        }
        local.summary = local_text(body, "summary");
        local.proof = build_imported_overwatch_proof(body, redaction_count);
    }
    return local;
}

}  // namespace overwatch_continuity_import

std::string derive_overwatch_import_key(std::string_view event_id) {
    // The key depends on the event id alone, so an event pushed twice arrives with the same key
    // both times. The 32 hex digits keep 128 of the hash's 256 bits.
    return std::string(kOverwatchImportKeyPrefix) + sha256_hex(event_id).substr(0, 32);
}

nlohmann::json build_imported_overwatch_proof(const nlohmann::json& body, std::int64_t redaction_count) {
    // A body without proofHash yields an empty hash, not an error.
    return {{"continuityProofHash", body.value("proofHash", "")}, {"sourceRedactionCount", redaction_count}};
}

Status import_overwatch_continuity_events(WorkspaceDatabase& db, std::span<const ContinuityEventEnvelope> envelopes,
                                          const AccountAuthority& authority, const Clock& clock) {
    const auto& account_ref = authority.active_account_ref;
    for (const auto& envelope : envelopes) {
        if (envelope.payload.domain != kOverwatchContinuityDomain) continue;
        TRY(parse_account_authority_ref(envelope.origin.account_ref));
        if (envelope.origin.account_ref != account_ref)
            return fail("account_authority_denied: request belongs to another account");
        TRY(validate_overwatch_continuity_event(envelope));
        const auto& data = envelope.payload.data;
        const auto redaction_count = data.at("redactionCount").get<std::int64_t>();
        const auto& authority_ref = data.at("authorityRef");
        if (!authority_ref.is_string()) return fail("Overwatch continuity authorityRef is invalid");
        const auto kind = overwatch_authority_kind_from_name(data.at("authorityKind").get<std::string>());
        if (!kind) return fail("Overwatch continuity authorityKind is invalid");
        // The kind picks the field name under which the text is normalized. The result goes into
        // OverwatchAuthority, while actor_id below keeps the text as received.
        const auto authority_id = TRY(normalize_overwatch_text_field(
            *kind == OverwatchAuthorityKind::independent_verifier ? "verifier authority" : "actorId",
            authority_ref.get<std::string>()));
        AppendWorkEventRequest request{
            .work_id = data.at("workRef").get<std::string>(),
            .idempotency_key = derive_overwatch_import_key(envelope.event_id),
            .actor_id = authority_ref.get<std::string>(),
            .occurred_at = data.at("occurredAt").get<std::string>(),
            .event = overwatch_continuity_import::local_body(data.at("body"), redaction_count)};
        TRY(append_overwatch_work_event_record(db, account_ref, request, OverwatchAuthority{authority_id, *kind},
                                               clock));
    }
    // Runs after the appends, so an account change noticed only now still turns the whole import
    // into an error.
    return require_unchanged_account_authority(db, authority);
}

// The overwatch part of an accepted push, on the push's connection.
Status import_overwatch_continuity_events(const PushedEventBatch& batch) {
    if (!batch.authority.authority) return fail(kAccountAuthoritySignInRequired);
    return import_overwatch_continuity_events(batch.db, batch.events, *batch.authority.authority,
                                              batch.clock ? *batch.clock : system_clock());
}

}  // namespace orvel
