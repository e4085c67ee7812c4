/*
 * Runs the tailscale program and interprets the text it prints; the interpreting functions take
 * only that text and start no process. Status output gives the node's name, its addresses and
 * whether it is running. Serve output is then compared with a node name and the listener's port,
 * narrowing from the site to its root handler to the proxy target. Output that cannot be read is
 * an error, while a readable configuration of another shape is a conflict.
 */
#include "ombrel/device_server/tailscale_cli.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/json.h"
#include "core/text.h"
#include "ombrel/device_server/advertised_addresses.h"
#include "core/parsed_url.h"
#include "platform/process.h"

namespace orvel {

namespace tailscale_cli {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view without_trailing(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

bool is_loopback_host(std::string_view host) {
    if (equals_ignoring_ascii_case(host, "localhost")) return true;
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    // An IPv6 host is recognised only in brackets, as URLs write it, and only the address ::1
    // matches.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        in6_addr v6{};
        return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

}  // namespace tailscale_cli

Result<TailscaleCommandResult> run_tailscale_command(const std::vector<std::string>& arguments,
                                                     const TailscaleCommandOptions& options) {
    platform::ProcessSpec spec;
    spec.argv.push_back("tailscale");
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    spec.timeout = options.deadline;
    spec.kill_grace = std::chrono::milliseconds(100);
    auto ran = TRY(platform::run_process(spec));
    // Tested before a result is filled in, so a child killed at the deadline is not passed on as
    // an ordinary non-zero exit.
    if (ran.timed_out) return fail("Tailscale command exceeded its bounded deadline");
    TailscaleCommandResult result;
    // A child ended by a signal has no exit status of its own; it did not succeed.
    result.exit_code = ran.exit_code.value_or(ran.term_signal ? 128 + *ran.term_signal : -1);
    result.standard_output = std::move(ran.standard_output);
    result.standard_error = std::move(ran.standard_error);
    return result;
}

Result<TailscaleStatus> parse_tailscale_status(std::string_view output) {
    const auto parsed = parse_json_strict(output);
    if (!parsed) return fail("tailscale_status_unreadable: Tailscale returned invalid status JSON");
    const auto& value = *parsed;
    TailscaleStatus status;
    // Valid JSON that is not an object is no error: it gives the default status, not running and
    // without name or addresses.
    if (!value.is_object()) return status;
    if (const auto state = value.find("BackendState"); state != value.end() && state->is_string())
        status.running = tailscale_cli::equals_ignoring_ascii_case(state->get_ref<const std::string&>(), "running");
    const auto self = value.find("Self");
    // Without a "Self" object the running flag read above is still returned.
    if (self == value.end() || !self->is_object()) return status;
    if (const auto name = self->find("DNSName"); name != self->end() && name->is_string()) {
        // The view points into the parsed document, which outlives it; get_ref avoids a temporary
        // copy that would leave it dangling. "desk.example." becomes "desk.example", and a name
        // made only of dots stays unset.
        const auto trimmed = tailscale_cli::without_trailing(name->get_ref<const std::string&>(), '.');
        if (!trimmed.empty()) status.dns_name = std::string(trimmed);
    }
    const auto ips = self->find("TailscaleIPs");
    status.ips = collect_json_array_strings(ips == self->end() ? nullptr : &*ips);
    return status;
}

Result<TailscaleServeState> classify_tailscale_serve_status(std::string_view output, std::string_view dns_name,
                                                            std::uint16_t listener_port) {
    using tailscale_cli::equals_ignoring_ascii_case;
    if (!is_valid_utf8(output)) return fail("tailscale_serve_status_unreadable: status output was not UTF-8");
    const auto text = trim_unicode_whitespace(output);
    // This phrase is plain text, not JSON, so it must be recognised before the parser would refuse
    // it.
    if (equals_ignoring_ascii_case(text, "no serve config")) return TailscaleServeState::empty;
    const auto parsed = parse_json_strict(text);
    if (!parsed) return fail("tailscale_serve_status_unreadable: Tailscale returned invalid Serve status JSON");
    const auto& value = *parsed;
    if (!value.is_object()) return fail("tailscale_serve_status_unreadable: Serve status must be a JSON object");
    if (value.empty()) return TailscaleServeState::empty;
    // For "desk.example." the key is "desk.example:443"; a site under another port does not match.
    const auto host_key = std::string(tailscale_cli::without_trailing(dns_name, '.')) + ":443";
    const auto web = value.find("Web");
    // Only a wholly empty object counts as empty. One that has members but no usable "Web" holds
    // some other configuration and is a conflict.
    if (web == value.end() || !web->is_object() || web->empty()) return TailscaleServeState::conflict;
    // Members come in ascending key order; the first that matches is the node's.
    const nlohmann::json* site = nullptr;
    for (const auto& [key, member] : web->items())
        if (equals_ignoring_ascii_case(key, host_key)) {
            site = &member;
            break;
        }
    if (!site || !site->is_object()) return TailscaleServeState::conflict;
    const auto handlers = site->find("Handlers");
    if (handlers == site->end() || !handlers->is_object()) return TailscaleServeState::conflict;
    const auto root = handlers->find("/");
    // The root handler must have "Proxy" as its single member; one with a further setting beside
    // it is a conflict.
    if (root == handlers->end() || !root->is_object() || root->size() != 1) return TailscaleServeState::conflict;
    const auto proxy = root->find("Proxy");
    if (proxy == root->end() || !proxy->is_string()) return TailscaleServeState::conflict;
    return proxy_targets_loopback_listener(proxy->get_ref<const std::string&>(), listener_port)
               ? TailscaleServeState::routes_to_listener
               : TailscaleServeState::conflict;
}

bool proxy_targets_loopback_listener(std::string_view target, std::uint16_t listener_port) {
    using tailscale_cli::equals_ignoring_ascii_case;
    const auto text = tailscale_cli::without_trailing(trim_unicode_whitespace(target), '/');
    const auto port = std::to_string(listener_port);
    // These forms have no scheme, so they are compared as text before URL parsing. With port 8443,
    // "localhost:8443/" matches once its slash is trimmed.
    for (std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"})
        if (equals_ignoring_ascii_case(text, std::string(host) + port)) return true;
    const auto url = parse_url(text);
    if (!url || url->scheme != "http" || !url->host || !url->username.empty() || !url->password.empty()) return false;
    if (url->query || url->fragment || (!url->path.empty() && url->path != "/")) return false;
    if (url->port.value_or(80) != listener_port) return false;
    return tailscale_cli::is_loopback_host(*url->host);
}

}  // namespace orvel
