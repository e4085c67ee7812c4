/*
 * Wires the routes to this process's real workspace, credential store, clock and coordinators.
 */
#include "ombrel/device_server/device_server_context.h"

#include "ombrel/pellion/pellion_remote_turns.h"
#include "ombrel/continuity_bridges.h"
#include "ombrel/device_server/node_lane_start.h"
#include "workspace/workspace_paths.h"

namespace orvel {

DeviceServerServices standard_device_server_services() {
    DeviceServerServices services;
    services.resolve_workspace_root = [] { return resolve_workspace_root(); };
    services.credentials = platform::credential_store();
    // Both roles share one store object. The snapshot, notification and workspace-initialising
    // callbacks stay empty here, so code that uses them has to test them before calling.
    services.data_key_credentials = services.credentials;
    services.clock = &system_clock();
    services.wake_remote_turns = wake_pellion_remote_turn_coordinator;
    services.memory_state = [] { return installed_memory_continuity_bridge(); };
    services.start_node_lane_run = start_node_lane_run;
    return services;
}

}  // namespace orvel
