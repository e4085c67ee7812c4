/*
 * Records in the stored state that a session's work waits for system resources, or goes on despite
 * a warning. Both paths first look at the latest resource event, so repeated checks with the same
 * reason do not pile up events. The deferral is told the owner and does its own locking, saving
 * and rollback, while the warning goes through the signed-in account's access. Neither reports a
 * failure to its caller.
 */
#include "pellion/queue/pellion_resource_records.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_outcomes.h"

namespace orvel {

namespace {

constexpr std::string_view resource_deferred_line = "Queued \u2014 waiting for safe system resources";

}  // namespace

void defer_pellion_session_for_resources(PellionRuntime& runtime, std::string_view owner_account_ref,
                                         std::string_view session_id, std::string_view reason) {
    auto guard = runtime.state_lock.lock();
    if (!guard) return;
    auto found = runtime.store.sessions.find(std::string(session_id));
    if (found == runtime.store.sessions.end() || found->second.owner_account_ref != owner_account_ref) return;
    auto& record = found->second;
    // Both halves must hold: once something else has replaced the status line, the same reason is
    // recorded again.
    if (record.session.last_line == resource_deferred_line && pellion_latest_resource_event_says(record, "deferred", reason))
        return;
    // The whole store is copied before the change, so that a failed save can put memory back to
    // what it was before the event.
    auto copy = runtime.store;
    record_pellion_resource_pressure(runtime.store.sessions.at(std::string(session_id)), reason, true);
    auto saved = save_pellion_state(runtime.paths.state_file, runtime.store);
    if (!saved) {
        runtime.store = std::move(copy);
        write_pellion_diagnostic("P.E.L.L.I.O.N. could not persist resource pressure: ", saved.error());
    }
}

void record_pellion_low_resource_warning(PellionRuntime& runtime, std::string_view session_id,
                                         std::string_view warning) {
    auto access = open_pellion_account_access(runtime);
    if (!access) return;
    auto record = access->session(session_id);
    if (!record || pellion_latest_resource_event_says(**record, "warned", warning)) return;
    auto changed = access->change([&](PellionStore& store) -> Status {
        record_pellion_resource_pressure(store.sessions.at(std::string(session_id)), warning, false);
        return {};
    });
    if (!changed)
        std::fprintf(stderr, "P.E.L.L.I.O.N. could not record low-resource warning: %s\n",
                     redact_pellion_runtime_text(changed.error(), 200).c_str());
}

}  // namespace orvel
