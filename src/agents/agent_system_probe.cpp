#include "agents/agent_system_probe.h"

#include <charconv>

#include "agents/active_lan_address.h"
#include "agents/agent_discovery_script.h"
#include "agents/ssh_target.h"
#include "core/base64.h"
#include "core/secret_like_text.h"
#include "core/text.h"
#include "core/time.h"

namespace orvel {

namespace {

constexpr std::string_view kRemoteProofHead = "mode=read-only agentic system discovery\nsudo=false\npassword_used=false\n";
constexpr std::string_view kLocalProofHead =
    "mode=local read-only agentic system discovery\nsudo=false\npassword_used=false\n";

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        const auto start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
        if (at > start) words.push_back(text.substr(start, at - start));
    }
    return words;
}

std::string tabs_as_spaces(std::string text) {
    for (auto& c : text)
        if (c == '\t') c = ' ';
    return text;
}

std::string status_for(const DiscoveryFindings& findings) {
    if (findings.systems.empty() && findings.dashboards.empty()) return "no systems found";
    return std::to_string(findings.systems.size()) + " systems, " + std::to_string(findings.dashboards.size()) +
           " dashboards found";
}

template <typename Number>
std::optional<Number> decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> runtime_of_process(std::string_view name) {
    const auto lower = lower_ascii(name);
    const auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (has("openclaw")) return "OpenClaw";
    if (has("hermes")) return "Hermes";
    if (has("agent-zero") || has("agent_zero") || has("agentzero")) return "Agent Zero";
    if (has("openhands") || has("open-hands")) return "OpenHands";
    if (has("codex")) return "Codex";
    if (has("orvel")) return "ORVEL";
    return std::nullopt;
}

void emit_local_dashboard_line(std::string& lines, std::string_view host, std::string_view mode,
                               std::string_view status, std::string_view runtime, std::string_view name,
                               std::string_view path, const ListenerRecord& listener,
                               std::optional<std::string_view> process_fragment) {
    if (process_fragment && lower_ascii(listener.process).find(*process_fragment) == std::string::npos) return;
    if (!lines.empty()) lines += '\n';
    lines += "dashboard\t" + std::string(runtime) + "\t" + std::string(name) + "\thttp://" + std::string(host) +
             ":" + std::to_string(listener.port) + std::string(path) + "\t" + std::string(mode) + "\t" +
             std::string(status) + "\t" + tabs_as_spaces(listener.evidence);
}

AgentSystemDiscovery discovery_of(const MachineRecord& machine, std::string timestamp) {
    AgentSystemDiscovery discovery;
    discovery.machine_id = machine.id;
    discovery.machine_name = machine.name;
    discovery.timestamp = std::move(timestamp);
    return discovery;
}

Result<AgentSystemDiscovery> remote_probe(const MachineRecord& machine, const std::string& target,
                                          const AgentProbeHooks& hooks, std::string timestamp) {
    const auto output = TRY(run_ssh_command(target, remote_discovery_command(), hooks.limits));
    auto discovery = discovery_of(machine, std::move(timestamp));
    const std::string head = "ssh_target=" + target + "\n" + std::string(kRemoteProofHead);
    if (!output.success) {
        discovery.status = classify_ssh_failure(output.standard_error);
        discovery.proof = head + "result=" + discovery.status + "\nstderr=" + hide_secret_like_lines(output.standard_error);
        return discovery;
    }
    const auto shown = hide_secret_like_lines(output.standard_output);
    auto findings = parse_agent_discovery_output(shown);
    discovery.status = status_for(findings);
    discovery.systems = std::move(findings.systems);
    discovery.dashboards = std::move(findings.dashboards);
    discovery.proof = head + shown;
    return discovery;
}

Result<AgentSystemDiscovery> local_probe(const MachineRecord& machine, const AgentProbeHooks& hooks,
                                         std::string timestamp) {
    const auto output = TRY(run_local_program({"ss", "-ltnpH"}, hooks.limits));
    auto discovery = discovery_of(machine, std::move(timestamp));
    if (!output.success) {
        discovery.status = "local discovery failed";
        discovery.proof = std::string(kLocalProofHead) + "result=local discovery failed\nstderr=" +
                          hide_secret_like_lines(output.standard_error);
        return discovery;
    }
    std::optional<Ipv4Address> address;
    if (hooks.lan_address) {
        address = hooks.lan_address();
    } else if (auto detected = detect_active_lan_address()) {
        address = *detected;
    }
    const std::string host = address ? format_ipv4(*address) : "127.0.0.1";
    const auto listeners = hide_secret_like_lines(listener_lines_from_ss(output.standard_output));
    auto findings = parse_agent_discovery_output(
        hide_secret_like_lines(local_discovery_lines(collect_listener_lines(listeners), host)));
    discovery.status = status_for(findings);
    discovery.systems = std::move(findings.systems);
    discovery.dashboards = std::move(findings.dashboards);
    discovery.proof = std::string(kLocalProofHead) + std::string(trim_unicode_whitespace(listeners));
    return discovery;
}

}  // namespace

std::string remote_discovery_command() {
    return "printf %s " + quote_posix_shell_argument(base64_encode(agent_discovery_script())) + " | base64 -d | sh";
}

std::string hide_secret_like_lines(std::string_view output) {
    std::string shown;
    bool first = true;
    for (auto line : split_on_char(output, '\n')) {
        std::string kept(line);
        if (contains_secret_like_text(line)) {
            kept.clear();
            const auto fields = split_on_char(line, '\t');
            if (fields.size() == 3 && fields[0] == "process") {
                const auto words = words_of(fields[2]);
                const auto program = words.empty() ? std::string_view{} : words.front();
                auto hidden = "process\t" + std::string(fields[1]) + "\t" + std::string(program) + " [arguments hidden]";
                if (!contains_secret_like_text(hidden)) kept = std::move(hidden);
            }
            if (kept.empty()) continue;
        }
        if (!first) shown += '\n';
        shown += kept;
        first = false;
    }
    return shown;
}

std::string listener_lines_from_ss(std::string_view ss_output) {
    std::string lines;
    for (auto line : split_on_char(ss_output, '\n')) {
        const auto words = words_of(line);
        // State, Recv-Q, Send-Q, local address:port, peer address:port, then the owner.
        if (words.size() < 5) continue;
        const auto local = words[3];
        const auto colon = local.rfind(':');
        if (colon == std::string_view::npos) continue;
        std::string address(local.substr(0, colon));
        const auto port = decimal<std::uint16_t>(local.substr(colon + 1));
        if (!port) continue;
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        if (const auto zone = address.find('%'); zone != std::string::npos) address.resize(zone);
        std::string process = "unknown";
        std::uint32_t pid = 0;
        if (words.size() > 5) {
            std::string owner;
            for (std::size_t i = 5; i < words.size(); ++i) owner += (i > 5 ? " " : "") + std::string(words[i]);
            const auto name_at = owner.find("((\"");
            if (name_at != std::string::npos) {
                const auto name_end = owner.find('"', name_at + 3);
                if (name_end != std::string::npos) process = owner.substr(name_at + 3, name_end - name_at - 3);
                const auto pid_at = owner.find("pid=", name_at);
                if (pid_at != std::string::npos) {
                    const auto digits_end = owner.find_first_not_of("0123456789", pid_at + 4);
                    pid = decimal<std::uint32_t>(std::string_view(owner).substr(pid_at + 4, digits_end - pid_at - 4))
                              .value_or(0);
                }
            }
        }
        if (process.empty()) process = "unknown";
        if (!lines.empty()) lines += '\n';
        lines += "listener\t" + tabs_as_spaces(address) + "\t" + std::to_string(*port) + "\t" + std::to_string(pid) +
                 "\t" + tabs_as_spaces(process);
    }
    return lines;
}

std::optional<ListenerRecord> parse_listener_line(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = split_on_char(line, '\t');
    if (fields.size() != 5 || fields[0] != "listener") return std::nullopt;
    const auto port = decimal<std::uint16_t>(fields[2]);
    const auto pid = decimal<std::uint32_t>(fields[3]);
    if (!port || !pid) return std::nullopt;
    ListenerRecord record{.address = std::string(fields[1]),
                          .port = *port,
                          .pid = *pid,
                          .process = std::string(fields[4])};
    record.evidence = "ss address=" + record.address + " port=" + std::to_string(record.port) +
                      " pid=" + std::to_string(record.pid) + " process=" + record.process;
    return record;
}

std::vector<ListenerRecord> collect_listener_lines(std::string_view output) {
    std::vector<ListenerRecord> listeners;
    for (auto line : split_on_char(output, '\n'))
        if (auto record = parse_listener_line(line)) listeners.push_back(std::move(*record));
    return listeners;
}

std::string local_discovery_lines(const std::vector<ListenerRecord>& listeners, std::string_view host) {
    std::string lines;
    for (const auto& listener : listeners) {
        if (const auto runtime = runtime_of_process(listener.process)) {
            if (!lines.empty()) lines += '\n';
            lines += "process\t" + *runtime + "\t" + tabs_as_spaces(listener.evidence);
        }
        const bool loopback =
            listener.address == "127.0.0.1" || listener.address == "::1" || listener.address == "[::1]";
        const std::string_view mode = loopback ? "needs-tunnel" : "direct";
        const std::string_view status = loopback ? "local-only" : "candidate";
        const auto emit = [&](std::string_view runtime, std::string_view name, std::string_view path,
                              std::optional<std::string_view> fragment = std::nullopt) {
            emit_local_dashboard_line(lines, host, mode, status, runtime, name, path, listener, fragment);
        };
        switch (listener.port) {
            case 3000:
            case 3001: emit("OpenHands", "OpenHands", "/", "openhands"); break;
            case 9119: emit("Hermes", "Hermes Config", "/config"); break;
            case 19789:
                emit("OpenClaw", "OpenClaw Gateway", "/");
                emit("OpenClaw", "OpenClaw Ombrel Bridge", "/plugins/ombrel-bridge/health");
                break;
            case 32080: emit("Agent Zero", "Agent Zero", "/"); break;
            default: break;
        }
    }
    return lines;
}

Result<AgentSystemDiscovery> probe_agent_systems(const MachineRecord& machine, const AgentProbeHooks& hooks) {
    auto timestamp = now_rfc3339_utc();
    const auto ssh_host = machine.ssh_host ? trim_unicode_whitespace(*machine.ssh_host) : std::string_view{};
    if (!ssh_host.empty()) {
        const auto target = TRY(validate_ssh_target(ssh_host));
        return remote_probe(machine, target, hooks, std::move(timestamp));
    }
    if (lower_ascii(machine.status) == "local" || lower_ascii(machine.os).find("windows") != std::string::npos)
        return local_probe(machine, hooks, std::move(timestamp));
    auto discovery = discovery_of(machine, std::move(timestamp));
    discovery.status = "needs host";
    discovery.proof =
        "mode=agentic system discovery\nsudo=false\npassword_used=false\nresult=needs host\nreason=No SSH target "
        "configured. ORVEL did not scan for agentic systems.";
    return discovery;
}

}  // namespace orvel
