#pragma once
// The record a phone learns the desktop's addresses from: the plain-HTTP
// addresses of the listener, the HTTPS transports (a Tailscale Serve name and
// configured LAN HTTPS proxies) and the repair text naming what is missing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/device_server/tailscale_cli.h"

namespace orvel {

inline constexpr std::string_view kNoReachableAddressRepair =
    "No phone-reachable Tailscale or LAN address was detected. Connect this desktop to Tailscale or a LAN, then "
    "refresh pairing.";
inline constexpr std::string_view kNoProvenTransportRepair =
    "A phone-reachable address exists, but no configured HTTPS transport returned the exact ORVEL installation "
    "identity. Configure or repair Tailscale Serve or ORVEL_CONTINUITY_LAN_HTTPS_URLS before v1 discovery.";
inline constexpr std::string_view kProvisionalTransportRepair =
    "An HTTPS transport passed provisional identity proof and is awaiting final live readiness verification.";
inline constexpr std::string_view kFinalProofFailedRepair =
    "HTTPS transport identity was provisional, but final live /health readiness proof failed. Pairing and QR "
    "creation remain blocked.";

// What the build reads, each replaceable in tests.
struct TransportSources {
    std::function<Result<TailscaleCommandResult>(const std::vector<std::string>&)> run_tailscale;
    // The IPv4 address of the outgoing interface, or nothing.
    std::function<std::optional<std::string>()> outgoing_address;
    // ORVEL_CONTINUITY_TAILSCALE_HTTPS_URL and ORVEL_CONTINUITY_LAN_HTTPS_URLS.
    std::function<std::optional<std::string>(std::string_view name)> setting;
    // The provisional identity proof of one base URL.
    std::function<bool(std::string_view base_url)> provisional_probe;
    // Told the candidates before the first probe.
    std::function<void(const std::vector<OmbrelAdvertisedTransport>& candidates)> before_probing;
};

// The process's own sources, with the given probe.
TransportSources standard_transport_sources(std::function<bool(std::string_view)> provisional_probe);

// The address a UDP socket connected towards a public resolver would send from;
// no datagram leaves. A failed connect or an unspecified address is no address.
std::optional<std::string> detect_outgoing_lan_address();

bool is_loopback_or_emulator_address(std::string_view address);
bool url_host_matches_tailscale_node(std::string_view url, const std::optional<std::string>& dns_name,
                                     const std::vector<std::string>& addresses);
void push_unique_url(std::vector<std::string>& urls, std::string url);

// With probing off no transport is advertised (nothing serves the socket yet).
// A bind host outside loopback adds the exposure warning to the repair text.
ContinuityTransportState build_continuity_transport_state(const std::string& bind_host, std::uint16_t port, bool probing,
                                                          const TransportSources& sources);

// "Exposure warning: ..." for a listener bound outside loopback.
std::string continuity_exposure_warning(std::string_view bind_host);
bool is_loopback_bind_host(std::string_view bind_host);

}  // namespace orvel
