#pragma once
// What every device-server route reads: the published listener record as the
// connection saw it when it was accepted, and the services of this process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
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
    platform::CredentialStore* credentials = nullptr;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

struct DeviceRouteContext {
    const DeviceServerState& state;
    const DeviceServerServices& services;
};

}  // namespace orvel
