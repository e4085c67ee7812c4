/*
 * Carries MCP messages over HTTP, one blocking POST per message. connect only checks the URL; the
 * first network traffic is the first post_message, which send_request and send_notification both
 * go through. An answer passes the status and size checks, then parse_mcp_http_body finds its
 * JSON, and send_request checks the id before unwrapping the result. The session id a server hands
 * out is shared state: an answer may replace it, later POSTs echo it, and the destructor uses it
 * to end the session.
 */
#include "quarn/mcp/mcp_http_session.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "core/parsed_url.h"

namespace orvel::quarn {

namespace {

constexpr std::string_view kMcpSessionHeader = "Mcp-Session-Id";
// Ending the server's session is a courtesy; it must not hold up the operation.
constexpr std::chrono::milliseconds kMcpSessionEndTimeout{2'000};

// The id is sent back as a header value, so only tab and printable ASCII pass; a CR or LF would
// break the request's headers. An empty value passes too.
bool is_usable_mcp_session_id(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

Result<nlohmann::json> parse_mcp_http_body(std::string_view body) {
    if (auto whole = parse_json_strict(body)) return std::move(*whole);
    std::string_view rest = body;
    while (true) {
        auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Each data line is tried on its own and one that is not JSON is passed over: in "event:
        // message", "data: ping", "data: {}" the third line supplies the value.
        if (line.size() >= 5 && line.starts_with("data:")) {
            if (auto value = parse_json_strict(trim_unicode_whitespace(line.substr(5)))) return std::move(*value);
        }
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return fail("HTTP MCP server returned malformed JSON or SSE data");
}

Result<std::unique_ptr<McpHttpSession>> McpHttpSession::connect(const QuarnMcpServerConfig& config,
                                                                const McpTransportLimits& limits) {
    auto text = config.url ? trim_unicode_whitespace(*config.url) : std::string_view();
    if (text.empty()) return fail("HTTP MCP server requires a URL");
    auto parsed = parse_url(text);
    if (!parsed) return fail("HTTP MCP server URL is invalid");
    if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->username.empty() ||
        !parsed->password.empty() || !parsed->host || parsed->host->empty())
        return fail("HTTP MCP URL must be an explicit http(s) URL without embedded credentials");
    std::unique_ptr<McpHttpSession> session(new McpHttpSession());
    session->url_ = parsed->serialize();
    session->limits_ = limits;
    return session;
}

McpHttpSession::~McpHttpSession() {
    if (!session_id_ || session_id_->empty()) return;
    platform::HttpRequest request;
    request.method = "DELETE";
    request.url = url_;
    request.headers.push_back({std::string(kMcpSessionHeader), *session_id_});
    // The shorter bound wins: the default 10 000 ms request time-out gives 2 000 ms here, a 100 ms
    // one gives 100 ms.
    request.total_timeout = std::min(limits_.request_timeout, kMcpSessionEndTimeout);
    request.connect_timeout = request.total_timeout;
    request.max_body_bytes = 4096;
    (void)platform::send(request);
}

Result<nlohmann::json> McpHttpSession::post_message(const nlohmann::json& message) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    if (session_id_) request.headers.push_back({std::string(kMcpSessionHeader), *session_id_});
    request.body = to_compact_json(message);
    request.total_timeout = limits_.request_timeout;
    request.connect_timeout = limits_.request_timeout;

    // The body is kept only for a 2xx answer other than 202, and only up to one
    // byte past the cap, so an oversized answer is told apart without reading it all.
    int status = 0;
    bool head_seen = false;
    bool over_cap = false;
    std::string body;
    request.on_head = [&](int code) {
        status = code;
        head_seen = true;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
        if (status < 200 || status > 299 || status == 202) return true;
        // With 524 280 bytes held, a 100-byte chunk adds only 9, reaching 524 289, one over the
        // cap; a body of exactly 524 288 bytes passes.
        body.append(chunk.substr(0, std::min(chunk.size(), kMcpMessageCapBytes + 1 - body.size())));
        if (body.size() > kMcpMessageCapBytes) {
            over_cap = true;
            return false;
        }
        return true;
    };
    auto response = platform::send(request);
    if (!response) {
        // Tested first, because refusing a chunk can itself make the send fail, and the 2xx branch
        // below would then blame the read.
        if (over_cap) return fail("HTTP MCP response exceeds the 512 KiB safety cap");
        if (!head_seen) return fail("HTTP MCP request failed before a response was received");
        if (status >= 200 && status <= 299 && status != 202)
            return fail("Unable to read HTTP MCP response: " + response.error());
        return fail("HTTP MCP server returned status " + std::to_string(status));
    }
    // Stored before the status is judged, so an error answer can also set the id; an unusable one
    // leaves the earlier id in place.
    if (auto id = response->header(kMcpSessionHeader); id && is_usable_mcp_session_id(*id)) session_id_ = *id;
    if (!response->is_success()) return fail("HTTP MCP server returned status " + std::to_string(response->status));
    if (response->status == 202) return nlohmann::json::object();
    if (!is_valid_utf8(body)) return fail("HTTP MCP response is not valid UTF-8");
    return parse_mcp_http_body(body);
}

Result<nlohmann::json> McpHttpSession::send_request(std::string_view method, const nlohmann::json& params) {
    const std::uint64_t id = next_id_++;
    auto value = TRY(post_message(build_mcp_request(id, method, params)));
    // There is no waiting for another answer here: a reply to a different id, or the empty object
    // of a 202, fails the request.
    if (!mcp_message_has_id(value, id)) return fail("HTTP MCP server returned a mismatched JSON-RPC id");
    return read_mcp_response(value);
}

Status McpHttpSession::send_notification(std::string_view method, const nlohmann::json& params) {
    // The value is dropped, but a failing status or an unreadable body still fails the
    // notification.
    TRY(post_message(build_mcp_notification(method, params)));
    return {};
}

}  // namespace orvel::quarn
