#include "agents/tailscale_route.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/command_runners.h"
#include "agents/machine_sudo_password.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"

namespace orvel {

namespace {

std::string lowered_ascii_text(std::string_view text) {
    std::string lowered(text);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

bool is_word_gap(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool output_mentions(std::string_view text, std::string_view fragment) { return text.find(fragment) != text.npos; }

// Standard output and standard error, each trimmed_detail, the empty ones left out.
std::string combined_remote_output(const SshCommandOutput& output) {
    const auto out = trim_unicode_whitespace(output.standard_output);
    const auto err = trim_unicode_whitespace(output.standard_error);
    if (out.empty()) return std::string(err);
    if (err.empty()) return std::string(out);
    return std::string(out) + "\n" + std::string(err);
}

// ssh ends with 255 when it could not run the command at all (no connection,
// no login, a refused host key); a remote program's own failure keeps its code.
bool is_ssh_transport_failure(const SshCommandOutput& output) { return output.exit_code == 255; }

Status refuse_ssh_transport_failure(std::string_view target, const SshCommandOutput& output) {
    if (!is_ssh_transport_failure(output)) return {};
    return fail(fmt::format("Unable to reach {} over SSH: {}.", target, classify_ssh_failure(output.standard_error)));
}

std::string route_port_text(const ParsedUrl& url) { return std::to_string(url_port_or_default(url).value_or(0)); }

std::string strip_link_marks_around(std::string_view word) {
    auto is_mark = [](char c) { return c == '"' || c == '\'' || c == '(' || c == ')'; };
    while (!word.empty() && is_mark(word.front())) word.remove_prefix(1);
    while (!word.empty() && is_mark(word.back())) word.remove_suffix(1);
    return std::string(word);
}

// The first word of the detail that begins with the Serve-enable link prefix.
std::string find_serve_enable_link(std::string_view detail) {
    const auto prefix = tailscale_serve_enable_prefix();
    std::size_t at = 0;
    while (at < detail.size()) {
        while (at < detail.size() && is_word_gap(detail[at])) ++at;
        auto end = at;
        while (end < detail.size() && !is_word_gap(detail[end])) ++end;
        const auto word = detail.substr(at, end - at);
        if (!word.empty()) {
            const auto cleaned = strip_link_marks_around(word);
            // The word is judged with its marks removed, so "(https://…)" is found.
            if (cleaned.starts_with(prefix)) return cleaned;
        }
        at = end;
    }
    return {};
}

std::string join_route_lines(std::initializer_list<std::string> lines) {
    std::string joined;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

std::string trimmed_detail(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

}  // namespace

std::string tailscale_serve_enable_prefix() {
    return "https://" + setting_or("ORVEL_TAILSCALE_LOGIN_HOST", "login.tailscale.com") + "/f/serve?";
}

DashboardRoute tailscale_setup_required_route(std::string_view target, std::string_view original,
                                              const ParsedUrl& url, std::string_view reason,
                                              std::string_view detail) {
    const auto link = find_serve_enable_link(detail);
    DashboardRoute route;
    route.url = std::string(original);
    route.route_mode = "tailscale-setup-required";
    route.status = std::string(reason);
    route.remote_target = "127.0.0.1:" + route_port_text(url);
    route.extra = link.empty() ? std::string() : "tailscale_enable_url=" + link;
    route.proof = join_route_lines({fmt::format("ssh_target={}", target), "mode=tailscale setup required", "sudo=false",
                              "password_used=false", fmt::format("original_url={}", original),
                              "remote_target=" + route.remote_target, route.extra, trimmed_detail(detail)});
    return route;
}

DashboardRoute tailscale_operator_required_route(std::string_view target, std::string_view original,
                                                 const ParsedUrl& url, std::string_view reason,
                                                 std::string_view detail) {
    DashboardRoute route;
    route.url = std::string(original);
    route.route_mode = "tailscale-operator-required";
    route.status = std::string(reason);
    route.remote_target = "127.0.0.1:" + route_port_text(url);
    route.extra = "tailscale_operator_command=" + std::string(kTailscaleOperatorCommand);
    route.proof = join_route_lines({fmt::format("ssh_target={}", target), "mode=tailscale operator required", "sudo=true",
                              "password_used=false", fmt::format("original_url={}", original),
                              "remote_target=" + route.remote_target, route.extra, trimmed_detail(detail)});
    return route;
}

Result<DashboardRoute> route_dashboard_with_tailscale(std::string_view target, std::string_view original,
                                                      const TailscaleRouteOptions& options) {
    auto parsed = parse_url(original);
    if (!parsed) return fail("Dashboard URL is invalid and cannot be routed with Tailscale: " + parsed.error());
    const auto& url = *parsed;
    const auto port = url_port_or_default(url);
    if (!port) return fail("Dashboard URL must include or imply a port before ORVEL can route it.");

    if (probe_dashboard_url(original, options.probe)) {
        DashboardRoute route;
        route.url = std::string(original);
        route.route_mode = "tailscale";
        route.status = "tailscale reachable";
        route.remote_target = fmt::format("{}:{}", url.host.value_or("tailscale"), *port);
        route.proof = join_route_lines({fmt::format("ssh_target={}", target), "mode=tailscale direct", "sudo=false",
                                  "password_used=false", fmt::format("url={}", original), "result=reachable"});
        return route;
    }

    const auto status = TRY(run_ssh_command_bytes(
        target, "sh -lc 'command -v tailscale >/dev/null 2>&1 && tailscale status --json'"));
    TRY(refuse_ssh_transport_failure(target, status));
    if (!status.success) {
        const auto combined = combined_remote_output(status);
        if (combined.empty() || output_mentions(lowered_ascii_text(combined), "not found"))
            return fail("Remote Tailscale is not installed.");
        return tailscale_setup_required_route(target, original, url, "tailscale unavailable", combined);
    }

    auto document = parse_json_strict(status.standard_output);
    if (!document)
        return tailscale_setup_required_route(target, original, url, "tailscale status unreadable", document.error());
    std::string dns_name;
    if (document->is_object()) {
        const auto self = document->find("Self");
        if (self != document->end() && self->is_object()) {
            const auto name = self->find("DNSName");
            if (name != self->end() && name->is_string()) dns_name = name->get<std::string>();
        }
    }
    while (!dns_name.empty() && dns_name.back() == '.') dns_name.pop_back();
    if (dns_name.empty())
        return tailscale_setup_required_route(target, original, url, "tailscale magicdns required",
                                              "Remote Tailscale is running but no MagicDNS name was reported.");

    const auto serve_target =
        url.scheme == "https" ? fmt::format("https+insecure://localhost:{}", *port) : std::to_string(*port);
    const auto serve = TRY(run_ssh_command_bytes(
        target, "sh -lc " + quote_posix_shell_argument("timeout 15s tailscale serve --bg --yes " + serve_target)));
    TRY(refuse_ssh_transport_failure(target, serve));
    const auto combined = combined_remote_output(serve);
    const auto lowered = lowered_ascii_text(combined);
    if (output_mentions(lowered, "access denied") || output_mentions(lowered, "set --operator"))
        return tailscale_operator_required_route(target, original, url, "tailscale operator required", combined);
    if (!serve.success || output_mentions(lowered, "serve is not enabled"))
        return tailscale_setup_required_route(target, original, url, "tailscale serve disabled", combined);

    const auto serve_url = "https://" + dns_name + url_path_and_query(url);
    if (!probe_dashboard_url(serve_url, options.probe))
        return tailscale_setup_required_route(
            target, original, url, "tailscale serve unreachable",
            fmt::format("Tailscale Serve was configured but {} is not reachable yet.", serve_url));
    DashboardRoute route;
    route.url = serve_url;
    route.route_mode = "tailscale";
    route.status = "tailscale serve active";
    route.remote_target = fmt::format("http://127.0.0.1:{}", *port);
    route.proof = join_route_lines({fmt::format("ssh_target={}", target), "mode=tailscale serve", "sudo=false",
                              "password_used=false", fmt::format("original_url={}", original),
                              "local_url=" + serve_url, "remote_target=" + route.remote_target,
                              "dns_name=" + dns_name});
    return route;
}

Result<DashboardRoute> grant_tailscale_operator(std::string_view target, const MachineRecord& machine,
                                                std::string_view original, const TailscaleRouteOptions& options) {
    auto parsed = parse_url(original);
    if (!parsed) return fail("Dashboard URL is invalid and cannot be routed with Tailscale: " + parsed.error());
    auto password = options.load_sudo_password ? options.load_sudo_password(machine)
                                               : load_machine_sudo_password(machine);
    if (!password)
        return tailscale_operator_required_route(target, original, *parsed, "admin credential unavailable",
                                                 password.error());
    std::string input = std::move(*password);
    input += '\n';
    auto granted = run_ssh_sudo_command(target, "sudo -S -p '' tailscale set --operator=$USER", input);
    // The password's copy is not left in freed memory.
    std::fill(input.begin(), input.end(), '\0');
    if (!granted) return fail(granted.error());
    TRY(refuse_ssh_transport_failure(target, *granted));
    if (!granted->success)
        return tailscale_operator_required_route(target, original, *parsed, "tailscale operator sudo failed",
                                                 combined_remote_output(*granted));
    auto route = TRY(route_dashboard_with_tailscale(target, original, options));
    route.proof = fmt::format(
        "ssh_target={}\nmode=tailscale operator setup\nsudo=true\npassword_used=true\noperator_command={}\n{}",
        target, kTailscaleOperatorCommand, route.proof);
    return route;
}

}  // namespace orvel
