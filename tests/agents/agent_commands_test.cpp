// save_agent and set_agent_memory_access through the command dispatcher, on a
// temporary workspace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/memory_context_manifest.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class AgentCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(workspace());
        auto initialized = initialize_workspace(workspace());
        ASSERT_TRUE(initialized.has_value()) << initialized.error();
    }

    std::filesystem::path workspace() const { return folder_.path() / "workspace"; }
    WorkspaceDatabase database() { return open_workspace_db(workspace()).value(); }

    ordered_json call_ok(std::string_view name, const json& arguments) {
        const auto reply = harness_.call(name, arguments.dump());
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        if (reply.is_error) return nullptr;
        return ordered_json::parse(reply.json);
    }
    std::string call_error(std::string_view name, const json& arguments) {
        return testing::rejection_text(harness_.call(name, arguments.dump()));
    }

    std::string read_text(const std::filesystem::path& relative) {
        std::ifstream in(workspace() / relative, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string save(const json& input) {
        const auto snapshot = call_ok("save_agent", {{"input", input}});
        if (snapshot.is_null() || snapshot["agents"].empty()) return {};
        return snapshot["agents"][0]["id"].get<std::string>();
    }

    testing::TempFolder folder_{"orvel-agent-test"};
    testing::ScopedEnvironment environment_{"ORVEL_OS_WORKSPACE_ROOT", (folder_.path() / "workspace").string()};
    testing::CommandHarness harness_;
};

const json kAgent = {{"name", "  Scout  "}, {"runtime", " codex "},   {"hostId", "   "},
                     {"role", " helper "},  {"soulPath", nullptr},    {"workingDirectory", " /srv/work "},
                     {"risk", " low "}};

TEST_F(AgentCommands, SaveAgentCleansTheFieldsAndASecondSaveUpdatesTheOneRow) {
    const auto first = call_ok("save_agent", {{"input", kAgent}});
    ASSERT_EQ(first["agents"].size(), 1u);
    const auto agent = first["agents"][0];
    const std::string id = agent["id"];
    EXPECT_TRUE(id.starts_with("agent-") && id.size() == 38) << id;
    EXPECT_EQ(agent.dump(), R"({"id":")" + id +
                                R"(","name":"Scout","runtime":"codex","hostId":null,"role":"helper","soulPath":null,)"
                                R"("workingDirectory":"/srv/work","messageCommand":null,"risk":"low",)"
                                R"("status":"registered","updatedAt":)" +
                                agent["updatedAt"].dump() + "}");
    auto again = kAgent;
    again["id"] = id;
    again["name"] = "Scout II";
    again["messageCommand"] = " codex exec ";
    const auto second = call_ok("save_agent", {{"input", again}});
    ASSERT_EQ(second["agents"].size(), 1u);
    EXPECT_EQ(second["agents"][0]["name"], "Scout II");
    EXPECT_EQ(second["agents"][0]["messageCommand"], "codex exec");
    EXPECT_EQ(second["receipts"], first["receipts"]) << "saving an agent records no receipt";

    // An explicit id keeps its blanks; an input without one makes a new row.
    auto spaced = kAgent;
    spaced["id"] = " agent x ";
    call_ok("save_agent", {{"input", spaced}});
    call_ok("save_agent", {{"input", kAgent}});
    auto db = database();
    EXPECT_EQ(db.query_all("SELECT id FROM agents WHERE id = ' agent x '", [](const db::Statement& row) {
                    return Result<std::string>(row.column_text(0));
                }).value().size(),
              1u);
    EXPECT_EQ(db.query_all("SELECT id FROM agents", [](const db::Statement& row) {
                    return Result<std::string>(row.column_text(0));
                }).value().size(),
              3u);
}

TEST_F(AgentCommands, SaveAgentInputsRefuseTheWrongShapeWithTheDecodersWords) {
    const auto eight = json::array({nullptr, "a", "b", nullptr, "c", nullptr, nullptr, nullptr});
    EXPECT_NE(call_error("save_agent", {{"input", eight}}).find("invalid length 8, expected struct AgentInput with 9 elements"),
              std::string::npos);
    EXPECT_NE(call_error("save_agent", {{"input", {{"name", "a"}}}}).find("missing field `runtime`"), std::string::npos);
}

TEST_F(AgentCommands, MemoryAccessModesScopesAndTheReceipt) {
    const std::string id = save(kAgent);
    ASSERT_FALSE(id.empty());
    struct Case {
        const char* mode;
        const char* stored;
        bool enabled;
    };
    const Case cases[] = {{"private", "private", false}, {"Scoped", "shared_mesh", true}, {"", "shared_mesh", true},
                          {" full_vault ", "full_vault", true}, {"scoped", "scoped", true}};
    for (const auto& [mode, stored, enabled] : cases) {
        const auto snapshot = call_ok("set_agent_memory_access", {{"agentId", id}, {"accessMode", mode}});
        ASSERT_EQ(snapshot["memoryLinks"].size(), 1u) << mode;
        EXPECT_EQ(snapshot["memoryLinks"][0]["accessMode"], stored) << mode;
        EXPECT_EQ(snapshot["memoryLinks"][0]["enabled"], enabled) << mode;
        EXPECT_EQ(snapshot["memoryLinks"][0]["scopes"], json::array()) << "absent scopes are none";
        // Receipts of one second tie on their time stamp: the last one written is the newest row.
        auto db = database();
        const auto receipt = db.query_all("SELECT action, target, result, proof FROM receipts ORDER BY rowid DESC LIMIT 1",
                                          [](const db::Statement& row) {
                                              return Result<std::string>(row.column_text(0) + "|" + row.column_text(1) +
                                                                         "|" + row.column_text(2) + "|" +
                                                                         row.column_text(3));
                                          });
        ASSERT_TRUE(receipt.has_value());
        EXPECT_EQ(receipt->at(0), std::string("Set Agent Memory Access|Scout|") + stored +
                                      "|ORVEL updated memory/context-manifest.json. Agent runtime mounting still "
                                      "requires a runtime-specific action.");
        const auto manifest = json::parse(read_text("memory/context-manifest.json"));
        EXPECT_EQ(manifest["sharedAgentIds"], enabled ? json::array({id}) : json::array()) << mode;
        EXPECT_EQ(manifest["agentAccess"].size(), 1u);
    }
    const auto scoped = call_ok("set_agent_memory_access",
                                {{"agentId", id}, {"accessMode", "scoped"}, {"scopes", {" b", "a", "a"}}});
    EXPECT_EQ(scoped["memoryLinks"][0]["scopes"], json::array({" b", "a", "a"}));
    const auto nulled = call_ok("set_agent_memory_access", {{"agentId", id}, {"accessMode", "scoped"}, {"scopes", nullptr}});
    EXPECT_EQ(nulled["memoryLinks"][0]["scopes"], json::array());
}

TEST_F(AgentCommands, AnUnknownAgentOrASeatIdWritesNothing) {
    for (const std::string id : {"agent-missing", "orvel-ai", " agent-x"}) {
        EXPECT_EQ(call_error("set_agent_memory_access", {{"agentId", id}, {"accessMode", "scoped"}}),
                  "Unknown agent id: " + id);
    }
    auto db = database();
    EXPECT_TRUE(db.query_all("SELECT agent_id FROM memory_agent_links", [](const db::Statement& row) {
                      return Result<std::string>(row.column_text(0));
                  }).value().empty());
}

TEST(ContextManifest, KeysSortAtEveryDepthWithTheTwoPolicyTextsAndATrailingLineFeed) {
    WorkspaceSnapshot snapshot;
    snapshot.memory_vault.id = "default";
    snapshot.memory_links = {MemoryAgentLink{"a2", false, "private", {}, "t2"},
                             MemoryAgentLink{"a1", true, "scoped", {"x"}, "t1"}};
    AgentRecord agent;
    agent.id = "a1";
    agent.name = "One";
    agent.runtime = "codex";
    agent.message_command = "secret-free but not listed";
    snapshot.agents = {agent};
    const auto manifest = memory_context_manifest(snapshot, "2026-01-02T03:04:05Z");
    std::vector<std::string> keys;
    for (const auto& [key, value] : manifest.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agentAccess", "agents", "dashboards", "machines", "notes", "policy",
                                              "sharedAgentIds", "updatedAt", "vault", "version"}));
    EXPECT_EQ(manifest["agentAccess"][0].dump(),
              R"({"accessMode":"private","agentId":"a2","enabled":false,"scopes":[],"updatedAt":"t2"})");
    EXPECT_EQ(manifest["agents"][0].dump(),
              R"({"hostId":null,"id":"a1","name":"One","runtime":"codex","soulPath":null,"workingDirectory":null})");
    EXPECT_EQ(manifest["sharedAgentIds"].dump(), R"(["a1"])");
    EXPECT_EQ(manifest["version"], 1);
    EXPECT_EQ(manifest["updatedAt"], "2026-01-02T03:04:05Z");
    EXPECT_EQ(manifest["policy"].dump(),
              R"({"read":"Agents with enabled memory access may read this manifest and the linked vault path.",)"
              R"("write":"Vault writes require explicit ORVEL OS action approval and receipts."})");

    const auto empty = memory_context_manifest(WorkspaceSnapshot{}, "t");
    EXPECT_EQ(empty["agentAccess"], ordered_json::array());
    EXPECT_EQ(empty["sharedAgentIds"], ordered_json::array());
}

}  // namespace
}  // namespace orvel
