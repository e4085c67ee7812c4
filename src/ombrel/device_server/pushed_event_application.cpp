/*
 * Checks artifact pushes against the active account, picks out the events a receipt names, and
 * runs the domains' callbacks over a batch. The push check starts with the stream check that can
 * also be used alone, then looks at the events one by one. Nothing here keeps state between calls;
 * lasting effects come from the domain callbacks. Refusals carry an error code at the front of
 * their text.
 */
#include "ombrel/device_server/pushed_event_application.h"

#include <unordered_set>

#include "ombrel/device_server/device_route_errors.h"
#include "ombrel/ledger/continuity_neighbour_validators.h"

namespace orvel {
namespace pushed_event_application {

constexpr std::string_view kLegacyArtifactStream = "stream.orvel.artifacts";
// The closing dot matters: "stream.orvel.artifactsx" does not match and passes as an ordinary
// stream.
constexpr std::string_view kArtifactStreamPrefix = "stream.orvel.artifacts.";

}  // namespace pushed_event_application

Status check_artifact_stream_access(std::string_view stream_id, std::string_view active_account_ref) {
    using pushed_event_application::kArtifactStreamPrefix;
    using pushed_event_application::kLegacyArtifactStream;
    if (stream_id == kLegacyArtifactStream)
        return fail("artifact_continuity_legacy_stream: legacy artifact stream is quarantined");
    if (stream_id.size() > kLegacyArtifactStream.size() && stream_id.starts_with(kArtifactStreamPrefix)) {
        // The account part is checked for form first, so a malformed one gets the validator's own
        // error and not the one about another account.
        TRY(validate_artifact_owner_account_ref(stream_id.substr(kArtifactStreamPrefix.size())));
        if (stream_id != std::string(kArtifactStreamPrefix) + std::string(active_account_ref))
            return fail("artifact_continuity_stream_forbidden: artifact stream belongs to another account");
    }
    return {};
}

Status check_artifact_push(const ContinuityPush& push, std::string_view active_account_ref) {
    using pushed_event_application::kArtifactStreamPrefix;
    using pushed_event_application::kLegacyArtifactStream;
    TRY(check_artifact_stream_access(push.stream_id, active_account_ref));
    const std::string own_stream = std::string(kArtifactStreamPrefix) + std::string(active_account_ref);
    if (push.stream_id.size() > kLegacyArtifactStream.size() && push.stream_id.starts_with(kArtifactStreamPrefix)) {
        // An artifact stream takes nothing but artifact domains. The loop after this one covers
        // the other direction, artifact events sent on whatever stream.
        for (const auto& event : push.events)
            if (!is_artifact_continuity_domain(event.payload.domain))
                return fail("artifact_continuity_domain_mismatch: artifact streams only accept artifact domains");
    }
    for (const auto& event : push.events) {
        // Other domains carry no ownership rule here, so an ordinary stream can take them without
        // an ownerAccountRef.
        if (!is_artifact_continuity_domain(event.payload.domain)) continue;
        const auto& data = event.payload.data;
        const auto owner = data.is_object() ? data.find("ownerAccountRef") : data.end();
        if (!data.is_object() || owner == data.end() || !owner->is_string())
            return fail("artifact_continuity_owner_required: ownerAccountRef is required");
        const auto& owner_ref = owner->get_ref<const std::string&>();
        TRY(validate_artifact_owner_account_ref(owner_ref));
        if (owner_ref != active_account_ref)
            return fail("artifact_continuity_owner_mismatch: event owner is not the active account");
        // Tests the stream named in the event itself, not the push's. For account a1 it must be
        // "stream.orvel.artifacts.a1", so an artifact event cannot ride on an ordinary stream even
        // when its owner is right.
        if (event.stream_id != own_stream)
            return fail("artifact_continuity_stream_mismatch: artifact stream is not account-owned");
    }
    return {};
}

std::vector<ContinuityEventEnvelope> accepted_pushed_events(const ContinuityPush& push,
                                                            const ContinuityAppendReceipt& receipt) {
    // The set borrows the receipt's strings, so the receipt must outlive it. Replayed ids count
    // too: a push sent again still yields its events, which gives domains that missed them another
    // chance.
    std::unordered_set<std::string_view> ids(receipt.accepted_event_ids.begin(), receipt.accepted_event_ids.end());
    ids.insert(receipt.replayed_event_ids.begin(), receipt.replayed_event_ids.end());
    std::vector<ContinuityEventEnvelope> out;
    for (const auto& event : push.events)
        if (ids.contains(event.event_id)) out.push_back(event);
    return out;
}

Status apply_pushed_event_domains(const PushedEventBatch& batch, std::span<const PushedEventDomain> domains) {
    for (const auto& domain : domains)
        if (auto applied = domain.apply(batch); !applied)
            return fail(qualify_route_error(domain.failure_code, applied.error()));
    return {};
}

Status apply_pushed_event_domains(const PushedEventBatch& batch, std::span<const PushedEventDomain> domains,
                                  PushedEventPhase phase) {
    // With domains A inside, B after and C inside, the inside phase runs A then C, and the other
    // phase runs B. A failure in A keeps C from running.
    const bool inside = phase == PushedEventPhase::inside_push_transaction;
    for (const auto& domain : domains)
        if (domain.inside_push_transaction == inside)
            if (auto applied = domain.apply(batch); !applied)
                return fail(qualify_route_error(domain.failure_code, applied.error()));
    return {};
}

}  // namespace orvel
