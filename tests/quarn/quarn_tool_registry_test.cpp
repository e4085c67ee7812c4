#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "quarn/quarn_store_fixture.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_tool_registry.h"

namespace orvel {
namespace {

using nlohmann::json;

QuarnRegistryTool quarn_tool_definition_for(std::string id, std::string source) {
    QuarnRegistryTool tool;
    tool.tool_id = std::move(id);
    tool.display_name = "Tool";
    tool.description = "Does a thing.";
    tool.source = std::move(source);
    tool.capability = "thing";
    tool.risk = "low";
    tool.parameter_schema = {{"type", "object"}};
    return tool;
}

// A schema object whose compact text is exactly the given number of bytes.
json quarn_schema_of_bytes(std::size_t bytes) {
    json schema = {{"type", "object"}, {"description", ""}};
    const std::size_t base = to_compact_json(schema).size();
    schema["description"] = std::string(bytes - base, 'd');
    return schema;
}

TEST(QuarnToolDefinition, RulesInOrder) {
    struct Case {
        std::function<void(QuarnRegistryTool&)> change;
        std::string source;
        std::string error;  // empty: valid
    };
    std::string two_byte_description;
    for (int i = 0; i < 700; ++i) two_byte_description += "\xC3\xA9";
    const Case cases[] = {
        {[](auto& t) { t.tool_id = "mcp.server.tool"; }, "mcp", ""},
        {[](auto& t) { t.tool_id = "mcptool"; }, "mcp", "MCP tool ids must use the mcp.<server>.<tool> namespace"},
        {[](auto& t) { t.tool_id = "mcp"; }, "mcp", "MCP tool ids must use the mcp.<server>.<tool> namespace"},
        {[](auto& t) { t.tool_id = "skill.x"; }, "builtin", ""},
        {[](auto& t) { t.tool_id = "x"; }, "skill", "Skill tool ids must use the skill.<name> namespace"},
        {[](auto& t) { t.tool_id = "x"; }, "MCP", "Quarn tool source must be builtin, mcp, or skill"},
        {[](auto& t) { t.tool_id = "a b"; }, "builtin",
         "Quarn tool id may contain only letters, numbers, dots, underscores, and hyphens"},
        {[](auto& t) { t.tool_id = "a/b"; }, "builtin",
         "Quarn tool id may contain only letters, numbers, dots, underscores, and hyphens"},
        {[](auto& t) { t.tool_id = "caf\xC3\xA9"; }, "builtin",
         "Quarn tool id may contain only letters, numbers, dots, underscores, and hyphens"},
        {[](auto& t) { t.tool_id = " shell.exec"; }, "builtin",
         "Quarn tool id may contain only letters, numbers, dots, underscores, and hyphens"},
        {[](auto& t) { t.tool_id = std::string(180, 'a'); }, "builtin", ""},
        {[](auto& t) { t.tool_id = std::string(181, 'a'); }, "builtin", "Quarn tool id exceeds 180 characters"},
        {[](auto& t) { t.tool_id = "  "; }, "builtin", "Quarn tool id is required"},
        {[](auto& t) { t.display_name = std::string(161, 'n'); }, "builtin",
         "Quarn tool display name exceeds 160 characters"},
        {[](auto& t) { t.description = std::string(1200, 'd'); }, "builtin", ""},
        {[&](auto& t) { t.description = two_byte_description; }, "builtin",
         "Quarn tool description exceeds 1200 characters"},
        {[](auto& t) { t.description = ""; }, "builtin", "Quarn tool description is required"},
        {[](auto& t) { t.capability = std::string(161, 'c'); }, "builtin",
         "Quarn tool capability exceeds 160 characters"},
        {[](auto& t) { t.risk = "Low"; }, "builtin", "Quarn tool risk must be low, medium, high, or critical"},
        {[](auto& t) { t.parameter_schema = json::array(); }, "builtin",
         "Quarn tool parameter schema must be a JSON object"},
        {[](auto& t) { t.parameter_schema = {{"type", "array"}}; }, "builtin",
         "Quarn tool parameter schema must declare type=object"},
        {[](auto& t) { t.parameter_schema = {{"type", json::array({"object"})}}; }, "builtin",
         "Quarn tool parameter schema must declare type=object"},
        {[](auto& t) { t.parameter_schema = quarn_schema_of_bytes(65536); }, "builtin", ""},
        {[](auto& t) { t.parameter_schema = quarn_schema_of_bytes(65537); }, "builtin",
         "Quarn tool parameter schema exceeds 64 KiB"},
    };
    for (const auto& c : cases) {
        auto tool = quarn_tool_definition_for("tool.id", c.source);
        c.change(tool);
        auto checked = validate_quarn_tool_definition(tool);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << tool.tool_id << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.error;
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(QuarnToolDefinition, SanitizedIdSegments) {
    EXPECT_EQ(sanitize_quarn_id_segment("Read File.txt"), "Read_File_txt");
    EXPECT_EQ(sanitize_quarn_id_segment("a-b"), "a-b");
    EXPECT_EQ(sanitize_quarn_id_segment("\xC3\xA9x"), "_x");
}

using QuarnToolRegistryTest = testing::QuarnStoreFixture;

TEST_F(QuarnToolRegistryTest, NewAccountIsSeededAndUserChoicesSurviveReopening) {
    auto permissions = list_quarn_tool_permissions(store);
    ASSERT_TRUE(permissions) << permissions.error();
    auto tools = list_quarn_registry_tools(store);
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(permissions->size(), tools->size());
    for (const auto& permission : *permissions) {
        auto tool = read_quarn_registry_tool(store, permission.tool_id);
        ASSERT_TRUE(tool) << tool.error();
        EXPECT_EQ(permission.approval_mode, tool->requires_approval ? "ask" : "allow") << permission.tool_id;
        EXPECT_EQ(permission.enabled, tool->enabled && permission.tool_id != "shell.exec") << permission.tool_id;
    }

    auto denied = update_quarn_tool_permission(store, {"memory.read", false, "deny"});
    ASSERT_TRUE(denied) << denied.error();
    EXPECT_EQ(denied->approval_mode, "deny");
    EXPECT_FALSE(denied->enabled);
    auto receipts = list_recent_quarn_receipts(store);
    ASSERT_TRUE(receipts);
    ASSERT_FALSE(receipts->empty());
    EXPECT_EQ(receipts->front().kind, "permission");
    EXPECT_EQ(to_compact_json(receipts->front().proof),
              R"({"current":{"approvalMode":"deny","enabled":false},"previous":{"approvalMode":"allow","enabled":true},)"
              R"("toolId":"memory.read"})");

    ASSERT_TRUE(store.connection.run("INSERT INTO quarn_tool_registry VALUES (?1, 'mcp.s.t', 'T', 'D', 'mcp', 'mcp.s', "
                                     "'high', 0, 0, 1, '{\"type\":\"object\"}', 't', 't')",
                                     store.owner_account_ref));
    for (int i = 0; i < 2; ++i) workspace.open();
    auto kept = read_quarn_tool_permission(store, "memory.read");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->approval_mode, "deny");
    EXPECT_FALSE(kept->enabled);
    auto mcp = read_quarn_tool_permission(store, "mcp.s.t");
    ASSERT_TRUE(mcp) << mcp.error();
    EXPECT_EQ(mcp->approval_mode, "ask");
}

// Every opening seeds the built-in catalog: a drifted row is rewritten, an unchanged one is not touched.
TEST_F(QuarnToolRegistryTest, ReopeningRestoresADriftedBuiltinAndLeavesTheOthersUnwritten) {
    ASSERT_TRUE(store.connection.execute(
        "UPDATE quarn_tool_registry SET description = 'drifted', enabled = 0, updated_at = 'old' WHERE tool_id = "
        "'fs.read'; UPDATE quarn_tool_registry SET updated_at = 'kept' WHERE tool_id <> 'fs.read'"));
    workspace.open();
    auto restored = read_quarn_registry_tool(store, "fs.read");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_NE(restored->description, "drifted");
    EXPECT_NE(restored->updated_at, "old");
    EXPECT_FALSE(restored->enabled);  // the stored choice stays
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_registry WHERE tool_id <> 'fs.read' AND updated_at <> 'kept'"), 0);
}

TEST_F(QuarnToolRegistryTest, PermissionUpdateChecksToolBeforeMode) {
    EXPECT_EQ(update_quarn_tool_permission(store, {"no.such", true, "maybe"}).error(),
              "Quarn tool is not registered: no.such");
    for (std::string mode : {"Allow", " ask", "deny "})
        EXPECT_EQ(update_quarn_tool_permission(store, {"memory.read", true, mode}).error(),
                  "Quarn tool approval mode must be allow, ask, or deny");
    ASSERT_TRUE(store.connection.run("UPDATE quarn_tool_registry SET parameter_schema_json = 'nope' "
                                     "WHERE tool_id = 'fs.read'"));
    EXPECT_EQ(read_quarn_registry_tool(store, "fs.read").error(), "Quarn tool is not registered: fs.read");
}

TEST_F(QuarnToolRegistryTest, RegistrationKeepsSourceTimeAndPermission) {
    auto first = register_quarn_tool(store, quarn_tool_definition_for("skill.notes", "skill"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(update_quarn_tool_permission(store, {"skill.notes", true, "deny"}));
    auto renamed = quarn_tool_definition_for("skill.notes", "skill");
    renamed.display_name = "Renamed";
    renamed.enabled = false;
    renamed.requires_approval = true;
    auto second = register_quarn_tool(store, renamed);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->display_name, "Renamed");
    EXPECT_EQ(second->registered_at, first->registered_at);
    EXPECT_EQ(read_quarn_tool_permission(store, "skill.notes")->approval_mode, "deny");
    EXPECT_EQ(register_quarn_tool(store, quarn_tool_definition_for("skill.notes", "builtin")).error(),
              "Quarn tool registration cannot change an existing source");

    auto shell_like = register_quarn_tool(store, quarn_tool_definition_for("mcp.s.tool", "mcp"));
    ASSERT_TRUE(shell_like);
    EXPECT_EQ(read_quarn_tool_permission(store, "mcp.s.tool")->approval_mode, "ask");

    EXPECT_EQ(unregister_quarn_tool(store, "memory.read").error(), "Built-in Quarn tools cannot be unregistered");
    EXPECT_EQ(unregister_quarn_tool(store, "skill.none").error(), "Quarn tool is not registered: skill.none");
    ASSERT_TRUE(unregister_quarn_tool(store, "skill.notes"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_permissions WHERE tool_id = 'skill.notes'"), 0);

    auto enabled = list_enabled_quarn_registry_tools(store);
    ASSERT_TRUE(enabled);
    for (const auto& tool : *enabled) EXPECT_TRUE(tool.enabled);
    ASSERT_TRUE(store.connection.run("UPDATE quarn_tool_registry SET enabled = 0 WHERE tool_id = 'fs.read'"));
    enabled = list_enabled_quarn_registry_tools(store);
    ASSERT_TRUE(enabled);
    EXPECT_TRUE(std::none_of(enabled->begin(), enabled->end(),
                             [](const QuarnRegistryTool& tool) { return tool.tool_id == "fs.read"; }));
}

}  // namespace
}  // namespace orvel
