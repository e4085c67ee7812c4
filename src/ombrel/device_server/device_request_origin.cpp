/*
 * Decides whether a request is addressed to this listener. The names the listener answers to are
 * rebuilt from the state for each request and reduced to lower-case "host[:port]" form. Every Host
 * header is checked against them first, then every Origin header, and the first mismatch ends the
 * check with an error string. Stored URLs and Origin values go through the same reduction, so both
 * sides are compared in one form.
 */
#include "ombrel/device_server/device_request_origin.h"

#include <algorithm>

#include "core/text.h"

namespace orvel {
namespace device_request_origin {

// The authority of an absolute URL ("http://10.0.2.2:1456/x" -> "10.0.2.2:1456").
std::string authority_of(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    return lower_ascii(url);
}

std::string host_literal(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace device_request_origin

using device_request_origin::authority_of;
using device_request_origin::host_literal;

std::vector<std::string> device_server_authorities(const DeviceServerState& state) {
    const std::string port = std::to_string(state.port);
    std::vector<std::string> names = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port,
                                      host_literal(lower_ascii(state.transport.bind_host)) + ":" + port};
    auto add_url = [&](std::string_view url) {
        auto authority = authority_of(url);
        if (authority.empty()) return;
        // The port test below starts after the last "]", because colons inside an IPv6 literal do
        // not mark a port. Without a bracket, npos + 1 wraps to 0 and the whole text is searched.
        names.push_back(authority);
        // A proxy on the default port may name the host with or without it.
        if (url.starts_with("https://") && authority.find(':', authority.rfind(']') + 1) == std::string::npos)
            names.push_back(authority + ":443");
    };
    add_url(state.transport.localhost_url);
    add_url(state.transport.emulator_url);
    for (const auto& url : state.transport.lan_urls) add_url(url);
    for (const auto& url : state.transport.all_urls) add_url(url);
    for (const auto& transport : state.transport.transports) add_url(transport.base_url);
    if (!state.server_url.empty()) add_url(state.server_url);
    for (const auto& url : state.proof_candidates) add_url(url);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Status check_device_request_origin(const platform::ReceivedHttpRequest& request, const DeviceServerState& state) {
    const auto names = device_server_authorities(state);
    const auto known = [&](const std::string& authority) {
        return std::find(names.begin(), names.end(), lower_ascii(authority)) != names.end();
    };
    // Under the lenient framing a repeated Host is the last one; both must name us.
    bool host_seen = false;
    for (const auto& [name, value] : request.headers) {
        if (name != "host") continue;
        host_seen = true;
        if (!known(value)) return fail("invalid_host: the Host header does not name this device server");
    }
    if (!host_seen) return fail("invalid_host: the Host header is required");
    for (const auto& [name, value] : request.headers) {
        if (name != "origin") continue;
        const bool own = (value.starts_with("http://") || value.starts_with("https://")) &&
                         authority_of(value) == lower_ascii(value.substr(value.find("://") + 3)) && known(authority_of(value));
        if (!own) return fail("invalid_origin: requests from web pages of other origins are not accepted");
    }
    return {};
}

}  // namespace orvel
