#pragma once
// Absolute URLs parsed by the WHATWG URL rules (sign-in callbacks, dashboards):
// scheme and domain hosts lower-cased, IPv4 forms rewritten to dotted decimal,
// a port equal to the scheme's default dropped, dot segments resolved, and
// query and fragment kept apart from "absent" when written empty ("?" or "#").
// Hosts outside ASCII are refused rather than mapped (no loopback host has one).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/form_urlencoded.h"
#include "core/result.h"

namespace orvel {

struct ParsedUrl {
    std::string scheme;  // lower-case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: domain, dotted IPv4 or "[ipv6]"
    std::optional<std::uint16_t> port;  // absent when not written or the scheme's default
    std::string path;  // serialised, "/a/b" or an opaque path
    std::optional<std::string> query;  // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The URL written out again ("href").
    std::string serialize() const;
};

// The error is the cause alone ("invalid port", "missing scheme", ...).
Result<ParsedUrl> parse_url(std::string_view input);

// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing otherwise.
std::optional<std::uint16_t> url_scheme_default_port(std::string_view scheme);

}  // namespace orvel
