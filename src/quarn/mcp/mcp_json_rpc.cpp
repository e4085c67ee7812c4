/*
 * Builds and reads the JSON-RPC 2.0 messages that the transports exchange. A transport sends a
 * built request, matches the reply with mcp_message_has_id, and only then hands it to
 * read_mcp_response, which does not look at the id itself.
 */
#include <nlohmann/json.hpp>

#include "quarn/mcp/mcp_transport.h"
#include "quarn/provider/secret_redaction.h"

namespace orvel::quarn {

bool mcp_message_has_id(const nlohmann::json& message, std::uint64_t id) {
    if (!message.is_object()) return false;
    auto found = message.find("id");
    if (found == message.end()) return false;
    // The library also counts unsigned values as integers, so they are taken first. A signed -1 is
    // refused below rather than cast to a huge unsigned id; a text "3" or a 3.0 never matches 3.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
    if (found->is_number_integer()) {
        auto value = found->get<std::int64_t>();
        return value >= 0 && static_cast<std::uint64_t>(value) == id;
    }
    return false;
}

nlohmann::json build_mcp_request(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
    nlohmann::json message = nlohmann::json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = std::string(method);
    message["params"] = params;
    return message;
}

// Without an id the receiver owes no reply, so callers must not wait for one.
nlohmann::json build_mcp_notification(std::string_view method, const nlohmann::json& params) {
    nlohmann::json message = nlohmann::json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    message["params"] = params;
    return message;
}

Result<nlohmann::json> read_mcp_response(const nlohmann::json& message) {
    if (message.is_object()) {
        // The presence of an error member decides, even beside a result. Code and message fall
        // back separately: {"error":{"code":-5}} reads "MCP server error -5: unknown MCP error".
        if (auto error = message.find("error"); error != message.end()) {
            std::int64_t code = -1;
            std::string text = "unknown MCP error";
            if (error->is_object()) {
                if (auto c = error->find("code"); c != error->end()) {
                    if (c->is_number_unsigned()) {
                        auto value = c->get<std::uint64_t>();
                        // A code above INT64_MAX would turn negative in the cast, so -1 stays.
                        if (value <= static_cast<std::uint64_t>(INT64_MAX)) code = static_cast<std::int64_t>(value);
                    } else if (c->is_number_integer()) {
                        code = c->get<std::int64_t>();
                    }
                }
                if (auto m = error->find("message"); m != error->end() && m->is_string())
                    text = redact_secret_values(m->get<std::string>());
            }
            return fail("MCP server error " + std::to_string(code) + ": " + text);
        }
        if (auto result = message.find("result"); result != message.end()) return *result;
    }
    return fail("MCP JSON-RPC response omitted result");
}

Result<nlohmann::json> send_mcp_request(McpTransport& transport, std::string_view method,
                                        const nlohmann::json& params) {
    return transport.send_request(method, params);
}

}  // namespace orvel::quarn
