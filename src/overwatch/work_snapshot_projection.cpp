/*
 * Folds work events into a snapshot, either one at a time or as a whole replay. The replay sorts
 * the events, starts from a blank snapshot and runs each through the same single-event fold,
 * remembering the ids of claims so that a later verdict can be matched to one. A caller that folds
 * single events has to work out that match itself. The first failing event ends the replay with
 * its error.
 */
#include "overwatch/work_snapshot_projection.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace orvel {

namespace work_snapshot_projection {

// Raises `unverified` and nothing else, so a claim that comes after a verdict leaves `verified` or
// `rejected` standing.
void at_least_claimed(WorkSnapshot& snapshot) {
    if (snapshot.evidence == EvidenceState::unverified) snapshot.evidence = EvidenceState::claimed;
}

}  // namespace work_snapshot_projection

bool is_work_claim(const WorkEventBody& body) {
    return std::holds_alternative<WorkEventBody::EvidenceClaimed>(body.variant) ||
           std::holds_alternative<WorkEventBody::TerminalReported>(body.variant);
}

Status fold_work_event(WorkSnapshot& snapshot, const WorkEventRecord& event, bool judges_earlier_claim) {
    if (event.owner_account_ref != snapshot.owner_account_ref || event.work_id != snapshot.work_id)
        return fail("overwatch replay crossed an account or work boundary");
    // An equal sequence is refused too, so folding the same event twice fails. Both checks come
    // before the first write to the snapshot.
    if (event.local_sequence <= snapshot.last_local_sequence)
        return fail("overwatch local sequence is not strictly increasing");
    const bool open = is_open_lifecycle(snapshot.lifecycle);
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            using B = WorkEventBody;
            if constexpr (std::is_same_v<T, B::LifecycleObserved>) {
                // Once the lifecycle is terminal it stays so: an `active` observed after
                // `succeeded` changes nothing.
                if (open) snapshot.lifecycle = body.state;
            } else if constexpr (std::is_same_v<T, B::ObservationLost>) {
                snapshot.observation = ObservationState::lost;
            } else if constexpr (std::is_same_v<T, B::ObservationRestored>) {
                snapshot.observation = ObservationState::observed;
            } else if constexpr (std::is_same_v<T, B::InterruptRequested>) {
                snapshot.interrupt_requested = true;
                // A new request clears the earlier acknowledgement, so the two flags describe the
                // latest interrupt.
                snapshot.interrupt_acknowledged = false;
            } else if constexpr (std::is_same_v<T, B::InterruptAcknowledged>) {
                snapshot.interrupt_requested = false;
                snapshot.interrupt_acknowledged = true;
                if (body.cancelled && open) snapshot.lifecycle = WorkLifecycle::cancelled;
            } else if constexpr (std::is_same_v<T, B::EvidenceClaimed>) {
                work_snapshot_projection::at_least_claimed(snapshot);
            } else if constexpr (std::is_same_v<T, B::EvidenceVerdict>) {
                // Only an independent verifier judging a claim made earlier in this stream decides.
                if (event.authority_kind == WorkAuthorityKind::independent_verifier && judges_earlier_claim)
                    snapshot.evidence =
                        body.verdict == ClaimVerdict::verified ? EvidenceState::verified : EvidenceState::rejected;
                else
                    work_snapshot_projection::at_least_claimed(snapshot);
            } else {
                // The first report to find the work open sets both outcome and receipt. A later
                // one changes neither, but still counts as a claim below.
                if (open) {
                    snapshot.lifecycle = lifecycle_of_outcome(body.outcome);
                    snapshot.terminal_receipt = event.terminal_receipt;
                }
                work_snapshot_projection::at_least_claimed(snapshot);
            }
        },
        event.event.variant);
    snapshot.last_local_sequence = event.local_sequence;
    snapshot.last_event_id = event.event_id;
    return {};
}

Result<WorkSnapshot> project_work_snapshot(std::string_view owner_account_ref, std::string_view work_id,
                                           std::span<const WorkEventRecord> events) {
    std::vector<const WorkEventRecord*> ordered;
    ordered.reserve(events.size());
    for (const auto& event : events) ordered.push_back(&event);
    // Pointers are sorted, so the caller's events stay in place. The id breaks ties only to make
    // the order definite: sequences 3, 1, 3 become 1, 3, 3, and the fold then fails on the second
    // 3.
    std::stable_sort(ordered.begin(), ordered.end(), [](const WorkEventRecord* a, const WorkEventRecord* b) {
        if (a->local_sequence != b->local_sequence) return a->local_sequence < b->local_sequence;
        return a->event_id < b->event_id;
    });

    WorkSnapshot snapshot;
    snapshot.owner_account_ref = std::string(owner_account_ref);
    snapshot.work_id = std::string(work_id);
    std::set<std::string, std::less<>> claim_ids;
    for (const auto* event : ordered) {
        const auto* verdict = std::get_if<WorkEventBody::EvidenceVerdict>(&event->event.variant);
        TRY(fold_work_event(snapshot, *event, verdict && claim_ids.contains(verdict->claim_event_id)));
        // Added after the fold, so a verdict sees claims from earlier events alone; one that
        // precedes its claim only lifts the evidence to `claimed`.
        if (is_work_claim(event->event)) claim_ids.insert(event->event_id);
    }
    return snapshot;
}

}  // namespace orvel
