/*
 * Turns the raw text of a request head into an HttpRequestHead and answers lookups on it.
 * parse_http_request_head() checks the request line first, then reads header fields up to the
 * blank line, and fails on the first malformed part, so a caller gets a whole head or an error.
 * Names are lower-cased as they are stored, which is why the lookups compare exactly and need a
 * lower-case name. The query is stored undecoded; query_parameter() decodes just the value it
 * returns.
 */
#include "platform/shell/http_request_head.h"

#include <algorithm>
#include <cctype>

namespace orvel::platform {
namespace {

std::string_view trim_optional_whitespace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_token_char(char c) {
    // The cast matters: std::isalnum is undefined for a negative value, which a byte above 127 has
    // where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two more characters, so a cut one such as "%4" is copied as it stands,
        // as is one with bad digits; "%2F" gives 2 * 16 + 15 = 47, a slash.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> HttpRequestHead::header(std::string_view lower_name) const {
    std::optional<std::string> found;
    for (const auto& [name, value] : headers) {
        if (name != lower_name) continue;
        if (found) return std::nullopt;
        found = value;
    }
    return found;
}

std::size_t HttpRequestHead::header_count(std::string_view lower_name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; }));
}

// Splits at "&" before decoding, so an encoded "%26" inside a value can't end it. The name is
// compared as sent and the first match wins: "a=1&a=2" gives "1" for a, and a bare "a" gives an
// empty string rather than nothing.
std::optional<std::string> HttpRequestHead::query_parameter(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    }
    return std::nullopt;
}

Result<HttpRequestHead> parse_http_request_head(std::string_view text) {
    HttpRequestHead head;
    auto line_end = text.find("\r\n");
    if (line_end == std::string_view::npos) return fail("request line is incomplete");
    std::string_view line = text.substr(0, line_end);
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    // Two separate spaces are needed. "GET /a HTTP/1.1" has them at 3 and 6, so the target is the
    // 2 characters from 4.
    if (first == std::string_view::npos || first == last) return fail("request line is malformed");
    head.method = std::string(line.substr(0, first));
    head.target = std::string(line.substr(first + 1, last - first - 1));
    head.version = std::string(line.substr(last + 1));
    if (head.method.empty() || !std::all_of(head.method.begin(), head.method.end(), is_token_char))
        return fail("request method is malformed");
    if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") return fail("unsupported HTTP version");
    if (head.target.empty() || head.target.front() != '/') return fail("request target must be a path");
    auto question = head.target.find('?');
    head.path = head.target.substr(0, question);
    if (question != std::string::npos) head.query = head.target.substr(question + 1);

    std::string_view rest = text.substr(line_end + 2);
    while (true) {
        auto end = rest.find("\r\n");
        if (end == std::string_view::npos) return fail("request head is incomplete");
        std::string_view field = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        if (field.empty()) break;
        auto colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("header line is malformed");
        std::string name(field.substr(0, colon));
        // Whitespace is no token character, so a space before the colon and a continuation line
        // that starts with a blank are both refused here.
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return fail("header name is malformed");
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        head.headers.emplace_back(std::move(name), std::string(trim_optional_whitespace(field.substr(colon + 1))));
    }
    return head;
}

}  // namespace orvel::platform
