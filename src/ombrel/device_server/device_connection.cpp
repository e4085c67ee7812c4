#include "ombrel/device_server/device_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/json.h"
#include "ombrel/device_server/device_request_origin.h"
#include "ombrel/device_server/device_routes.h"
#include "platform/http/http_request_framer.h"

namespace orvel {
namespace device_connection {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kRequestLimit = 4 * 1024 * 1024;
// The head is refused before any route runs when it is larger, longer or holds
// what a proxy in front could read otherwise.
constexpr platform::HttpFramerLimits kFramerLimits{.max_head_bytes = kRequestLimit,
                                                   .max_body_bytes = kRequestLimit,
                                                   .max_field_section_bytes = 16 * 1024,
                                                   .max_field_lines = 100,
                                                   .refuses_malformed_field_lines = true};

// Closes the socket however the connection ends.
struct SocketCloser {
    int socket;
    ~SocketCloser() { ::close(socket); }
};

// Half-closes and reads what the peer still sends for a short while, so that the
// close does not reset the connection before the peer has read the answer.
void drain_and_close_gently(int socket) {
    ::shutdown(socket, SHUT_WR);
    std::array<char, kReadSize> buffer{};
    std::size_t drained = 0;
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (drained < 64 * 1024) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd poller{socket, POLLIN, 0};
        const int ready = ::poll(&poller, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const auto n = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

Status answer(int socket, const RouteResponse& response) {
    auto written = write_device_response(socket, response);
    drain_and_close_gently(socket);
    return written;
}

}  // namespace device_connection

using device_connection::answer;
using device_connection::kReadSize;
using device_connection::kFramerLimits;
using device_connection::SocketCloser;

Status serve_device_connection(int socket, const DeviceServerState& state, const DeviceServerServices& services,
                               const DeviceConnectionLimits& limits) {
    using Clock = std::chrono::steady_clock;
    SocketCloser closer{socket};
    const timeval send_timeout{static_cast<time_t>(limits.send_timeout.count() / 1000),
                               static_cast<suseconds_t>((limits.send_timeout.count() % 1000) * 1000)};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

    platform::HttpRequestFramer framer(platform::HttpFramingPolicy::lenient, kFramerLimits);
    auto deadline = Clock::now() + limits.head_deadline;
    bool body_deadline_set = false;
    std::array<char, kReadSize> buffer{};
    auto outcome = platform::HttpRequestFramer::Outcome::need_more;
    while (outcome == platform::HttpRequestFramer::Outcome::need_more) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail("invalid_http: the request did not arrive in time");
        pollfd poller{socket, POLLIN, 0};
        const int ready = ::poll(&poller, 1, static_cast<int>(std::min(left, limits.read_timeout).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(std::string("unable to read the request: ") + std::strerror(errno));
        if (ready == 0) {
            if (left <= limits.read_timeout) return fail("invalid_http: the request did not arrive in time");
            return fail("invalid_http: the peer sent nothing for the read timeout");
        }
        const auto n = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("unable to read the request: ") + std::strerror(errno));
        outcome = n == 0 ? framer.finish() : framer.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (framer.has_head() && !body_deadline_set) {
            deadline = Clock::now() + limits.body_deadline;
            body_deadline_set = true;
        }
    }
    if (outcome == platform::HttpRequestFramer::Outcome::stop) {
        const auto& stop = framer.stop_reason();
        if (stop.status == 0) return fail(stop.error);
        auto refusal = route_error_response(stop.error);
        refusal.status = static_cast<std::uint16_t>(stop.status);
        return answer(socket, refusal);
    }
    const auto request = framer.take_request();
    if (auto allowed = check_device_request_origin(request, state); !allowed)
        return answer(socket, route_error_response(allowed.error()));
    const DeviceRouteContext context{state, services};
    auto routed = route_device_request(request, context);
    return answer(socket, routed ? *routed : route_error_response(routed.error()));
}

void refuse_device_connection_at_capacity(int socket) {
    const std::string bytes = format_device_response(route_error_response("request_capacity: device server is at capacity"));
    // The answer fits the socket's send buffer: the accept loop never waits on this peer.
    (void)::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(socket, SHUT_WR);
    ::close(socket);
}

}  // namespace orvel
