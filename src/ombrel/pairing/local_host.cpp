/*
 * Classifies a host by its text alone, with no name lookup. Both public checks strip brackets and
 * lower the case, then combine text comparisons for names and IPv6 forms with octet tests on the
 * IPv4 address the host carries, if it has one.
 */
#include "ombrel/pairing/local_host.h"

#include <array>
#include <optional>
#include <string>

#include "core/text.h"

namespace orvel {

namespace {

// The comparisons below are against lower-case text, so "[FE80::1]" has to become "fe80::1" first.
std::string bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return lower_ascii(host);
}

// Takes exactly four decimal parts of one to three digits: "10.0.0" fails because no dot follows
// its third part, "1.2.3.4.5" because one follows its fourth.
std::optional<std::array<int, 4>> dotted_ipv4(std::string_view text) {
    std::array<int, 4> octets{};
    std::size_t start = 0;
    for (int index = 0; index < 4; ++index) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        // The length and digit checks above limit this to 999, so std::stoi cannot throw here.
        octets[index] = std::stoi(std::string(part));
        if (octets[index] > 255) return std::nullopt;
        if (index == 3) return dot == std::string_view::npos ? std::optional(octets) : std::nullopt;
        if (dot == std::string_view::npos) return std::nullopt;
        start = dot + 1;
    }
    return std::nullopt;
}

// The IPv4 address an IPv4-mapped IPv6 host carries, in either written form.
std::optional<std::array<int, 4>> mapped_ipv4(const std::string& host) {
    for (std::string_view prefix : {"::ffff:", "0:0:0:0:0:ffff:"}) {
        if (!host.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(host).substr(prefix.size());
        if (auto dotted = dotted_ipv4(rest)) return dotted;
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 4 || rest.size() - colon - 1 > 4 ||
            rest.size() == colon + 1 || rest.find_first_not_of("0123456789abcdef:") != std::string_view::npos)
            return std::nullopt;
        // "::ffff:7f00:1" gives high 0x7f00 and low 0x0001, hence 127.0.0.1.
        const auto high = std::stoul(std::string(rest.substr(0, colon)), nullptr, 16);
        const auto low = std::stoul(std::string(rest.substr(colon + 1)), nullptr, 16);
        return std::array<int, 4>{static_cast<int>(high >> 8), static_cast<int>(high & 0xff),
                                  static_cast<int>(low >> 8), static_cast<int>(low & 0xff)};
    }
    return std::nullopt;
}

std::optional<std::array<int, 4>> ipv4_of(const std::string& host) {
    if (auto dotted = dotted_ipv4(host)) return dotted;
    return mapped_ipv4(host);
}

}  // namespace

bool is_loopback_or_unspecified_host(std::string_view host) {
    const auto bare = bare_host(host);
    if (bare == "localhost" || bare.ends_with(".localhost") || bare == "::" || bare == "::1") return true;
    const auto ipv4 = ipv4_of(bare);
    return ipv4 && ((*ipv4)[0] == 127 || (*ipv4)[0] == 0);
}

bool is_link_local_host(std::string_view host) {
    const auto bare = bare_host(host);
    if (const auto ipv4 = ipv4_of(bare)) return (*ipv4)[0] == 169 && (*ipv4)[1] == 254;
    // A /10 prefix leaves the third hex digit free between 8 and b, so "fe9f::1" matches and
    // "fec0::1" does not. The colon test keeps out names such as "fearless", and the size test
    // keeps bare[2] in range.
    return bare.find(':') != std::string::npos && bare.size() >= 4 && bare.starts_with("fe") &&
           std::string_view("89ab").find(bare[2]) != std::string_view::npos;
}

}  // namespace orvel
