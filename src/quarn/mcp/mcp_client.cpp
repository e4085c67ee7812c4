/*
 * Lists the tools of an MCP server or calls one of them, over a transport opened for that single
 * operation. Both paths take a call slot, collect the secret values of the environment, connect,
 * shake hands and then send their request. Errors and server content pass through redaction with
 * those values before they reach the caller. A listing is also parsed tool by tool and screened,
 * and one bad tool fails the whole listing.
 */
#include "quarn/mcp/mcp_client.h"

#include "core/json.h"
#include "core/text.h"
#include "quarn/mcp/mcp_call_slots.h"
#include "quarn/mcp/mcp_secrets.h"
#include "quarn/mcp/mcp_transport.h"

namespace orvel::quarn {

namespace {

// The application's release, announced to servers in the handshake.
constexpr std::string_view kMcpClientName = "ORVEL OS Quarn";
constexpr std::string_view kMcpClientVersion = "0.2.7";
// A longer name or schema is refused, while a longer description is only cut.
constexpr std::size_t kMcpToolNameMaxScalars = 180;
constexpr std::size_t kMcpToolDescriptionMaxScalars = 1200;
constexpr std::size_t kMcpToolSchemaMaxBytes = 65'536;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one. The count is right only for well-formed UTF-8.
std::size_t mcp_tool_name_scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

Result<std::vector<McpToolDefinition>> list_tools_on_transport(McpTransport& transport) {
    TRY(initialize_mcp_session(transport));
    auto result = TRY(send_mcp_request(transport, "tools/list", nlohmann::json::object()));
    // find is called only on an object; for other values end() is a placeholder, and the is_object
    // test that comes first below keeps it from being dereferenced.
    auto tools = result.is_object() ? result.find("tools") : result.end();
    if (!result.is_object() || tools == result.end() || !tools->is_array())
        return fail("MCP tools/list response omitted tools");
    // Checked before memory is reserved or a tool is parsed, so an oversized list costs no further
    // work.
    if (tools->size() > kMcpToolListLimit) return fail("MCP server advertised more than 500 tools");
    std::vector<McpToolDefinition> definitions;
    definitions.reserve(tools->size());
    for (const auto& tool : *tools) definitions.push_back(TRY(parse_mcp_tool_definition(tool)));
    return definitions;
}

}  // namespace

// Must run once on a fresh transport before any other request. The initialized notification goes
// out only after the reply has passed its checks. Any non-blank version string is accepted, even
// one that differs from the version sent.
Status initialize_mcp_session(McpTransport& transport) {
    nlohmann::json params = {
        {"protocolVersion", std::string(kMcpProtocolVersion)},
        {"capabilities", nlohmann::json::object()},
        {"clientInfo", {{"name", std::string(kMcpClientName)}, {"version", std::string(kMcpClientVersion)}}},
    };
    auto result = TRY(send_mcp_request(transport, "initialize", params));
    auto version = result.is_object() ? result.find("protocolVersion") : result.end();
    if (!result.is_object() || version == result.end() || !version->is_string())
        return fail("MCP initialize response omitted protocolVersion");
    if (trim_unicode_whitespace(version->get_ref<const std::string&>()).empty())
        return fail("MCP initialize response returned an empty protocolVersion");
    return transport.send_notification("notifications/initialized", nlohmann::json::object());
}

Result<McpToolDefinition> parse_mcp_tool_definition(const nlohmann::json& tool) {
    // Returns a pointer into the tool, or nullptr if the member is absent or the tool is not an
    // object. A tool that is a bare number therefore ends as "MCP tool has no name".
    auto member = [&](const char* name) -> const nlohmann::json* {
        if (!tool.is_object()) return nullptr;
        auto found = tool.find(name);
        return found == tool.end() ? nullptr : &*found;
    };
    McpToolDefinition definition;
    const auto* name = member("name");
    if (!name || !name->is_string() || trim_unicode_whitespace(name->get_ref<const std::string&>()).empty())
        return fail("MCP tool has no name");
    // Stored trimmed, so surrounding spaces do not count towards the length limit.
    definition.name = std::string(trim_unicode_whitespace(name->get_ref<const std::string&>()));
    if (mcp_tool_name_scalar_count(definition.name) > kMcpToolNameMaxScalars)
        return fail("MCP tool name exceeds 180 characters");

    // The fallback text covers a missing or non-string description; a blank string is kept and
    // becomes empty once trimmed. The cut falls between scalars, so 1300 of them become the first
    // 1200 and no character is split.
    const auto* description = member("description");
    std::string text = description && description->is_string() ? description->get<std::string>()
                                                               : "Tool discovered from the configured MCP server";
    definition.description =
        std::string(utf8_prefix_scalars(trim_unicode_whitespace(text), kMcpToolDescriptionMaxScalars));

    // Only an absent schema gets the empty object schema. An explicit null counts as present and
    // is refused below, as is a type given as an array such as ["object", "null"].
    const auto* schema = member("inputSchema");
    definition.input_schema =
        schema ? *schema : nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
    const auto& input_schema = definition.input_schema;
    auto type = input_schema.is_object() ? input_schema.find("type") : input_schema.end();
    if (!input_schema.is_object() || type == input_schema.end() || !type->is_string() || *type != "object")
        return fail("MCP tool " + definition.name + " has a non-object input schema");
    // Measured on the compact form, so the server's own spacing does not count; exactly 65536
    // bytes still passes.
    if (to_compact_json(input_schema).size() > kMcpToolSchemaMaxBytes)
        return fail("MCP tool " + definition.name + " schema exceeds 64 KiB");
    return definition;
}

Result<std::vector<McpToolDefinition>> screen_mcp_tool_definitions(std::vector<McpToolDefinition> tools,
                                                                   const std::vector<std::string>& secret_values) {
    // A name is refused rather than redacted, because tools/call must send it back and the server
    // would not know an altered one. Empty secrets are skipped, since find("") matches every name.
    for (const auto& tool : tools)
        for (const auto& secret : secret_values)
            if (!secret.empty() && tool.name.find(secret) != std::string::npos)
                return fail("MCP server returned a tool name containing protected environment data");
    for (auto& tool : tools) {
        tool.description = redact_text_secret_values(tool.description, secret_values);
        tool.input_schema = redact_json_secret_values(tool.input_schema, secret_values);
    }
    return tools;
}

Result<std::vector<McpToolDefinition>> list_mcp_tools(const QuarnMcpServerConfig& config,
                                                      const McpEnvironment& environment,
                                                      const McpTransportLimits& limits) {
    // Declared before the transport exists, so the slot is held until the transport has closed,
    // and a refused caller never connects.
    auto slot = TRY(McpCallSlot::acquire());
    const auto secrets = collect_mcp_secret_values(environment);
    // The lambda catches what each inner TRY returns, so connection, handshake and parse errors
    // all meet the redaction below instead of leaving the function raw.
    auto listed = [&]() -> Result<std::vector<McpToolDefinition>> {
        auto transport = TRY(connect_mcp_server(config, environment, limits));
        return list_tools_on_transport(*transport);  // the transport closes when this returns
    }();
    if (!listed) return fail(redact_text_secret_values(listed.error(), secrets));
    return screen_mcp_tool_definitions(std::move(*listed), secrets);
}

Result<McpToolCallResult> call_mcp_tool(const QuarnMcpServerConfig& config, const McpEnvironment& environment,
                                        const std::string& tool_name, const nlohmann::json& arguments,
                                        const McpTransportLimits& limits) {
    auto slot = TRY(McpCallSlot::acquire());
    const auto secrets = collect_mcp_secret_values(environment);
    auto answered = [&]() -> Result<nlohmann::json> {
        auto transport = TRY(connect_mcp_server(config, environment, limits));
        TRY(initialize_mcp_session(*transport));
        return send_mcp_request(*transport, "tools/call", {{"name", tool_name}, {"arguments", arguments}});
    }();
    // Only a failed exchange becomes an error here. A tool that reports its own failure with
    // isError true still yields a successful Result, with is_error set.
    if (!answered) return fail(redact_text_secret_values(answered.error(), secrets));
    McpToolCallResult result;
    // A missing member, a non-boolean isError or a non-object answer leaves the matching defaults
    // of McpToolCallResult in place.
    if (answered->is_object()) {
        if (auto flag = answered->find("isError"); flag != answered->end() && flag->is_boolean())
            result.is_error = flag->get<bool>();
        if (auto content = answered->find("content"); content != answered->end()) result.content = *content;
    }
    result.content = redact_json_secret_values(result.content, secrets);
    return result;
}

}  // namespace orvel::quarn
