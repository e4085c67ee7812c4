#include "ombrel/device_server/continuity_transports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/text.h"
#include "ombrel/device_server/advertised_addresses.h"
#include "core/parsed_url.h"

namespace orvel {

namespace continuity_transports {

std::string strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

std::optional<std::string> http_url_of_address(const std::string& address, std::uint16_t port) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return "http://" + address + ":" + std::to_string(port);
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return "http://[" + address + "]:" + std::to_string(port);
    return std::nullopt;
}

}  // namespace continuity_transports

std::optional<std::string> detect_outgoing_lan_address() {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return std::nullopt;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in resolver{};
    resolver.sin_family = AF_INET;
    resolver.sin_port = htons(53);
    ::inet_pton(AF_INET, "9.9.9.9", &resolver.sin_addr);
    std::optional<std::string> found;
    // Connecting only picks the outgoing interface; without a route there is no address.
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(socket, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver) == 0) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.sin_addr.s_addr != 0) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text)) found = text;
        }
    }
    ::close(socket);
    if (!found) return std::nullopt;
    in_addr address{};
    ::inet_pton(AF_INET, found->c_str(), &address);
    const auto value = ntohl(address.s_addr);
    const auto first = value >> 24, second = (value >> 16) & 0xff;
    if (first == 127 || (first == 169 && second == 254) || (first == 100 && second >= 64 && second <= 127))
        return std::nullopt;
    return found;
}

bool is_loopback_or_emulator_address(std::string_view address) {
    const auto text = continuity_transports::strip_brackets(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto value = ntohl(v4.s_addr);
        return (value >> 24) == 127 || value == 0x0a000202;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

bool is_loopback_bind_host(std::string_view bind_host) {
    const std::string text(bind_host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

std::string continuity_exposure_warning(std::string_view bind_host) {
    return "Exposure warning: the continuity listener is bound to " + std::string(bind_host) +
           " because ORVEL_CONTINUITY_BIND_HOST was explicitly configured. Prefer the default loopback listener with "
           "Tailscale Serve or a local HTTPS proxy.";
}

bool url_host_matches_tailscale_node(std::string_view url, const std::optional<std::string>& dns_name,
                                     const std::vector<std::string>& addresses) {
    using continuity_transports::equals_ignoring_ascii_case;
    using continuity_transports::strip_brackets;
    const auto parsed = parse_url(url);
    if (!parsed || !parsed->host || parsed->host->empty()) return false;
    const auto host = strip_brackets(*parsed->host);
    if (dns_name && equals_ignoring_ascii_case(host, *dns_name)) return true;
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const std::string& address) { return equals_ignoring_ascii_case(host, strip_brackets(address)); });
}

void push_unique_url(std::vector<std::string>& urls, std::string url) {
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
}

TransportSources standard_transport_sources(std::function<bool(std::string_view)> provisional_probe) {
    TransportSources sources;
    sources.run_tailscale = [](const std::vector<std::string>& arguments) { return run_tailscale_command(arguments); };
    sources.outgoing_address = detect_outgoing_lan_address;
    sources.setting = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value || !is_valid_utf8(value)) return std::nullopt;
        return std::string(value);
    };
    sources.provisional_probe = std::move(provisional_probe);
    return sources;
}

ContinuityTransportState build_continuity_transport_state(const std::string& bind_host, std::uint16_t port, bool probing,
                                                          const TransportSources& sources) {
    ContinuityTransportState state;
    state.port = port;
    state.bind_host = bind_host;
    state.localhost_url = "http://127.0.0.1:" + std::to_string(port);
    state.emulator_url = "http://10.0.2.2:" + std::to_string(port);
    if (const auto address = sources.outgoing_address ? sources.outgoing_address() : std::nullopt)
        state.lan_urls = {"http://" + *address + ":" + std::to_string(port)};

    // Tailscale: only a node that answers and runs counts.
    std::optional<TailscaleStatus> node;
    if (sources.run_tailscale) {
        if (auto ran = sources.run_tailscale({"status", "--json"}); ran && ran->exit_code == 0)
            if (auto status = parse_tailscale_status(ran->standard_output); status && status->running) node = *status;
    }
    std::optional<std::string> tailscale_url;
    if (node) {
        const auto setting = sources.setting ? sources.setting("ORVEL_CONTINUITY_TAILSCALE_HTTPS_URL") : std::nullopt;
        for (const auto& url : collect_comma_separated_urls(setting, kMaxConfiguredHttpsUrls))
            if (url_host_matches_tailscale_node(url, node->dns_name, node->ips)) {
                tailscale_url = url;
                break;
            }
        if (!tailscale_url && node->dns_name) {
            const auto serve = sources.run_tailscale({"serve", "status", "--json"});
            if (serve && serve->exit_code == 0) {
                const auto routed = classify_tailscale_serve_status(serve->standard_output, *node->dns_name, port);
                if (routed && *routed == TailscaleServeState::routes_to_listener)
                    tailscale_url = "https://" + *node->dns_name;
            }
        }
    }
    std::vector<OmbrelAdvertisedTransport> candidates;
    if (tailscale_url)
        if (auto normalized = normalize_https_transport_url(*tailscale_url))
            candidates.push_back({"tailscale", 0, *normalized, true});
    const auto lan_setting = sources.setting ? sources.setting("ORVEL_CONTINUITY_LAN_HTTPS_URLS") : std::nullopt;
    for (const auto& url : collect_comma_separated_urls(lan_setting, kMaxConfiguredHttpsUrls)) {
        const auto normalized = normalize_https_transport_url(url);
        if (!normalized) continue;
        const bool present = std::any_of(candidates.begin(), candidates.end(),
                                         [&](const auto& candidate) { return candidate.base_url == *normalized; });
        if (!present) candidates.push_back({"lan", 10, *normalized, true});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    if (probing && sources.before_probing) sources.before_probing(candidates);
    if (probing && sources.provisional_probe)
        state.transports = retain_ready_advertised_transports(std::move(candidates), sources.provisional_probe);

    for (const auto& transport : state.transports) push_unique_url(state.all_urls, transport.base_url);
    if (node)
        for (const auto& address : node->ips)
            if (auto url = continuity_transports::http_url_of_address(address, port))
                push_unique_url(state.all_urls, *url);
    for (const auto& url : state.lan_urls) push_unique_url(state.all_urls, url);

    std::string repair = std::string(state.all_urls.empty()      ? kNoReachableAddressRepair
                                     : state.transports.empty() ? kNoProvenTransportRepair
                                                                : kProvisionalTransportRepair);
    if (!is_loopback_bind_host(bind_host)) repair += " " + continuity_exposure_warning(bind_host);
    state.repair = std::move(repair);
    return state;
}

}  // namespace orvel
