#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "quarn/mcp/mcp_client.h"
#include "fixtures/wait_until.h"
#include "quarn/mcp_test_support.h"

namespace orvel::quarn {
namespace {

using nlohmann::json;
using orvel::testing::reference_mcp_server_installed;

constexpr const char* kReferenceSecret = "ref-secret-4c1f9a77";

bool lists_tool(const std::vector<McpToolDefinition>& tools, std::string_view name) {
    return std::ranges::any_of(tools, [&](const auto& tool) { return tool.name == name; });
}

// The text of every content item of a call, joined.
std::string call_text(const McpToolCallResult& result) {
    std::string text;
    if (result.content.is_array())
        for (const auto& item : result.content)
            if (item.contains("text") && item["text"].is_string()) text += item["text"].get<std::string>() + "\n";
    return text;
}

// Each call starts the server anew and its first request waits for Node to load it,
// which on a loaded machine can take longer than the product's ten seconds: the calls
// here are about what the server answers, so they wait as long as the tests wait.
const McpTransportLimits kPatientLimits{.request_timeout = orvel::testing::kPatience};

void expect_reference_server_works(const QuarnMcpServerConfig& config, bool environment_reaches_server) {
    const McpEnvironment environment = {{"REFERENCE_TOKEN", kReferenceSecret}};
    auto tools = list_mcp_tools(config, environment, kPatientLimits);
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_TRUE(lists_tool(*tools, "echo"));
    EXPECT_TRUE(lists_tool(*tools, "get-env"));

    auto echoed = call_mcp_tool(config, environment, "echo", {{"message", "hello from Quarn"}}, kPatientLimits);
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_FALSE(echoed->is_error);
    EXPECT_NE(call_text(*echoed).find("hello from Quarn"), std::string::npos) << echoed->content.dump();

    auto env = call_mcp_tool(config, environment, "get-env", json::object(), kPatientLimits);
    ASSERT_TRUE(env) << env.error();
    std::string listed = call_text(*env);
    EXPECT_EQ(listed.find(kReferenceSecret), std::string::npos);
    if (environment_reaches_server) {
        // The value reached the server and came back redacted; nothing else of ours went along.
        EXPECT_NE(listed.find("REFERENCE_TOKEN"), std::string::npos) << listed;
        EXPECT_NE(listed.find("[redacted]"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("HOME"), std::string::npos) << listed;
    }

    auto missing = call_mcp_tool(config, environment, "no-such-tool", json::object(), kPatientLimits);
    EXPECT_TRUE(!missing || missing->is_error);
}

TEST(McpReferenceServer, OverStdio) {
    if (!reference_mcp_server_installed()) GTEST_SKIP() << "reference MCP server not installed (scripts/setup)";
    expect_reference_server_works(orvel::testing::reference_mcp_stdio_server(), true);
}

TEST(McpReferenceServer, OverStreamableHttp) {
    if (!reference_mcp_server_installed()) GTEST_SKIP() << "reference MCP server not installed (scripts/setup)";
    orvel::testing::ReferenceMcpHttpServer server;
    ASSERT_TRUE(server.ready());
    QuarnMcpServerConfig config;
    config.server_id = "everything-http";
    config.transport = "http";
    config.url = server.url();
    expect_reference_server_works(config, false);
}

}  // namespace
}  // namespace orvel::quarn
