#include "agents/lan_host_names.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agents/command_runners.h"
#include "core/text.h"

namespace orvel {

namespace {

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
        const auto start = at;
        while (at < text.size() && !(text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
        if (at > start) tokens.push_back(text.substr(start, at - start));
    }
    return tokens;
}

std::string_view strip_chars(std::string_view text, std::string_view chars) {
    while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

// Runs `count` threads over `body`; a thread the system refuses ends the step.
Status run_pool(std::size_t count, const std::function<void()>& body) {
    std::vector<std::thread> threads;
    Status started;
    try {
        for (std::size_t i = 0; i < count; ++i) threads.emplace_back(body);
    } catch (const std::system_error& error) {
        started = fail(std::string("failed to spawn thread: ") + error.what());
    }
    for (auto& thread : threads) thread.join();
    return started;
}

// One getaddrinfo call on a thread of its own, waited for at most `limit`: the
// resolver has no deadline, so a stalled one is left to finish by itself.
std::vector<Ipv4Address> bounded_forward_lookup(const std::string& name, std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
        std::vector<Ipv4Address> addresses;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, name] {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            std::vector<Ipv4Address> addresses;
            if (::getaddrinfo(name.c_str(), "0", &hints, &found) == 0) {
                std::vector<SocketAddress> resolved;
                for (auto* at = found; at; at = at->ai_next)
                    if (auto address = socket_address_from_sockaddr(at->ai_addr, at->ai_addrlen))
                        resolved.push_back(*address);
                ::freeaddrinfo(found);
                addresses = collect_ipv4_addresses(resolved);
            }
            std::lock_guard lock(shared->mutex);
            shared->addresses = std::move(addresses);
            shared->done = true;
            shared->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->done_signal.wait_for(lock, limit, [&] { return shared->done; })) return {};
    return shared->addresses;
}

}  // namespace

std::vector<std::string> ssh_config_host_aliases(std::string_view value) {
    std::vector<std::string> aliases;
    for (const auto token : split_whitespace(value)) {
        const auto alias = strip_chars(token, "\"");
        if (alias.empty() || alias == "=" || alias.find_first_of("*?!") != std::string_view::npos) continue;
        aliases.emplace_back(alias);
    }
    return aliases;
}

std::vector<SshConfigHost> parse_ssh_config_hosts(std::string_view text) {
    std::vector<SshConfigHost> hosts;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode_whitespace(line);
        if (line.empty() || line.starts_with('#')) continue;
        const auto tokens = split_whitespace(line);
        if (tokens.empty()) continue;
        auto keyword = tokens.front();
        while (keyword.ends_with('=')) keyword.remove_suffix(1);
        if (keyword.empty()) continue;
        const auto lowered = lower_ascii(keyword);
        if (lowered == "host") {
            const auto rest = line.substr(tokens.front().size());
            hosts.push_back({ssh_config_host_aliases(rest), std::nullopt});
        } else if (lowered == "hostname" && !hosts.empty() && !hosts.back().host_name && tokens.size() > 1) {
            const auto value = strip_chars(tokens[1], "\"=");
            if (!value.empty()) hosts.back().host_name = std::string(value);
        }
    }
    return hosts;
}

std::vector<std::pair<Ipv4Address, std::string>> collect_ssh_config_ipv4_names(
    const std::vector<SshConfigHost>& hosts) {
    std::vector<std::pair<Ipv4Address, std::string>> named;
    for (const auto& host : hosts)
        if (host.host_name && !host.aliases.empty())
            if (const auto address = parse_ipv4(*host.host_name)) named.emplace_back(*address, host.aliases.front());
    return named;
}

void add_resolvable_host_name(std::vector<std::string>& names, std::string_view text) {
    const auto name = trim_unicode_whitespace(text);
    if (name.empty() || parse_ipv4(name)) return;
    const auto lowered = lower_ascii(name);
    for (const auto& listed : names)
        if (lower_ascii(listed) == lowered) return;
    names.emplace_back(name);
}

std::optional<std::string> host_name_from_getent_output(std::string_view output) {
    const auto line = output.substr(0, output.find('\n'));
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 2) return std::nullopt;
    const std::string name(tokens[1]);
    if (parse_ipv4(name) || name.find(':') != std::string::npos) return std::nullopt;
    return name;
}

LanNameLookups system_lan_name_lookups(std::chrono::milliseconds forward_limit) {
    return {
        .forward = [forward_limit](const std::string& name) { return bounded_forward_lookup(name, forward_limit); },
        .reverse = [](const Ipv4Address& address) -> std::optional<std::string> {
            auto ran = run_local_program({"getent", "hosts", format_ipv4(address)},
                                         {.deadline = std::chrono::milliseconds{200}, .stream_cap = 64 * 1024});
            if (!ran || !ran->success) return std::nullopt;
            return host_name_from_getent_output(ran->standard_output);
        },
    };
}

std::string shorten_host_name(std::string_view name) {
    auto text = trim_unicode_whitespace(name);
    while (text.ends_with('.')) text.remove_suffix(1);
    const auto dot = text.find('.');
    if (dot != std::string_view::npos && dot > 0) return std::string(text.substr(0, dot));
    return std::string(text);
}

Status resolve_lan_host_names(std::vector<LanScanCandidate>& candidates, std::string_view ssh_config_text,
                              const std::vector<std::string>& known_ssh_targets, const LanNameLookups& lookups) {
    if (candidates.empty()) return {};
    const auto config_hosts = parse_ssh_config_hosts(ssh_config_text);
    std::vector<std::string> names;
    for (const auto& host : config_hosts) {
        for (const auto& alias : host.aliases) add_resolvable_host_name(names, alias);
        if (host.host_name) add_resolvable_host_name(names, *host.host_name);
    }
    for (const auto& target : known_ssh_targets) add_resolvable_host_name(names, target);
    if (names.size() > kMaxResolvableHostNames) names.resize(kMaxResolvableHostNames);

    struct Forward {
        std::vector<Ipv4Address> direct;
        std::vector<Ipv4Address> local;
    };
    std::vector<Forward> forward(names.size());
    if (!names.empty()) {
        std::atomic<std::size_t> next{0};
        TRY(run_pool(std::min<std::size_t>(names.size(), 16), [&] {
            for (auto index = next++; index < names.size(); index = next++) {
                forward[index].direct = lookups.forward(names[index]);
                if (names[index].find('.') == std::string::npos)
                    forward[index].local = lookups.forward(names[index] + ".local");
            }
        }));
    }
    std::map<Ipv4Address, std::pair<std::string, std::string>> forward_map;
    for (std::size_t i = 0; i < names.size(); ++i)
        for (const auto& address : forward[i].direct) forward_map.try_emplace(address, names[i], "known host");
    for (std::size_t i = 0; i < names.size(); ++i)
        for (const auto& address : forward[i].local) forward_map[address] = {names[i], "mDNS"};

    std::map<Ipv4Address, std::string> config_map;
    for (auto& [address, name] : collect_ssh_config_ipv4_names(config_hosts)) config_map[address] = std::move(name);

    std::vector<std::optional<Ipv4Address>> addresses;
    for (const auto& candidate : candidates) addresses.push_back(parse_ipv4(candidate.address));
    std::vector<std::optional<std::string>> reverse(candidates.size());
    std::atomic<std::size_t> next{0};
    TRY(run_pool(std::min<std::size_t>(candidates.size(), 16), [&] {
        for (auto index = next++; index < candidates.size(); index = next++)
            if (addresses[index]) reverse[index] = lookups.reverse(*addresses[index]);
    }));

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!addresses[i]) continue;
        const auto& address = *addresses[i];
        std::optional<std::pair<std::string, std::string>> chosen;
        const auto mapped = forward_map.find(address);
        if (mapped != forward_map.end() && mapped->second.second == "mDNS") chosen = mapped->second;
        else if (reverse[i]) chosen = {{*reverse[i], "reverse DNS"}};
        else if (const auto aliased = config_map.find(address); aliased != config_map.end())
            chosen = {{aliased->second, "SSH config"}};
        else if (mapped != forward_map.end()) chosen = mapped->second;
        if (!chosen) continue;
        candidates[i].hostname = shorten_host_name(chosen->first);
        candidates[i].hostname_source = chosen->second;
    }
    return {};
}

}  // namespace orvel
