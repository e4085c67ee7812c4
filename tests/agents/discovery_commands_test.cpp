// discover_agent_systems and discover_machine_dashboards through the command
// dispatcher, on a temporary workspace, over a stand-in ssh that prints a
// recorded discovery.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_template.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kRecordedDiscovery =
    "scan_host=box\n"
    "system\tHermes\t/home/u/.hermes/profiles/work\tpath match\n"
    "process\tCodex\tcodex           codex --api-key sk-test-1\n"
    "dashboard\tHermes\tHermes Config\thttp://10.0.0.5:9119/config\tdirect\tcandidate\tLISTEN 0.0.0.0:9119\n"
    "dashboard\tAgent Zero\tAgent Zero\thttp://10.0.0.5:32080/\tdirect\tcandidate\tLISTEN 0.0.0.0:32080\n";

class DiscoveryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(workspace());
        const auto initialized = testing::initialize_test_workspace(workspace());
        ASSERT_TRUE(initialized.has_value()) << initialized.error();
        const auto bin = folder_.path() / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(folder_.path() / "recorded") << kRecordedDiscovery;
        std::ofstream(bin / "ssh") << "#!/bin/sh\ncat '" << (folder_.path() / "recorded").string() << "'\n";
        std::filesystem::permissions(bin / "ssh", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        environment_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        auto db = open_workspace_db(workspace()).value();
        ASSERT_TRUE(db.run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, status, "
                           "updated_at) VALUES ('machine-box', 'Box', 'worker', 'linux', 'box', 0, '[]', "
                           "'configured', 't'), ('machine-bare', 'Bare', 'worker', 'Ubuntu', NULL, 0, '[]', "
                           "'offline', 't')")
                        .has_value());
    }

    std::filesystem::path workspace() const { return folder_.path() / "workspace"; }

    ordered_json call_ok(std::string_view name, std::string_view machine_id) {
        const auto reply = harness_.call(name, json{{"machineId", machine_id}}.dump());
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        if (reply.is_error) return nullptr;
        return ordered_json::parse(reply.json);
    }

    std::string read_text(const std::filesystem::path& relative) {
        std::ifstream in(workspace() / relative, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::int64_t receipt_count() {
        auto db = open_workspace_db(workspace()).value();
        return db.query_scalar<std::int64_t>("SELECT count(*) FROM receipts").value();
    }

    testing::TempFolder folder_{"orvel-discovery-commands"};
    testing::ScopedEnvironment environment_{"ORVEL_OS_WORKSPACE_ROOT", (folder_.path() / "workspace").string()};
    testing::CommandHarness harness_;
};

TEST_F(DiscoveryCommands, AnUnknownMachineWritesNoReceipt) {
    const auto before = receipt_count();
    for (const auto name : {"discover_agent_systems", "discover_machine_dashboards"}) {
        EXPECT_EQ(testing::rejection_text(harness_.call(name, R"({"machineId":"machine-Box"})")),
                  "Unknown machine id: machine-Box");
    }
    EXPECT_EQ(receipt_count(), before);
}

TEST_F(DiscoveryCommands, AMachineWithoutAWayInIsRecordedAsNeedingAHost) {
    const auto systems = call_ok("discover_agent_systems", "machine-bare");
    ASSERT_FALSE(systems.is_null());
    EXPECT_EQ(systems["discovery"]["status"], "needs host");
    const auto receipt = systems["state"]["receipts"][0];
    EXPECT_EQ(receipt["action"], "Agentic System Discovery");
    EXPECT_EQ(receipt["target"], "Bare");
    EXPECT_EQ(receipt["result"], "needs host");
    EXPECT_EQ(receipt["proof"], systems["discovery"]["proof"]);
    // Both receipts may share their second: found by action, not by place.
    const auto dashboards = call_ok("discover_machine_dashboards", "machine-bare");
    std::vector<std::string> results;
    for (const auto& stored : dashboards["state"]["receipts"])
        if (stored["target"] == "Bare") results.push_back(stored["action"].get<std::string>() + ": " +
                                                          stored["result"].get<std::string>());
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"Agentic System Discovery: needs host",
                                                 "Dashboard Discovery: needs host; no dashboard candidates found"}));
}

TEST_F(DiscoveryCommands, TheAnswerIsTheStateAfterTheReceiptAndTheDiscoveryWithKeysHidden) {
    const auto before = receipt_count();
    const auto answer = call_ok("discover_machine_dashboards", "machine-box");
    ASSERT_FALSE(answer.is_null());
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "discovery"}));
    std::vector<std::string> discovery_keys;
    for (const auto& [key, value] : answer["discovery"].items()) discovery_keys.push_back(key);
    EXPECT_EQ(discovery_keys, (std::vector<std::string>{"machineId", "machineName", "status", "systems", "dashboards",
                                                        "proof", "timestamp"}));
    EXPECT_EQ(answer["discovery"]["status"], "2 systems, 2 dashboards found");
    EXPECT_EQ(receipt_count(), before + 1);
    const auto receipt = answer["state"]["receipts"][0];
    EXPECT_EQ(receipt["result"], "2 systems, 2 dashboards found; 2 dashboard candidates found");
    EXPECT_EQ(receipt["target"], "Box");

    EXPECT_EQ(answer.dump().find("sk-test-1"), std::string::npos);
    EXPECT_NE(answer.dump().find("codex [arguments hidden]"), std::string::npos);
    const auto published = read_text("receipts/receipts.json");
    EXPECT_NE(published.find("Dashboard Discovery"), std::string::npos);
    EXPECT_EQ(published.find("sk-test-1"), std::string::npos);
    auto db = open_workspace_db(workspace()).value();
    EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT count(*) FROM receipts WHERE proof LIKE '%sk-test-1%'").value(), 0);
}

}  // namespace
}  // namespace orvel
