#pragma once
// http.fetch: one bounded GET or POST to an explicit http(s) URL the user
// consented to. No redirects, no credentials, and no destination on this
// machine or a private network, checked on the address actually connected.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

struct sockaddr;

namespace orvel {

struct HttpFetchRequest {
    std::string url;  // normalised serialised form: what is sent and shown
    std::string host;
    std::string method;  // "GET" or "POST"
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    std::chrono::milliseconds timeout{8000};  // 100 to 15000
    std::uint64_t max_bytes = 131072;         // 1 to 524288
};

// Shared by the executor and the consent preview, so both agree on every default.
Result<HttpFetchRequest> parse_http_fetch_request(const nlohmann::json& arguments);

// A line break, or "authorization" / "cookie" in any letter case.
bool is_unsafe_http_content_type(std::string_view text);

// Whether a destination address may be reached: public unicast only.
bool is_public_network_address(const sockaddr* address);

// Tests talk to servers on 127.0.0.1; this lets loopback (and only loopback) through.
void allow_loopback_http_fetch_for_tests(bool allowed);

}  // namespace orvel
