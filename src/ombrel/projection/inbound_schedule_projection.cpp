/*
 * Hands each schedules event to a callback kept in one mutex-guarded global, and returns success
 * when none is installed.
 */
#include "ombrel/projection/inbound_schedule_projection.h"

#include <memory>
#include <mutex>

namespace orvel {

namespace {

std::mutex schedule_apply_mutex;
std::shared_ptr<const InboundScheduleApply> installed_schedule_apply;

}  // namespace

void install_inbound_schedule_apply(InboundScheduleApply apply) {
    std::lock_guard lock(schedule_apply_mutex);
    installed_schedule_apply = apply ? std::make_shared<const InboundScheduleApply>(std::move(apply)) : nullptr;
}

Status apply_inbound_schedule_continuity_event(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope) {
    std::shared_ptr<const InboundScheduleApply> apply;
    {
        std::lock_guard lock(schedule_apply_mutex);
        // Copying the pointer lets the callback run without the lock, and keeps it alive if
        // another thread replaces it meanwhile.
        apply = installed_schedule_apply;
    }
    if (!apply) return {};
    return (*apply)(db, envelope);
}

}  // namespace orvel
