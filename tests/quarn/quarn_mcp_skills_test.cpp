#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "quarn/quarn_store_fixture.h"
#include "quarn/store/quarn_mcp_servers.h"
#include "quarn/store/quarn_skills.h"
#include "quarn/store/quarn_tool_registry.h"

namespace orvel {
namespace {

using nlohmann::json;

QuarnMcpServerInput stdio_mcp_server_input(std::string name) {
    QuarnMcpServerInput input;
    input.name = std::move(name);
    input.transport = "stdio";
    input.command = " node ";
    input.args = {"server.js"};
    return input;
}

QuarnMcpServerInput http_mcp_server_input(std::string url) {
    QuarnMcpServerInput input;
    input.name = "Remote";
    input.transport = "http";
    input.url = std::move(url);
    return input;
}

McpDiscoveredTool discovered_mcp_tool(std::string name, std::string description = "A remote tool") {
    return {std::move(name), std::move(description), json{{"type", "object"}, {"properties", json::object()}}};
}

using QuarnMcpServerTest = testing::QuarnStoreFixture;

TEST_F(QuarnMcpServerTest, SaveValidationInOrder) {
    struct Case {
        std::function<void(QuarnMcpServerInput&)> change;
        std::string error;  // empty: saved
    };
    std::vector<std::string> many(65, "a");
    const Case cases[] = {
        {[](auto& s) { s.name = "  "; }, "MCP server name is required"},
        {[](auto& s) { s.name = std::string(121, 'n'); }, "MCP server name exceeds 120 characters"},
        {[](auto& s) { s.transport = "HTTP"; }, "MCP transport must be stdio or http"},
        {[](auto& s) { s.args = std::vector<std::string>(64, "a"); }, ""},
        {[&](auto& s) { s.args = many; }, "MCP server arguments exceed the 64-item limit"},
        {[](auto& s) { s.args = {std::string(2000, 'a')}; }, ""},
        {[](auto& s) { s.args = {std::string(2001, 'a')}; }, "MCP server argument is too long or contains a null byte"},
        {[](auto& s) { s.args = {std::string("a\0b", 3)}; }, "MCP server argument is too long or contains a null byte"},
        {[](auto& s) {
             s.preserve_env_keys = std::vector<std::string>(40, "KEY");
             for (int i = 0; i < 25; ++i) s.env["V" + std::to_string(i)] = "x";
         },
         "MCP server environment exceeds the 64-entry limit"},
        {[](auto& s) { s.preserve_env_keys = {"BAD-NAME"}; },
         "MCP environment names may use only letters, numbers, and underscores"},
        {[](auto& s) { s.env[std::string(129, 'K')] = "x"; },
         "MCP environment names may use only letters, numbers, and underscores"},
        {[](auto& s) { s.env["TOKEN"] = std::string(16384, 'v'); }, ""},
        {[](auto& s) { s.env["TOKEN"] = std::string(16385, 'v'); }, "MCP environment value for TOKEN exceeds 16 KiB"},
        {[](auto& s) { s.command = " "; }, "stdio MCP servers require a command"},
        {[](auto& s) { s.url = "http://x"; }, "stdio MCP servers cannot also define an HTTP URL"},
        {[](auto& s) { s.server_id = "has space"; }, "MCP server id is invalid"},
        {[](auto& s) { s.server_id = "has.dot"; }, "MCP server id is invalid"},
        {[](auto& s) { s.server_id = std::string(61, 'i'); }, "MCP server id is invalid"},
    };
    int index = 0;
    for (const auto& c : cases) {
        auto input = stdio_mcp_server_input("Server " + std::to_string(index++));
        c.change(input);
        std::vector<std::string> keys = input.preserve_env_keys;
        for (const auto& [key, value] : input.env) keys.push_back(key);
        auto saved = upsert_quarn_mcp_server(store, input, keys);
        if (c.error.empty()) {
            EXPECT_TRUE(saved) << saved.error();
        } else {
            ASSERT_FALSE(saved) << c.error;
            EXPECT_EQ(saved.error(), c.error);
        }
    }
    struct HttpCase {
        std::function<void(QuarnMcpServerInput&)> change;
        std::string error;
    };
    const HttpCase http_cases[] = {
        {[](auto&) {}, ""},
        {[](auto& s) { s.command = "  "; }, ""},
        {[](auto& s) { s.args = {"a"}; }, "HTTP MCP servers use a URL and cannot define command, args, or env"},
        {[](auto& s) { s.url = " "; }, "HTTP MCP servers require a URL"},
        {[](auto& s) { s.url = "not a url"; }, "HTTP MCP server URL is invalid"},
        {[](auto& s) { s.url = "ftp://host/x"; }, "HTTP MCP URL must be http(s) without embedded credentials"},
        {[](auto& s) { s.url = "https://user:pw@host/x"; }, "HTTP MCP URL must be http(s) without embedded credentials"},
        {[](auto& s) { s.url = "https://user@host/x"; }, "HTTP MCP URL must be http(s) without embedded credentials"},
    };
    for (const auto& c : http_cases) {
        auto input = http_mcp_server_input("https://mcp.example.test/rpc");
        input.server_id = "remote";
        c.change(input);
        auto saved = upsert_quarn_mcp_server(store, input, {});
        if (c.error.empty()) {
            EXPECT_TRUE(saved) << saved.error();
        } else {
            ASSERT_FALSE(saved) << c.error;
            EXPECT_EQ(saved.error(), c.error);
        }
    }
}

TEST_F(QuarnMcpServerTest, GeneratedIdsSealedConfigAndJson) {
    auto first = upsert_quarn_mcp_server(store, stdio_mcp_server_input("  My GitHub MCP!  "), {"TOKEN", "A_KEY", "TOKEN"});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->server_id, "my_github_mcp");
    EXPECT_EQ(first->command, "node");
    EXPECT_EQ(first->env_keys, (std::vector<std::string>{"A_KEY", "TOKEN"}));
    EXPECT_EQ(first->status, "configured");
    EXPECT_EQ(upsert_quarn_mcp_server(store, stdio_mcp_server_input("My GitHub MCP!"), {}).error(),
              "An MCP server with this generated id already exists");
    auto again = stdio_mcp_server_input("Renamed");
    again.server_id = "my_github_mcp";
    auto updated = upsert_quarn_mcp_server(store, again, {});
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->name, "Renamed");
    EXPECT_EQ(updated->created_at, first->created_at);
    EXPECT_EQ(generate_quarn_mcp_server_id("!!! \xC3\xA9\xC3\xA9"), "server");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_mcp_servers WHERE config_ciphertext LIKE '%node%'"), 0);

    auto remote = http_mcp_server_input(" https://mcp.example.test/rpc ");
    remote.server_id = "Given-ID";
    auto http = upsert_quarn_mcp_server(store, remote, {});
    ASSERT_TRUE(http) << http.error();
    EXPECT_EQ(http->server_id, "Given-ID");
    const std::string text = to_compact_json(quarn_mcp_server_json(*http));
    EXPECT_EQ(text, R"({"serverId":"Given-ID","name":"Remote","transport":"http","command":null,"args":[],)"
                    R"("envKeys":[],"url":"https://mcp.example.test/rpc","enabled":true,"status":"configured",)"
                    R"("lastError":null,"tools":[],"createdAt":")" +
                        http->created_at + R"(","updatedAt":")" + http->updated_at + R"("})");
    auto listed = list_quarn_mcp_servers(store);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "Remote");
}

TEST_F(QuarnMcpServerTest, StatusIsRedactedAndCut) {
    ASSERT_TRUE(upsert_quarn_mcp_server(store, stdio_mcp_server_input("S"), {}));
    auto status = set_quarn_mcp_server_status(store, "s", "error",
                                              "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789 failed");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->last_error->find("abcdefghijkl"), std::string::npos);
    auto long_error = set_quarn_mcp_server_status(store, "s", "error", std::string(1000, 'e') + " tail");
    ASSERT_TRUE(long_error);
    EXPECT_EQ(*long_error->last_error, std::string(600, 'e'));
    EXPECT_EQ(set_quarn_mcp_server_status(store, "missing", "ready", std::nullopt).error(), "MCP server was not found");
    EXPECT_EQ(set_quarn_mcp_server_status(store, "s", "READY", std::nullopt).error(), "MCP server status is invalid");
    EXPECT_EQ(remove_quarn_mcp_server(store, "missing").error(), "MCP server was not found");
}

TEST_F(QuarnMcpServerTest, BindingReplacesToolsAndCollisionsLeaveNone) {
    ASSERT_TRUE(upsert_quarn_mcp_server(store, stdio_mcp_server_input("Files"), {}));
    auto bound = bind_quarn_mcp_tools(store, "files", {discovered_mcp_tool("Read File.txt"), discovered_mcp_tool("list")});
    ASSERT_TRUE(bound) << bound.error();
    ASSERT_EQ(bound->size(), 2u);
    EXPECT_EQ((*bound)[0].tool_id, "mcp.files.Read_File_txt");
    EXPECT_EQ((*bound)[0].display_name, "Files \xC2\xB7 Read File.txt");
    EXPECT_EQ(read_quarn_tool_permission(store, "mcp.files.list")->approval_mode, "ask");
    auto target = resolve_quarn_mcp_tool(store, "mcp.files.Read_File_txt");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->remote_tool_name, "Read File.txt");
    EXPECT_EQ(resolve_quarn_mcp_tool(store, "memory.read").error(), "Registered MCP tool has no live server binding");

    ASSERT_TRUE(update_quarn_tool_permission(store, {"mcp.files.list", true, "allow"}));
    auto rebound = bind_quarn_mcp_tools(store, "files", {discovered_mcp_tool("list")});
    ASSERT_TRUE(rebound) << rebound.error();
    EXPECT_EQ(read_quarn_tool_permission(store, "mcp.files.list")->approval_mode, "ask");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_registry WHERE source = 'mcp'"), 1);

    auto collided = bind_quarn_mcp_tools(store, "files", {discovered_mcp_tool("a.b"), discovered_mcp_tool("a_b")});
    ASSERT_FALSE(collided);
    EXPECT_EQ(collided.error().rfind("Unable to bind discovered MCP tool: ", 0), 0u);
    EXPECT_EQ(read_quarn_mcp_server(store, "files")->tools.size(), 0u);

    auto partial = bind_quarn_mcp_tools(store, "files", {discovered_mcp_tool("ok"), discovered_mcp_tool("bad", "")});
    EXPECT_EQ(partial.error(), "Quarn tool description is required");
    EXPECT_EQ(read_quarn_mcp_server(store, "files")->tools.size(), 1u);

    auto disabled = stdio_mcp_server_input("Files");
    disabled.server_id = "files";
    disabled.enabled = false;
    auto saved = upsert_quarn_mcp_server(store, disabled, {});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->status, "disabled");
    EXPECT_TRUE(saved->tools.empty());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_registry WHERE source = 'mcp'"), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_permissions WHERE tool_id LIKE 'mcp.%'"), 0);
    EXPECT_EQ(bind_quarn_mcp_tools(store, "files", {discovered_mcp_tool("x")}).error(),
              "Disabled MCP servers cannot register tools");
}

TEST(QuarnMcpScreening, ProtectedValuesAreRefusedInNamesAndRedactedElsewhere) {
    const std::vector<std::string> protected_values = {"", "s3cr3t-value"};
    auto refused = screen_discovered_mcp_tools_for_testing({discovered_mcp_tool("get_s3cr3t-value")}, protected_values);
    EXPECT_EQ(refused.error(), "MCP server returned a tool name containing protected environment data");
    McpDiscoveredTool tool{"fetch", "uses s3cr3t-value inside",
                           json{{"type", "object"}, {"properties", {{"s3cr3t-value", {{"default", "s3cr3t-value"}}}}}}};
    auto screened = screen_discovered_mcp_tools_for_testing({tool}, protected_values);
    ASSERT_TRUE(screened) << screened.error();
    EXPECT_EQ((*screened)[0].description, "uses [redacted] inside");
    EXPECT_EQ(to_compact_json((*screened)[0].input_schema),
              R"({"properties":{"[redacted]":{"default":"[redacted]"}},"type":"object"})");
}

using QuarnSkillTest = testing::QuarnStoreFixture;

QuarnSkillInput quarn_skill_input_named(std::string name) {
    return {std::nullopt, std::move(name), "When notes are needed", "\n# Notes\n\n", {}, true};
}

TEST_F(QuarnSkillTest, SaveRulesAndToolSafeNames) {
    struct Case {
        std::function<void(QuarnSkillInput&)> change;
        std::string error;
    };
    std::vector<std::string> registered(64, "memory.read");
    std::vector<std::string> too_many(65, "memory.read");
    const Case cases[] = {
        {[](auto& s) { s.name = std::string(121, 'n'); }, "Quarn skill name exceeds 120 characters"},
        {[](auto& s) { s.trigger_description = std::string(601, 't'); },
         "Quarn skill trigger description exceeds 600 characters"},
        {[](auto& s) { s.markdown = " \n\t "; }, "Quarn skill markdown is required"},
        {[&](auto& s) { s.tool_allowlist = too_many; }, "Quarn skill tool allowlist exceeds 64 entries"},
        {[](auto& s) { s.tool_allowlist = {"  "}; }, "Quarn skill tool allowlist contains an invalid id"},
        {[](auto& s) { s.tool_allowlist = {std::string(181, 'x')}; },
         "Quarn skill tool allowlist contains an invalid id"},
        {[](auto& s) { s.tool_allowlist = {"no.such.tool"}; }, "Quarn tool is not registered: no.such.tool"},
        {[](auto& s) { s.skill_id = "quarn.skill.missing"; }, "Unable to load Quarn skill: Query returned no rows"},
    };
    for (const auto& c : cases) {
        auto input = quarn_skill_input_named("Rules");
        c.change(input);
        EXPECT_EQ(upsert_quarn_skill(store, input).error(), c.error);
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_skills"), 0);

    auto input = quarn_skill_input_named("My Skill!");
    input.tool_allowlist = {"memory.read", "fs.read", "memory.read"};
    auto saved = upsert_quarn_skill(store, input);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->registry_tool_id, "skill.my_skill");
    EXPECT_EQ(saved->markdown, "\n# Notes\n\n");
    EXPECT_EQ(saved->tool_allowlist, (std::vector<std::string>{"fs.read", "memory.read"}));
    EXPECT_EQ(upsert_quarn_skill(store, quarn_skill_input_named("my skill")).error(),
              "A Quarn skill with the same tool-safe name already exists");
    auto recursive = quarn_skill_input_named("Other");
    recursive.tool_allowlist = {"skill.my_skill"};
    EXPECT_EQ(upsert_quarn_skill(store, recursive).error(), "A skill allowlist cannot recursively include another skill");
    EXPECT_EQ(quarn_skill_registry_tool_id("!!!"), "skill.untitled");
    auto full = quarn_skill_input_named("Full");
    full.tool_allowlist = registered;
    EXPECT_TRUE(upsert_quarn_skill(store, full));

    auto renamed = quarn_skill_input_named("Renamed Skill");
    renamed.skill_id = saved->skill_id;
    auto updated = upsert_quarn_skill(store, renamed);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->registry_tool_id, "skill.my_skill");
    EXPECT_EQ(read_quarn_registry_tool(store, "skill.my_skill")->display_name, "Renamed Skill");
    auto resolved = resolve_quarn_registry_tool_binding(store, "skill.my_skill");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->skill_id, saved->skill_id);
    EXPECT_EQ(resolve_quarn_registry_tool_binding(store, "memory.read").error(),
              "Registered skill tool has no skill bundle");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_skills WHERE content_ciphertext LIKE '%Notes%'"), 0);

    ASSERT_TRUE(remove_quarn_skill(store, saved->skill_id));
    EXPECT_EQ(read_quarn_registry_tool(store, "skill.my_skill").error(), "Quarn tool is not registered: skill.my_skill");
}

TEST_F(QuarnSkillTest, ExportAndImportEnvelope) {
    auto empty = export_quarn_skill_bundle(store);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "{\n  \"version\": 1,\n  \"skills\": []\n}");
    auto saved = upsert_quarn_skill(store, quarn_skill_input_named("Notes"));
    ASSERT_TRUE(saved) << saved.error();
    auto exported = export_quarn_skill_bundle(store);
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(*exported, "{\n  \"version\": 1,\n  \"skills\": [\n    {\n      \"skillId\": null,\n      \"name\": "
                         "\"Notes\",\n      \"triggerDescription\": \"When notes are needed\",\n      \"markdown\": "
                         "\"\\n# Notes\\n\\n\",\n      \"toolAllowlist\": [],\n      \"enabled\": true\n    }\n  ]\n}");
    EXPECT_EQ(import_quarn_skill_bundle(store, *exported).error(),
              "A Quarn skill with the same tool-safe name already exists");
    ASSERT_TRUE(remove_quarn_skill(store, saved->skill_id));
    auto imported = import_quarn_skill_bundle(store, *exported);
    ASSERT_TRUE(imported) << imported.error();
    ASSERT_EQ(imported->size(), 1u);
    EXPECT_NE((*imported)[0].skill_id, saved->skill_id);

    EXPECT_EQ(import_quarn_skill_bundle(store, R"({"version":2,"skills":[]})").error(),
              "Quarn skill import version is unsupported");
    json many = {{"version", 1}, {"skills", json::array()}};
    for (int i = 0; i < 101; ++i)
        many["skills"].push_back({{"name", "s" + std::to_string(i)}, {"triggerDescription", "t"}, {"markdown", "m"},
                                  {"enabled", true}});
    EXPECT_EQ(import_quarn_skill_bundle(store, many.dump()).error(), "Quarn skill import exceeds 100 skills");
    EXPECT_EQ(import_quarn_skill_bundle(store, R"({"version":1,"skills":[1]})").error(),
              "Quarn skill import is not valid ORVEL skill JSON");
    EXPECT_EQ(import_quarn_skill_bundle(store, R"({"version":1,"skills":[]} x)").error(),
              "Quarn skill import is not valid ORVEL skill JSON");
    EXPECT_EQ(import_quarn_skill_bundle(store, std::string(2097153, ' ')).error(), "Quarn skill import exceeds 2 MiB");
}

}  // namespace
}  // namespace orvel
