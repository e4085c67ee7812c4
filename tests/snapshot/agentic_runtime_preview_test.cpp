/*
 * Checks the tool capability catalog on its own and then the runtime preview built over an empty
 * temporary workspace. The preview is examined as a JSON value for sizes and as compact text for
 * key order, because order shows only in the text.
 */
#include "snapshot/agentic_runtime_preview.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "workspace/tool_capability_catalog.h"
#include "workspace/workspace_test_root.h"

namespace orvel {
namespace {

TEST(ToolCapabilityCatalog, HasFourEnabledEntriesWithOnlyTodosWriting) {
    const auto catalog = build_tool_capability_catalog();
    ASSERT_EQ(catalog.size(), 4u);
    const char* ids[] = {"memory.context.read", "machine.status.read", "productivity.todo.write", "ombrel.sync.read"};
    // Compares by position, so reordering the catalog fails too; the size assertion before the
    // loop keeps ids[index] in range.
    for (std::size_t index = 0; index < catalog.size(); ++index) {
        EXPECT_EQ(catalog[index].id, ids[index]);
        EXPECT_TRUE(catalog[index].requires_receipt);
        EXPECT_TRUE(catalog[index].enabled);
        EXPECT_EQ(catalog[index].risk, catalog[index].id == "productivity.todo.write" ? "write" : "read");
    }
    EXPECT_EQ(catalog[0].default_approval, "auto_read");
    EXPECT_EQ(catalog[2].default_approval, "approval_required");
}

TEST(AgenticRuntimePreview, FreshWorkspaceAnswersTheAgentFacingMembersInKeyOrder) {
    // The preview call takes no path, so the temporary root must be in place before it runs.
    testing::TemporaryWorkspaceRoot root;
    auto preview = get_agentic_runtime_preview();
    ASSERT_TRUE(preview.has_value()) << preview.error();
    EXPECT_TRUE(std::filesystem::exists(root.path() / "system/workspace.json"));

    const std::string text = to_compact_json(*preview);
    const char* keys[] = {"\"agentSeats\":", "\"ombrelSync\":", "\"productivity\":", "\"toolCapabilities\":",
                          "\"toolExecutionReceipts\":"};
    std::size_t previous = 0;
    for (const char* key : keys) {
        const auto at = text.find(key);
        // This has to stop the test first: npos is the largest size_t and would pass the order
        // check below.
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, previous) << key;
        previous = at;
    }
    EXPECT_EQ(preview->size(), 5u);
    EXPECT_EQ((*preview)["toolCapabilities"].size(), 4u);
    EXPECT_TRUE((*preview)["toolExecutionReceipts"].empty());
    EXPECT_EQ((*preview)["agentSeats"].size(), 2u);
    // Comparing with array() demands a real empty list, whereas empty() would also accept null.
    for (const char* list : {"calendars", "events", "todos", "timeEntries"})
        EXPECT_EQ((*preview)["productivity"][list], nlohmann::json::array()) << list;
    // Nested objects are sorted too: "category" comes before "id" in a capability.
    const std::string capability = to_compact_json((*preview)["toolCapabilities"][0]);
    EXPECT_LT(capability.find("\"category\""), capability.find("\"id\""));
}

}  // namespace
}  // namespace orvel
