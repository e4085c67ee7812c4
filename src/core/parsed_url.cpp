#include "core/parsed_url.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "core/form_urlencoded.h"
#include "core/hex.h"
#include "core/text.h"

namespace orvel {

namespace url_rules {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) { return url_scheme_default_port(scheme); }

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}';
    case EncodeSet::userinfo:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
               c == ']' || c == '^' || c == '|';
    }
    return true;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    for (unsigned char c : text) {
        if (in_set(c, set))
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// One IPv4 part: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (radix == 16 && is_hex(c))
            digit = hex_digit_value(c);
        else if (radix != 16 && is_digit(c) && (c - '0') < radix)
            digit = c - '0';
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: already out of range
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_digit(c);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

Result<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail("invalid IPv6 address");
        p += 2;
        compress = ++piece;
    }
    while (p < input.size()) {
        if (piece == 8) return fail("invalid IPv6 address");
        if (at(p) == ':') {
            if (compress) return fail("invalid IPv6 address");
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < input.size() && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail("invalid IPv6 address");
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return fail("invalid IPv6 address");
            int numbers_seen = 0;
            while (p < input.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail("invalid IPv6 address");
                }
                if (!is_digit(at(p))) return fail("invalid IPv6 address");
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return fail("invalid IPv6 address");
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return fail("invalid IPv6 address");
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail("invalid IPv6 address");
            break;
        } else if (at(p) == ':') {
            ++p;
            if (p >= input.size()) return fail("invalid IPv6 address");
        } else if (p < input.size()) {
            return fail("invalid IPv6 address");
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail("invalid IPv6 address");
    }
    // Serialise with the first longest run (length > 1) of zero pieces compressed.
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

bool is_forbidden_host_code_point(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
           c == '|';
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (unsigned char c : input)
            if (is_forbidden_host_code_point(c)) return fail("invalid host");
        return percent_encode(input, EncodeSet::c0_control);
    }
    auto domain = percent_decode(input);
    std::string ascii;
    for (unsigned char c : domain) {
        if (c >= 0x80) return fail("international host names are not supported");
        ascii += lower(static_cast<char>(c));
    }
    if (ascii.empty()) return fail("empty host");
    for (unsigned char c : ascii)
        if (is_forbidden_domain_code_point(c)) return fail("invalid host");
    if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
    std::string lowered;
    for (char c : segment) lowered += lower(c);
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The path text after the host: segments split at "/" (and "\" for special
// schemes), dot segments resolved, each segment percent-encoded.
std::string parse_path(std::string_view text, bool special) {
    std::vector<std::string> segments;
    auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::size_t start = 0;
    if (!text.empty() && is_separator(text[0])) start = 1;
    else if (!special && text.empty()) return "";
    while (true) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end])) ++end;
        const auto segment = text.substr(start, end - start);
        const bool last = end >= text.size();
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percent_encode(segment, EncodeSet::path));
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& segment : segments) out += "/" + segment;
    return out;
}

}  // namespace url_rules

std::string ParsedUrl::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<ParsedUrl> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, then every tab and newline.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    ParsedUrl url;
    std::size_t p = 0;
    if (input.empty() || !url_rules::is_alpha(input[0])) return fail("missing scheme");
    while (p < input.size() && (url_rules::is_alpha(input[p]) || url_rules::is_digit(input[p]) || input[p] == '+' || input[p] == '-' ||
                                input[p] == '.'))
        url.scheme += url_rules::lower(input[p++]);
    if (p >= input.size() || input[p] != ':') return fail("missing scheme");
    ++p;
    if (url.scheme == "file") return fail("file URLs are not supported");
    const bool special = url_rules::is_special(url.scheme);

    std::string_view rest(input);
    rest.remove_prefix(p);
    // Fragment and query split off first; they never end a path or host early otherwise.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = url_rules::percent_encode(rest.substr(hash + 1), url_rules::EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    auto query_at = rest.find('?');
    std::string_view query_text;
    bool has_query = false;
    if (query_at != std::string_view::npos) {
        query_text = rest.substr(query_at + 1);
        has_query = true;
        rest = rest.substr(0, query_at);
    }

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special) {
        // Any number of slashes (or backslashes) after a special scheme.
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        auto authority = rest.substr(0, end);
        rest.remove_prefix(end);
        std::string_view hostport = authority;
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            hostport = authority.substr(at + 1);
            auto colon = userinfo.find(':');
            url.username = url_rules::percent_encode(userinfo.substr(0, colon), url_rules::EncodeSet::userinfo);
            if (colon != std::string_view::npos)
                url.password = url_rules::percent_encode(userinfo.substr(colon + 1), url_rules::EncodeSet::userinfo);
            if (hostport.empty()) return fail("missing host");
        }
        // The port starts at the first ":" outside brackets.
        std::size_t colon = std::string_view::npos;
        bool inside_brackets = false;
        for (std::size_t i = 0; i < hostport.size(); ++i) {
            if (hostport[i] == '[') inside_brackets = true;
            if (hostport[i] == ']') inside_brackets = false;
            if (hostport[i] == ':' && !inside_brackets) {
                colon = i;
                break;
            }
        }
        auto host_text = hostport.substr(0, colon);
        if (host_text.empty()) {
            if (special) return fail("missing host");
            if (colon != std::string_view::npos || !url.username.empty() || !url.password.empty())
                return fail("missing host");
            url.host = std::string();
        } else {
            url.host = TRY(url_rules::parse_host(host_text, special));
        }
        if (colon != std::string_view::npos) {
            auto port_text = hostport.substr(colon + 1);
            if (!port_text.empty()) {
                std::uint32_t port = 0;
                for (char c : port_text) {
                    if (!url_rules::is_digit(c)) return fail("invalid port");
                    port = port * 10 + static_cast<std::uint32_t>(c - '0');
                    if (port > 65535) return fail("invalid port");
                }
                if (url_rules::default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
            }
        }
        url.path = url_rules::parse_path(rest, special);
        if (special && url.path.empty()) url.path = "/";
    } else if (!rest.empty() && rest.front() == '/') {
        url.path = url_rules::parse_path(rest, special);
    } else {
        url.path = url_rules::percent_encode(rest, url_rules::EncodeSet::c0_control);
    }

    if (has_query)
        url.query = url_rules::percent_encode(query_text, special ? url_rules::EncodeSet::special_query : url_rules::EncodeSet::query);
    return url;
}

std::optional<std::uint16_t> url_scheme_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

}  // namespace orvel
