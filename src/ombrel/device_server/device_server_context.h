#pragma once
// What every device-server route reads: the published listener record as the
// connection saw it when it was accepted, and the services of this process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/database.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/continuity_transport_state.h"
#include "platform/credential_store.h"

namespace orvel {

struct DeviceServerState {
    ContinuityTransportState transport;
    std::uint16_t port = 0;
    std::string server_url;  // empty until a transport passed the final proof
};

struct DeviceServerServices {
    std::function<Result<std::filesystem::path>()> resolve_workspace_root;
    // Holds the installation signing key; routes that need the identity fail without it.
    std::shared_ptr<platform::CredentialStore> credentials;
    // Holds the continuity data keys; the sync routes fail without it.
    std::shared_ptr<platform::CredentialStore> data_key_credentials;
    const Clock* clock = &system_clock();
    // Rewrites the workspace snapshot files after a pairing; failures ignored.
    std::function<void(db::Connection& db, const std::filesystem::path& root)> refresh_snapshot_files;
};

// The process's own: its workspace root, credential store and clock.
DeviceServerServices standard_device_server_services();

struct DeviceRouteContext {
    const DeviceServerState& state;
    const DeviceServerServices& services;
};

}  // namespace orvel
