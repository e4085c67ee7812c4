#pragma once
// The head of one HTTP/1.1 request, as the browser shell reads it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel::platform {

struct HttpRequestHead {
    std::string method;
    std::string target;  // as sent
    std::string path;    // target without the query
    std::string query;   // after "?", empty when none
    std::string version; // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

    // The value of the only header of that name; nothing when absent.
    // A header sent twice counts as absent for Host, Origin and Authorization,
    // so that callers refuse it rather than pick one.
    std::optional<std::string> header(std::string_view lower_name) const;
    std::size_t header_count(std::string_view lower_name) const;
    // The value of a query parameter (percent-decoded), or nothing.
    std::optional<std::string> query_parameter(std::string_view name) const;
};

// Parses the text up to and including the blank line that ends the head.
Result<HttpRequestHead> parse_http_request_head(std::string_view text);

// Percent-decoding for query values ("+" stays "+").
std::string percent_decode(std::string_view text);

}  // namespace orvel::platform
