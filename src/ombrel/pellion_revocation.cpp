/*
 * Supplies the Pellion side of a trust revocation as one shared table of functions. The reject and
 * fence steps return empty results without using the database, and applying cancellations returns
 * an error that tells the caller they remain pending. The last two entries come from the doorbell
 * and the remote-turn coordinator.
 */
#include "ombrel/pellion_revocation.h"

#include "ombrel/continuity_doorbell.h"
#include "ombrel/pellion_remote_turns.h"

namespace orvel {

Result<std::vector<PellionOutboxChange>> reject_pellion_activations_for_revoked_trust(WorkspaceDatabase&,
                                                                                      std::string_view,
                                                                                      std::string_view) {
    return std::vector<PellionOutboxChange>{};
}

Result<PellionRevocationFence> fence_pellion_remote_turns_for_revocation(WorkspaceDatabase&, std::string_view,
                                                                         std::string_view, std::string_view) {
    return PellionRevocationFence{};
}

Status apply_pellion_revocation_cancellations(const std::vector<PellionRevocationCancellation>&) {
    return fail("Pellion runtime is unavailable; exact cancellations remain durably pending");
}

void signal_pellion_cancellations_for_revoked_sessions(const std::vector<PellionRevocationCancellation>&) {}

const PellionRevocationBridge& pellion_revocation_bridge() {
    // Filled by position, so this order must follow the struct's members. The static is built
    // once, on the first call, and callers share it by const reference.
    static const PellionRevocationBridge bridge{reject_pellion_activations_for_revoked_trust,
                                                fence_pellion_remote_turns_for_revocation,
                                                apply_pellion_revocation_cancellations,
                                                signal_pellion_cancellations_for_revoked_sessions,
                                                spawn_outbox_doorbell_sync,
                                                wake_pellion_remote_turn_coordinator};
    return bridge;
}

}  // namespace orvel
