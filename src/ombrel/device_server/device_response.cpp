/*
 * Turns a route's outcome into bytes on the socket. An error string first becomes a RouteResponse
 * with a status derived from its prefix; any response is then formatted as one complete string and
 * sent in a loop until nothing is left. Redaction happens during formatting, so it covers error
 * bodies from either source.
 */
#include "ombrel/device_server/device_response.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/json.h"
#include "ombrel/device_server/device_route_errors.h"
#include "ombrel/device_server/json_secret_redaction.h"
#include "platform/http/http_response_head.h"

namespace orvel {

RouteResponse route_error_response(std::string_view message) {
    const auto colon = message.find(':');
    // Without a colon the position is npos and the whole message becomes the code.
    nlohmann::json body = {{"code", std::string(message.substr(0, colon))}, {"error", std::string(message)}, {"ok", false}};
    return RouteResponse{status_for_route_error(message), std::move(body)};
}

std::string format_device_response(const RouteResponse& response) {
    // Every error body leaves without a credential-named member, whichever route built it.
    const std::string body = response.status == 204   ? std::string()
                             : response.status >= 400 ? to_compact_json(redact_json_secrets(response.body))
                                                      : to_compact_json(response.body);
    // Content-Length counts the bytes of the finished body, so the body has to be redacted and
    // serialised before the head is written.
    std::string bytes = platform::write_http_response_head(response.status, device_reason_phrase(response.status),
                                                           {{"Content-Type", "application/json; charset=utf-8"},
                                                            {"Content-Length", std::to_string(body.size())},
                                                            {"Connection", "close"}});
    return bytes + body;
}

Status write_device_response(int socket, const RouteResponse& response) {
    const std::string bytes = format_device_response(response);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a peer that has closed show up as an error here instead of a SIGPIPE,
        // which by default ends the process.
        const auto n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("unable to write the response: ") + std::strerror(errno));
        if (n == 0) return fail("unable to write the response: the socket accepted nothing");
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace orvel
