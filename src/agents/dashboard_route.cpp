#include "agents/dashboard_route.h"

#include <mutex>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/http_client.h"

namespace orvel {

bool probe_dashboard_url(std::string_view url, const DashboardProbeLimits& limits) {
    for (int attempt = 0; attempt < limits.attempts; ++attempt) {
        platform::HttpRequest request;
        request.url = std::string(url);
        request.total_timeout = limits.request_timeout;
        request.connect_timeout = limits.request_timeout;
        // Only the status matters: the body of a dashboard page is never read.
        int status = 0;
        request.on_head = [&status](int answered) {
            status = answered;
            return false;
        };
        (void)platform::send(request);
        if (status > 0 && status < 500) return true;
        std::this_thread::sleep_for(limits.pause);
    }
    return false;
}

namespace {
std::mutex dashboard_probe_limits_mutex;
DashboardProbeLimits dashboard_probe_limits_value;
}  // namespace

DashboardProbeLimits dashboard_probe_limits() {
    std::lock_guard lock(dashboard_probe_limits_mutex);
    return dashboard_probe_limits_value;
}

void set_dashboard_probe_limits_for_testing(const DashboardProbeLimits& limits) {
    std::lock_guard lock(dashboard_probe_limits_mutex);
    dashboard_probe_limits_value = limits;
}

bool probe_dashboard_url(std::string_view url) { return probe_dashboard_url(url, dashboard_probe_limits()); }

std::optional<std::string> read_route_original_url(std::string_view source) {
    constexpr std::string_view key = "route_original_url=";
    std::size_t start = 0;
    while (start <= source.size()) {
        auto end = source.find('\n', start);
        if (end == std::string_view::npos) end = source.size();
        const auto line = trim_unicode_whitespace(source.substr(start, end - start));
        if (line.starts_with(key)) {
            const auto value = trim_unicode_whitespace(line.substr(key.size()));
            if (value.empty()) return std::nullopt;
            return std::string(value);
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string compose_route_source(std::string_view previous_source, std::string_view original_url,
                                 const DashboardRoute& route) {
    std::vector<std::string> lines;
    if (const auto previous = trim_unicode_whitespace(previous_source); !previous.empty())
        lines.emplace_back(previous);
    lines.push_back("route_original_url=" + std::string(original_url));
    lines.push_back("route_local_url=" + route.url);
    lines.push_back("route_remote_target=" + route.remote_target);
    if (const auto extra = trim_unicode_whitespace(route.extra); !extra.empty()) lines.emplace_back(extra);
    std::string joined;
    for (const auto& line : lines) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

std::optional<std::uint16_t> url_port_or_default(const ParsedUrl& url) {
    if (url.port) return url.port;
    return url_scheme_default_port(url.scheme);
}

std::string url_path_and_query(const ParsedUrl& url) {
    std::string text = url.path.empty() ? "/" : url.path;
    if (url.query) text += "?" + *url.query;
    return text;
}

}  // namespace orvel
