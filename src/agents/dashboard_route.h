#pragma once
// What every dashboard route shares: the route an attempt produces, the probe
// that says whether a URL answers from this computer, and the route notes kept
// in the dashboard's source (the first original URL among them).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/parsed_url.h"

namespace orvel {

struct DashboardRoute {
    std::string url;
    std::string route_mode;
    std::string status;  // also the receipt's result
    std::string remote_target;
    std::string proof;  // key=value lines; the receipt's proof
    std::string extra;  // one more note for the source, or empty
};

// Up to `attempts` GETs, each bounded by `request_timeout`, `pause` after every
// failed one; an answer below 500 is true at once.
struct DashboardProbeLimits {
    int attempts = 8;
    std::chrono::milliseconds request_timeout{3'000};
    std::chrono::milliseconds pause{500};
};
bool probe_dashboard_url(std::string_view url, const DashboardProbeLimits& limits);
// With the process's limits: the ones above unless a test shortened them.
bool probe_dashboard_url(std::string_view url);
DashboardProbeLimits dashboard_probe_limits();
void set_dashboard_probe_limits_for_testing(const DashboardProbeLimits& limits);

// The value of the first line that, trimmed, begins "route_original_url=";
// nothing when there is none or its value is blank.
std::optional<std::string> read_route_original_url(std::string_view source);

// The previous source trimmed (when not blank), then "route_original_url=",
// "route_local_url=", "route_remote_target=" and the route's extra (when not blank).
std::string compose_route_source(std::string_view previous_source, std::string_view original_url,
                                 const DashboardRoute& route);

// The URL's port, or its scheme's default; nothing when it has neither.
std::optional<std::uint16_t> url_port_or_default(const ParsedUrl& url);
// Its path ("/" when empty) followed by "?" and its query when it has one.
std::string url_path_and_query(const ParsedUrl& url);

}  // namespace orvel
