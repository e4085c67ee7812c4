// save_agent and set_agent_memory_access through the command dispatcher, on a
// temporary workspace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_template.h"
#include "snapshot/initialize_workspace.h"
#include "agents/agent_files.h"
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
        auto initialized = testing::initialize_test_workspace(workspace());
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

class AgentFileCommands : public AgentCommands {
protected:
    // A machine "box" reached through a stand-in ssh that records the remote
    // command and runs it here with sh.
    void use_ssh_machine(const char* ssh_host) {
        const auto bin = folder_.path() / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "ssh") << "#!/bin/sh\nfor last; do :; done\nprintf '%s' \"$last\" > '"
                                   << (folder_.path() / "remote-command").string() << "'\nexec sh -c \"$last\"\n";
        std::filesystem::permissions(bin / "ssh", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        environment_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        auto db = database();
        ASSERT_TRUE(db.run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, status, "
                           "updated_at) VALUES ('machine-box', 'Box', 'worker', 'linux', ?1, 0, '[]', 'configured', "
                           "'2026-01-01T00:00:00Z')",
                           ssh_host ? std::optional<std::string>(ssh_host) : std::nullopt)
                        .has_value());
    }
    std::string remote_command() {
        std::ifstream in(folder_.path() / "remote-command", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string last_receipt() {
        auto db = database();
        return db.query_all("SELECT action || '|' || target || '|' || result || '|' || proof FROM receipts "
                            "ORDER BY rowid DESC LIMIT 1",
                            [](const db::Statement& row) { return Result<std::string>(row.column_text(0)); })
            .value()
            .at(0);
    }
};

TEST_F(AgentFileCommands, LocalFilesAreReadWholeAndSavedWithTheirReceipt) {
    const auto soul = folder_.path() / "souls" / "scout.md";
    auto input = kAgent;
    input["soulPath"] = soul.string();
    const std::string id = save(input);
    const auto file = folder_.path() / "new" / "deep" / "notes.md";
    call_ok("save_agent_file", {{"agentId", id}, {"path", "  " + file.string() + "  "}, {"content", "\nit's\nfine\n"}});
    EXPECT_EQ(last_receipt(), "Save Agent File|Scout|success|path=" + file.string() + "\nmode=local file write\nsudo=false");
    const auto read = call_ok("read_agent_file", {{"agentId", id}, {"path", file.string()}});
    EXPECT_EQ(read.dump(), json({{"content", "\nit's\nfine\n"}, {"path", file.string()}, {"source", "local filesystem"}})
                               .dump());

    call_ok("save_agent_soul", {{"agentId", id}, {"content", "soul"}});
    EXPECT_EQ(last_receipt(), "Save Agent File|Scout|success|path=" + soul.string() + "\nmode=local file write");
    EXPECT_EQ(call_ok("read_agent_soul", {{"agentId", id}})["content"], "soul");

    std::ofstream(file, std::ios::binary) << "bad \xFF byte";
    EXPECT_EQ(call_error("read_agent_file", {{"agentId", id}, {"path", file.string()}}),
              "Unable to read local file at " + file.string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(call_error("read_agent_file", {{"agentId", id}, {"path", "   "}}), "Choose a file path to load.");
    EXPECT_EQ(call_error("save_agent_file", {{"agentId", id}, {"path", ""}, {"content", "x"}}),
              "Choose a file path to save.");
    auto soulless = kAgent;
    soulless["name"] = "Another";  // first by name, so save() answers its id
    EXPECT_EQ(call_error("read_agent_soul", {{"agentId", save(soulless)}}),
              "This agent does not have a default file path configured.");
    EXPECT_EQ(call_error("read_agent_file", {{"agentId", "nobody"}, {"path", "x"}}), "Unknown agent id: nobody");
}

TEST_F(AgentFileCommands, RemoteFilesGoThroughCatWithThePathAsOneQuotedWord) {
    use_ssh_machine("box");
    auto input = kAgent;
    input["hostId"] = "machine-box";
    const std::string id = save(input);
    const auto dir = folder_.path() / "remote";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "-rf x").string();
    const auto saved = call_ok("save_agent_file", {{"agentId", id}, {"path", path}, {"content", "it's\nfine\n"}});
    EXPECT_EQ(remote_command(), "cat > '" + path + "'");
    EXPECT_EQ(last_receipt(), "Save Agent File|Scout|success|target=box\npath=" + path +
                                  "\nmode=remote file write\nsudo=false\nstdout=\nstderr=");
    const auto read = call_ok("read_agent_file", {{"agentId", id}, {"path", path}});
    EXPECT_EQ(remote_command(), "cat -- '" + path + "'");
    EXPECT_EQ(read.dump(), json({{"content", "it's\nfine\n"}, {"path", path}, {"source", "box"}}).dump());

    // A write that fails there is a "failed" receipt with cat's words, and the command still answers.
    const std::string missing = (dir / "no" / "such" / "file").string();
    call_ok("save_agent_file", {{"agentId", id}, {"path", missing}, {"content", "x"}});
    const auto receipt = last_receipt();
    EXPECT_TRUE(receipt.starts_with("Save Agent File|Scout|failed|target=box\npath=" + missing)) << receipt;
    EXPECT_NE(receipt.find("\nstderr=sh: 1: cannot create"), std::string::npos) << receipt;
    EXPECT_EQ(call_error("read_agent_file", {{"agentId", id}, {"path", missing}}).rfind("Unable to read remote file: ", 0),
              0u);
}

TEST(AgentLocalFiles, ASaveReplacesTheFileWholeAndKeepsItsMode) {
    testing::TempFolder folder;
    const auto file = folder.path() / "soul.md";
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(write_local_agent_file(file, "new").has_value());
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");

    // A failure before the new file takes the old one's place leaves the old content.
    AtomicReplaceOptions lost_temporary;
    lost_temporary.before_move = [&folder] {
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().filename().string().find(".tmp-") != std::string::npos)
                std::filesystem::remove(entry.path());
    };
    const auto failed = write_local_agent_file(file, "newer", lost_temporary);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Unable to write local file at " + file.string() + ": ")) << failed.error();
    std::ifstream again(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "new");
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
