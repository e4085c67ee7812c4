#pragma once
// One accepted device connection, served on its own blocking thread: one
// request, one answer, then the socket is closed.
#include <chrono>
#include <cstddef>

#include "core/result.h"
#include "ombrel/device_server/device_server_context.h"

namespace orvel {

struct DeviceConnectionLimits {
    std::chrono::milliseconds head_deadline{10'000};  // from the accept to the end of the head
    std::chrono::milliseconds body_deadline{30'000};  // from the end of the head to the end of the body
    std::chrono::milliseconds read_timeout{3'000};    // the longest wait for any one read
    std::chrono::milliseconds send_timeout{30'000};   // a peer that stops reading is let go
};

// Serves the connection to its end and closes the socket. Errors (a silent peer,
// a framing stop without an answer, a failed write) come back for the caller to drop.
Status serve_device_connection(int socket, const DeviceServerState& state, const DeviceServerServices& services,
                               const DeviceConnectionLimits& limits);

// Writes the capacity answer without waiting on the peer, then closes the socket.
void refuse_device_connection_at_capacity(int socket);

}  // namespace orvel
