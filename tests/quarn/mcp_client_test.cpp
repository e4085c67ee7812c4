#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "platform/credential_store.h"
#include "quarn/mcp/mcp_call_slots.h"
#include "quarn/mcp/mcp_client.h"
#include "quarn/mcp/mcp_secrets.h"
#include "quarn/mcp_test_support.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"

namespace orvel::quarn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvel::testing::fake_mcp_stdio_server;

std::string repeat_text(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(McpToolParsing, NamesDescriptionsAndSchemas) {
    struct Case {
        const char* what;
        json tool;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"180 three-byte characters", {{"name", repeat_text("€", 180)}}, std::nullopt},
        {"181 characters", {{"name", std::string(181, 'a')}}, "MCP tool name exceeds 180 characters"},
        {"blank name", {{"name", "   "}}, "MCP tool has no name"},
        {"name not text", {{"name", 5}}, "MCP tool has no name"},
        {"array schema",
         {{"name", "t"}, {"inputSchema", {{"type", "array"}}}},
         "MCP tool t has a non-object input schema"},
        {"list of types",
         {{"name", "t"}, {"inputSchema", {{"type", {"object", "null"}}}}},
         "MCP tool t has a non-object input schema"},
        {"null schema", {{"name", "t"}, {"inputSchema", nullptr}}, "MCP tool t has a non-object input schema"},
        {"schema too large",
         {{"name", "t"}, {"inputSchema", {{"type", "object"}, {"description", std::string(65'536, 'd')}}}},
         "MCP tool t schema exceeds 64 KiB"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_mcp_tool_definition(c.tool);
        if (c.error) {
            ASSERT_FALSE(parsed) << c.what;
            EXPECT_EQ(parsed.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(parsed) << c.what << ": " << parsed.error();
        }
    }

    auto plain = parse_mcp_tool_definition({{"name", "  search  "}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name, "search");
    EXPECT_EQ(plain->description, "Tool discovered from the configured MCP server");
    EXPECT_EQ(plain->input_schema, json({{"type", "object"}, {"properties", json::object()}}));

    auto long_description = parse_mcp_tool_definition({{"name", "d"}, {"description", repeat_text("é", 1300)}});
    ASSERT_TRUE(long_description);
    EXPECT_EQ(long_description->description, repeat_text("é", 1200));
}

TEST(McpToolScreening, SecretValuesInToolsNeverPassThrough) {
    std::vector<McpToolDefinition> tools = {
        {"lookup", "uses tok-123456 inside", {{"type", "object"}, {"x-tok-123456", "tok-123456"}}}};
    auto screened = screen_mcp_tool_definitions(tools, {"tok-123456"});
    ASSERT_TRUE(screened);
    EXPECT_EQ((*screened)[0].description, "uses [redacted] inside");
    EXPECT_EQ((*screened)[0].input_schema, json({{"type", "object"}, {"x-[redacted]", "[redacted]"}}));

    tools[0].name = "lookup_tok-123456";
    EXPECT_EQ(screen_mcp_tool_definitions(tools, {"tok-123456"}).error(),
              "MCP server returned a tool name containing protected environment data");
}

TEST(McpSecrets, JsonRedactionKeepsTheLaterOfTwoMembersThatBecomeEqual) {
    // "a-SECRETVALUE" and "a-[redacted]" collide once redacted; the later member wins.
    json value = json::parse(R"({"a-SECRETVALUE": 1, "a-[redacted]": 2, "n": [true, null, 3.5, "SECRETVALUE!"]})");
    EXPECT_EQ(redact_json_secret_values(value, {"SECRETVALUE"}),
              json::parse(R"({"a-[redacted]": 2, "n": [true, null, 3.5, "[redacted]!"]})"));
}

TEST(McpSecrets, DerivedSecretNamesAreStableAndDistinct) {
    auto name = derive_quarn_mcp_env_secret_name("account.7", "github", "TOKEN");
    EXPECT_EQ(name.size(), 74U);
    EXPECT_TRUE(name.starts_with("quarn-mcp-"));
    EXPECT_EQ(name, derive_quarn_mcp_env_secret_name("account.7", "github", "TOKEN"));
    EXPECT_EQ(name, "quarn-mcp-" + sha256_hex(R"({"envKey":"TOKEN","owner":"account.7","serverId":"github"})"));
    EXPECT_NE(name, derive_quarn_mcp_env_secret_name("account.8", "github", "TOKEN"));
    EXPECT_NE(name, derive_quarn_mcp_env_secret_name("account.7", "gitlab", "TOKEN"));
    EXPECT_NE(name, derive_quarn_mcp_env_secret_name("account.7", "github", "TOKEN2"));
    EXPECT_EQ(collect_mcp_secret_values({{"A", ""}, {"B", "b-value"}}), std::vector<std::string>{"b-value"});
}

TEST(McpSecrets, ValuesLiveInTheCredentialStoreUnderDerivedNames) {
    platform::MemoryCredentialStore store;
    ASSERT_TRUE(write_quarn_mcp_env_secret(store, "account.7", "github", "TOKEN", "ghp_value"));
    ASSERT_TRUE(write_quarn_mcp_env_secret(store, "account.7", "github", "OTHER", "other"));
    EXPECT_TRUE(store.contains(kQuarnMcpEnvService, derive_quarn_mcp_env_secret_name("account.7", "github", "TOKEN")));

    auto loaded = load_quarn_mcp_env_secrets(store, "account.7", "github", {"TOKEN", "OTHER"});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, (McpEnvironment{{"TOKEN", "ghp_value"}, {"OTHER", "other"}}));
    EXPECT_EQ(load_quarn_mcp_env_secrets(store, "account.7", "github", {"TOKEN", "MISSING"}).error(),
              "MCP secret MISSING is unavailable in the OS secure store");
    EXPECT_FALSE(load_quarn_mcp_env_secrets(store, "account.8", "github", {"TOKEN"}));

    // Missing entries count as deleted.
    ASSERT_TRUE(delete_quarn_mcp_env_secrets(store, "account.7", "github", {"TOKEN", "NEVER_SAVED", "OTHER"}));
    EXPECT_EQ(store.entry_count(), 0U);

    store.inject_failure(platform::CredentialOperation::store,
                         {platform::CredentialErrorKind::write_failed, "backend says ghp_value"});
    EXPECT_EQ(write_quarn_mcp_env_secret(store, "account.7", "github", "TOKEN", "ghp_value").error(),
              "Unable to store MCP secret TOKEN in the OS secure store");
    store.inject_failure(platform::CredentialOperation::remove,
                         {platform::CredentialErrorKind::delete_failed, "backend failure"});
    EXPECT_EQ(delete_quarn_mcp_env_secrets(store, "account.7", "github", {"A", "B"}).error(),
              "Unable to remove MCP secret A from the OS secure store");
}

TEST(McpSecrets, ASaveReplacingTokenAndDroppingOldTouchesOnlyThoseEntries) {
    platform::MemoryCredentialStore store;
    ASSERT_TRUE(write_quarn_mcp_env_secret(store, "account.7", "github", "TOKEN", "old"));
    ASSERT_TRUE(write_quarn_mcp_env_secret(store, "account.7", "github", "OLD", "gone"));
    // The save: env {TOKEN}, nothing preserved; the definition keeps TOKEN alone.
    const std::vector<std::string> saved = {"TOKEN"};
    ASSERT_TRUE(write_quarn_mcp_env_secret(store, "account.7", "github", "TOKEN", "new"));
    auto stale = stale_quarn_mcp_env_keys({"OLD", "TOKEN", "OLD"}, saved);
    EXPECT_EQ(stale, std::vector<std::string>{"OLD"});
    ASSERT_TRUE(delete_quarn_mcp_env_secrets(store, "account.7", "github", stale));
    EXPECT_EQ(store.entry_count(), 1U);
    EXPECT_EQ(load_quarn_mcp_env_secrets(store, "account.7", "github", saved)->at("TOKEN"), "new");
    // Preserving TOKEN and writing nothing leaves its value untouched.
    EXPECT_TRUE(stale_quarn_mcp_env_keys({"TOKEN"}, {"TOKEN"}).empty());
}

TEST(McpSession, ProtocolVersionAnswers) {
    struct Case {
        const char* mode;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"version-old", std::nullopt},
        {"version-number", "MCP initialize response omitted protocolVersion"},
        {"version-blank", "MCP initialize response returned an empty protocolVersion"},
    };
    for (const auto& c : cases) {
        auto tools = list_mcp_tools(fake_mcp_stdio_server({c.mode}), {});
        if (c.error) {
            ASSERT_FALSE(tools) << c.mode;
            EXPECT_EQ(tools.error(), *c.error) << c.mode;
        } else {
            EXPECT_TRUE(tools) << c.mode << ": " << tools.error();
        }
    }
}

TEST(McpSession, ToolListLimits) {
    auto five_hundred = list_mcp_tools(fake_mcp_stdio_server({"tools", "500"}), {});
    ASSERT_TRUE(five_hundred) << five_hundred.error();
    EXPECT_EQ(five_hundred->size(), 500U);
    EXPECT_EQ(list_mcp_tools(fake_mcp_stdio_server({"tools", "501"}), {}).error(),
              "MCP server advertised more than 500 tools");
    EXPECT_EQ(list_mcp_tools(fake_mcp_stdio_server({"array-schema"}), {}).error(),
              "MCP tool bad has a non-object input schema");
}

TEST(McpSession, EnvironmentValuesNeverSurface) {
    const McpEnvironment environment = {{"API_TOKEN", "zq-9f8e7d6c5b"}};
    auto tools = list_mcp_tools(fake_mcp_stdio_server({"ok"}), environment);
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(tools->size(), 1U);
    EXPECT_EQ((*tools)[0].description, "Echoes its input (token [redacted])");
    EXPECT_EQ((*tools)[0].input_schema["properties"]["message"]["description"], "not [redacted]");

    EXPECT_EQ(list_mcp_tools(fake_mcp_stdio_server({"secret-tool-name"}), environment).error(),
              "MCP server returned a tool name containing protected environment data");

    auto called = call_mcp_tool(fake_mcp_stdio_server({"ok"}), environment, "echo", {{"message", "zq-9f8e7d6c5b"}});
    ASSERT_TRUE(called) << called.error();
    std::string content = called->content.dump();
    EXPECT_EQ(content.find("zq-9f8e7d6c5b"), std::string::npos);
    EXPECT_NE(content.find("API_TOKEN=[redacted]"), std::string::npos);
    EXPECT_NE(content.find("echo: [redacted]"), std::string::npos);

    // Standard error and JSON-RPC error messages carry the value too.
    auto crashed = call_mcp_tool(fake_mcp_stdio_server({"crash-mid-call"}), environment, "echo", json::object());
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error(), "MCP server closed its output unexpectedly: fatal: cannot use [redacted]");
    auto refused = call_mcp_tool(fake_mcp_stdio_server({"error-secret"}), environment, "echo", json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "MCP server error -32000: bad token [redacted]");
}

TEST(McpSession, CallResults) {
    auto no_content = call_mcp_tool(fake_mcp_stdio_server({"no-content"}), {}, "echo", json::object());
    ASSERT_TRUE(no_content) << no_content.error();
    EXPECT_TRUE(no_content->content.is_null());
    EXPECT_FALSE(no_content->is_error);  // "true" as text is not true

    auto tool_error = call_mcp_tool(fake_mcp_stdio_server({"tool-error"}), {}, "echo", json::object());
    ASSERT_TRUE(tool_error) << tool_error.error();
    EXPECT_TRUE(tool_error->is_error);
    EXPECT_EQ(tool_error->content, json::parse(R"([{"type":"text","text":"failed"}])"));

    // Built-in patterns apply even with no environment.
    auto echoed = call_mcp_tool(fake_mcp_stdio_server({"ok"}), {}, "echo", {{"message", "Bearer abcdef123456"}});
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->content[0]["text"], "echo: Bearer [redacted]");
}

TEST(McpCallSlots, AFifthConcurrentOperationIsRefusedAtOnce) {
    // Four calls whose servers hold them until the test lets them answer.
    orvel::testing::TempFolder folder;
    std::vector<std::future<Result<McpToolCallResult>>> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(std::async(std::launch::async, [&folder] {
            return call_mcp_tool(fake_mcp_stdio_server({"held", folder.path().string()}), {}, "echo", json::object());
        }));
    auto held_calls = [&] {
        std::ifstream called(folder.path() / "called");
        int count = 0;
        for (std::string line; std::getline(called, line);) ++count;
        return count;
    };
    ASSERT_TRUE(orvel::testing::wait_until([&] { return held_calls() == 4; }));
    auto started = std::chrono::steady_clock::now();
    auto fifth = call_mcp_tool(fake_mcp_stdio_server({"ok"}), {}, "echo", json::object());
    // Had it waited for a slot, it would have waited for the four calls' 10 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    std::ofstream(folder.path() / "go") << "go\n";
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), "MCP concurrency limit reached; try again after another call finishes");
    for (auto& call : running) {
        auto result = call.get();
        EXPECT_TRUE(result) << result.error();
    }
    auto after = call_mcp_tool(fake_mcp_stdio_server({"ok"}), {}, "echo", json::object());
    EXPECT_TRUE(after) << after.error();
}

TEST(McpCallSlots, SlotsAreReleasedOnEveryPath) {
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(call_mcp_tool(fake_mcp_stdio_server({"silent-crash"}), {}, "echo", json::object()));
        QuarnMcpServerConfig disabled = fake_mcp_stdio_server({"ok"});
        disabled.enabled = false;
        EXPECT_EQ(list_mcp_tools(disabled, {}).error(), "MCP server is disabled");
    }
    std::vector<McpCallSlot> held;
    for (std::size_t i = 0; i < kMcpCallSlotCount; ++i) {
        auto slot = McpCallSlot::acquire();
        ASSERT_TRUE(slot) << slot.error();
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(McpCallSlot::acquire());
    held.pop_back();
    EXPECT_TRUE(McpCallSlot::acquire());
}

}  // namespace
}  // namespace orvel::quarn
