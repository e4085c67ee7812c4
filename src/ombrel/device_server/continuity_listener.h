#pragma once
// The one TCP listener of the device server: bind host and port choice, the
// accept loop with its connection cap, and the published transport record.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ombrel/device_server/continuity_transports.h"
#include "ombrel/device_server/device_connection.h"
#include "ombrel/device_server/device_server_context.h"

namespace orvel {

inline constexpr std::uint16_t kContinuityListenerPort = 1456;

struct DeviceServerSettings {
    std::size_t max_connections = 64;  // ORVEL_DEVICE_SERVER_MAX_CONNECTIONS
    DeviceConnectionLimits limits;
    // What the record published at the start is built from; none read, none known.
    TransportSources transport_sources;
};

DeviceServerSettings device_server_settings_from_environment();

// The bind host setting trimmed; unset or blank is "127.0.0.1". Only a literal
// IPv4 or IPv6 address (no brackets, no port, no name) is accepted, written in
// its canonical form.
Result<std::string> continuity_bind_host(std::optional<std::string_view> setting);

// The record published right after binding: the transport record built with
// probing off (nothing serves the socket yet, so nothing is advertised).
DeviceServerState provisional_device_server_state(const std::string& bind_host, std::uint16_t port,
                                                  const TransportSources& sources);

class DeviceServer {
public:
    // Binds (bind host, preferred port), else an ephemeral port, and starts the accept thread.
    static Result<std::unique_ptr<DeviceServer>> start(const std::string& bind_host, std::uint16_t preferred_port,
                                                       DeviceServerServices services, DeviceServerSettings settings);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    DeviceServerState state() const;
    void publish(DeviceServerState state);
    std::uint16_t port() const;
    std::size_t open_connections() const;
    // Stops accepting and closes the listener; connections being served finish on their own.
    void stop();

    struct Core;

private:
    explicit DeviceServer(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

// Starts the process's listener on the first successful call (ORVEL_CONTINUITY_BIND_HOST,
// port 1456 or an ephemeral one) and returns the published record; later calls
// return the record without binding again. The server lives until the process ends.
Result<DeviceServerState> ensure_continuity_listener_started(const DeviceServerServices& services);
// The published record; nothing when the listener has not started.
std::optional<DeviceServerState> read_continuity_transport_state();
// The process's listener; nothing before it started.
DeviceServer* continuity_listener_server();

}  // namespace orvel
