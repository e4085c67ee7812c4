#pragma once
// The status line and header lines of one HTTP/1.1 response, for both servers.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::platform {

using HttpHeaderLines = std::vector<std::pair<std::string_view, std::string>>;

// "HTTP/1.1 <status> <reason>", one "Name: value" line per field in the given
// order, then the empty line; every line ends in CR LF.
std::string write_http_response_head(int status, std::string_view reason, const HttpHeaderLines& fields);

}  // namespace orvel::platform
