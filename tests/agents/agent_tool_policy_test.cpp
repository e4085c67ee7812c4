// save_agent_tool_policy and run_agent_tool_preview through the command
// dispatcher: nothing runs, every change and allowed preview leaves a receipt.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "agents/agent_tool_policy.h"
#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_template.h"
#include "snapshot/initialize_workspace.h"

namespace orvel {
namespace {

using nlohmann::json;

class AgentToolPolicyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_.path() / "workspace");
        ASSERT_TRUE(testing::initialize_test_workspace(folder_.path() / "workspace").has_value());
    }
    json call_ok(std::string_view name, const json& arguments) {
        const auto reply = harness_.call(name, arguments.dump());
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        return reply.is_error ? json() : json::parse(reply.json);
    }
    std::string call_error(std::string_view name, const json& arguments) {
        return testing::rejection_text(harness_.call(name, arguments.dump()));
    }

    testing::TempFolder folder_{"orvel-tool-policy-test"};
    testing::ScopedEnvironment environment_{"ORVEL_OS_WORKSPACE_ROOT", (folder_.path() / "workspace").string()};
    testing::CommandHarness harness_;
};

TEST(AgentToolPolicyRules, ApprovalModesAreKeptOnlyWhenExact) {
    const std::pair<std::string, std::string> cases[] = {
        {"ask_each_time", "ask_each_time"}, {"disabled", "disabled"}, {"auto_read", "auto_read"},
        {"ASK_EACH_TIME", "approval_required"}, {" auto_read", "approval_required"}, {"", "approval_required"}};
    for (const auto& [mode, kept] : cases) EXPECT_EQ(normalize_tool_approval_mode(mode), kept) << mode;

    // A capability switched off is refused before the allow list is looked at.
    AgentSeat seat;
    seat.id = "s";
    seat.tool_policy.allowed_capability_ids = {"c"};
    ToolCapability capability;
    capability.id = "c";
    capability.enabled = false;
    EXPECT_EQ(find_tool_preview({seat}, {capability}, "s", "c").error(), "Selected tool capability is disabled.");
}

TEST_F(AgentToolPolicyCommands, APolicySaveChangesTheReturnedSeatAndHeadsTheToolView) {
    const auto snapshot = call_ok("save_agent_tool_policy",
                                  {{"seatId", "external-agent"}, {"approvalMode", " auto_read"},
                                   {"allowedCapabilityIds", {"b", "a", "a"}}});
    const auto seat = snapshot["agentSeats"][1];
    EXPECT_EQ(seat["status"], "ready");
    EXPECT_EQ(seat["toolPolicy"]["approvalMode"], "approval_required");
    EXPECT_EQ(seat["toolPolicy"]["allowedCapabilityIds"], json::array({"b", "a", "a"}));
    EXPECT_EQ(snapshot["agentSeats"][0]["status"], "needs_setup");
    const auto view = snapshot["toolExecutionReceipts"];
    ASSERT_GE(view.size(), 2u);
    EXPECT_EQ(view[0]["action"], "Update Agent Tool Policy");
    EXPECT_EQ(view[0]["target"], "External Agent Seat");
    EXPECT_EQ(view[0]["seatId"], "external-agent");
    EXPECT_EQ(view[0]["capabilityId"], "policy.update");
    EXPECT_EQ(view[0]["approvalMode"], "approval_required");
    EXPECT_EQ(view[0]["proof"], "mode=native preview\nreal_execution=false\nreceipt_required=true\n"
                                "policy_scope=seat capability allowlist");
    EXPECT_EQ(view[1]["id"], view[0]["id"]) << "read back from the table as well";
    EXPECT_TRUE(view[1]["seatId"].is_null());

    // An unknown seat is no error: its id is the target; absent ids clear the list.
    const auto unknown = call_ok("save_agent_tool_policy", {{"seatId", "seat-x"}, {"approvalMode", "ask_each_time"}});
    EXPECT_EQ(unknown["toolExecutionReceipts"][0]["target"], "seat-x");
    EXPECT_EQ(unknown["toolExecutionReceipts"][0]["approvalMode"], "ask_each_time");

    // The next read shows the built-in policy again and each receipt once.
    const auto preview = call_ok("run_agent_tool_preview", {{"seatId", "orvel-ai"}, {"capabilityId", "machine.status.read"}});
    EXPECT_EQ(preview["agentSeats"][1]["toolPolicy"]["allowedCapabilityIds"], json::array());
    EXPECT_EQ(preview["toolExecutionReceipts"].size(), 4u);
}

TEST_F(AgentToolPolicyCommands, APreviewIsAllowedByTheSeatsListAndRecordsWithoutRunning) {
    const auto snapshot = call_ok("run_agent_tool_preview", {{"seatId", "orvel-ai"}, {"capabilityId", "machine.status.read"}});
    const auto entry = snapshot["toolExecutionReceipts"][0];
    EXPECT_EQ(entry["action"], "Preview Tool: Check Machine Status");
    EXPECT_EQ(entry["target"], "Quarn");
    EXPECT_EQ(entry["result"], "native preview receipt recorded");
    EXPECT_EQ(entry["proof"], "mode=native preview\nreal_execution=false\nseat=orvel-ai\ncapability=machine.status.read\n"
                              "risk=read\napproval=auto_read");
    EXPECT_EQ(entry["seatId"], "orvel-ai");
    EXPECT_EQ(entry["capabilityId"], "machine.status.read");
    EXPECT_EQ(entry["userApproved"], true);
    EXPECT_EQ(entry["simulated"], true);
    EXPECT_TRUE(entry["id"].get<std::string>().starts_with("tool-receipt-"));

    const auto receipts_before = snapshot["receipts"].size();
    const std::pair<json, std::string> refused[] = {
        {{{"seatId", "external-agent"}, {"capabilityId", "machine.status.read"}},
         "This agent seat is not allowed to use the selected capability."},
        {{{"seatId", "orvel-ai"}, {"capabilityId", "productivity.todo.write"}},
         "This agent seat is not allowed to use the selected capability."},
        {{{"seatId", "nobody"}, {"capabilityId", "machine.status.read"}}, "Unknown agent seat id: nobody"},
        {{{"seatId", "orvel-ai"}, {"capabilityId", "fs.read"}}, "Unknown capability id: fs.read"},
    };
    for (const auto& [arguments, error] : refused)
        EXPECT_EQ(call_error("run_agent_tool_preview", arguments), error) << arguments.dump();
    const auto after = call_ok("save_agent_tool_policy", {{"seatId", "orvel-ai"}, {"approvalMode", "auto_read"}});
    EXPECT_EQ(after["receipts"].size(), receipts_before + 1) << "refused previews leave no receipt";
}

}  // namespace
}  // namespace orvel
