// send_agent_message through the command dispatcher: the message as one quoted
// word, the host acknowledgement first, sudo's password on standard input only.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/agent_message_command.h"
#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_template.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "pw-secret-1";

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_program(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

class AgentMessages : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(workspace());
        ASSERT_TRUE(testing::initialize_test_workspace(workspace()).has_value());
        auto db = database();
        ASSERT_TRUE(db.run("INSERT OR REPLACE INTO account_state VALUES ('default', 'signed_in', 7, 'a@b.c', 'A', "
                           "'cred', 'Signed in.', 1, '2025-01-01T00:00:00Z')")
                        .has_value());
        ASSERT_TRUE(db.run("UPDATE ombrel_account_authority SET active_account_ref = 'account.7', transition_state = "
                           "'active', authority_revision = authority_revision + 1")
                        .has_value());
        // ssh runs the remote command here, with the input it was given.
        std::filesystem::create_directories(bin());
        write_program(bin() / "ssh", "printf '%s\\n' \"$@\" > '" + (folder_.path() / "ssh-argv").string() +
                                         "'\nfor last; do :; done\nexec sh -c \"$last\"\n");
        const char* path = std::getenv("PATH");
        environment_.set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
        ASSERT_TRUE(db.run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_credential_id, sudo_access, "
                           "tags_json, status, updated_at) VALUES ('machine-box', 'Box', 'worker', 'linux', 'box', "
                           "'machine:machine-box:sudo', 1, '[]', 'configured', 't'), ('machine-bare', 'Bare', "
                           "'worker', 'linux', NULL, NULL, 0, '[]', 'needs host', 't')")
                        .has_value());
        ASSERT_TRUE(keys_->store("ORVEL_OS_MACHINE_SUDO", "machine:machine-box:sudo", kPassword).has_value());
    }

    std::filesystem::path workspace() const { return folder_.path() / "workspace"; }
    std::filesystem::path bin() const { return folder_.path() / "bin"; }
    WorkspaceDatabase database() { return open_workspace_db(workspace()).value(); }

    json call_ok(std::string_view name, const json& arguments) {
        const auto reply = harness_.call(name, arguments.dump());
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        return reply.is_error ? json() : json::parse(reply.json);
    }
    std::string call_error(std::string_view name, const json& arguments) {
        return testing::rejection_text(harness_.call(name, arguments.dump()));
    }
    void acknowledge(const json& keys) {
        json entries = json::array();
        for (const auto& key : keys) {
            const std::string text = key;
            const json host = text == "local" ? json(nullptr) : json(text.substr(4));
            entries.push_back({{"schemaVersion", 1}, {"hostKey", key}, {"hostLabel", key}, {"sshHost", host},
                               {"acknowledgedAt", "2026-12-17T15:00:00.000Z"}});
        }
        call_ok("save_teams_state",
                {{"state", {{"schemaVersion", 1}, {"teams", json::array()}, {"dispatchAcknowledgments", entries}}}});
    }
    std::string agent(const char* id, const json& host, const json& command, const json& folder = nullptr) {
        call_ok("save_agent", {{"input",
                                {{"id", id}, {"name", std::string("Agent ") + id}, {"runtime", "shell"}, {"hostId", host},
                                 {"role", "r"}, {"workingDirectory", folder}, {"messageCommand", command},
                                 {"risk", "low"}}}});
        return id;
    }
    std::string last_receipt() {
        auto db = database();
        return db.query_all("SELECT result || '|' || proof FROM receipts WHERE action = 'Send Agent Message' "
                            "ORDER BY rowid DESC LIMIT 1",
                            [](const db::Statement& row) { return Result<std::string>(row.column_text(0)); })
            .value()
            .at(0);
    }

    testing::TempFolder folder_{"orvel-message-test"};
    testing::ScopedEnvironment environment_{"ORVEL_OS_WORKSPACE_ROOT", (folder_.path() / "workspace").string()};
    std::shared_ptr<platform::MemoryCredentialStore> keys_ = std::make_shared<platform::MemoryCredentialStore>();
    platform::ScopedCredentialStoreForTesting store_{keys_};
    testing::CommandHarness harness_;
};

TEST(AgentMessageCommand, TheMessageIsOneQuotedWordAtEachPlaceholderOrAppended) {
    EXPECT_EQ(build_agent_message_command("tool --say {message} --again {message}", "it's"),
              "tool --say 'it'\"'\"'s' --again 'it'\"'\"'s'");
    EXPECT_EQ(build_agent_message_command("tool send", "a $b"), "tool send 'a $b'");
    EXPECT_EQ(remote_agent_command(std::string("/srv/my work"), "x"), "cd '/srv/my work' && x");
    EXPECT_EQ(sudo_agent_command("cd '/w' && x"), "sudo -S -p '' sh -lc 'exec </dev/null; cd '\"'\"'/w'\"'\"' && x'");
}

TEST_F(AgentMessages, ALocalCommandRunsOnceThisComputerIsAcknowledged) {
    const auto work = folder_.path() / "work";
    std::filesystem::create_directories(work);
    const auto id = agent("a1", nullptr, "printf '%s|' {message} \"$(pwd)\"; exit 2", work.string());
    EXPECT_EQ(call_error("send_agent_message", {{"agentId", id}, {"message", "it's"}}),
              host_acknowledgement_message(std::nullopt));
    acknowledge({"local"});
    call_ok("send_agent_message", {{"agentId", id}, {"message", "it's"}});
    EXPECT_EQ(last_receipt(), "failed|mode=local runtime command\nstdout=it's|" +
                                  std::filesystem::canonical(work).string() + "|\nstderr=");
}

TEST_F(AgentMessages, RefusalsComeInTheirOrderBeforeAnythingRuns) {
    agent("none", nullptr, "   ");
    agent("local", nullptr, "touch ran");
    agent("bare", "machine-bare", "touch ran");
    EXPECT_EQ(call_error("send_agent_message", {{"agentId", "nobody"}, {"message", "m"}}), "Unknown agent id: nobody");
    EXPECT_EQ(call_error("send_agent_message", {{"agentId", "none"}, {"message", "m"}, {"allowSudo", true}}),
              "This agent does not have a message command configured.");
    // Neither sudo refusal waits for the acknowledgement, which is still missing.
    EXPECT_EQ(call_error("send_agent_message", {{"agentId", "local"}, {"message", "m"}, {"allowSudo", true}}),
              "Sudo vault access requires the agent to be attached to a machine.");
    EXPECT_EQ(call_error("send_agent_message", {{"agentId", "bare"}, {"message", "m"}, {"allowSudo", true}}),
              "Sudo vault access is only implemented for SSH-backed machines.");
    agent("remote", "machine-box", "touch ran");
    EXPECT_EQ(call_error("send_agent_message", {{"agentId", "remote"}, {"message", "m"}}),
              host_acknowledgement_message(std::string("box")));
    EXPECT_FALSE(std::filesystem::exists(workspace() / "ran"));
}

TEST_F(AgentMessages, SudoGetsThePasswordLineOnStandardInputAndNothingElseDoes) {
    acknowledge({"ssh:box"});
    const auto got = folder_.path() / "sudo-stdin";
    // A sudo that reads its password line, then runs the command.
    write_program(bin() / "sudo", "IFS= read -r line; printf '%s\\n' \"$line\" > '" + got.string() +
                                      "'\nshift 3\nexec \"$@\"\n");
    const auto id = agent("r1", "machine-box", "cat; printf 'said %s' {message}");
    call_ok("send_agent_message", {{"agentId", id}, {"message", "hi"}, {"allowSudo", true}});
    EXPECT_EQ(read_all(got), std::string(kPassword) + "\n");
    EXPECT_EQ(last_receipt(), "success|target=box\nmode=remote runtime command with sudo\nstdout=said hi\nstderr=");
    EXPECT_EQ(read_all(folder_.path() / "ssh-argv").find(kPassword), std::string::npos);

    // A sudo that needs no password never reads it: the command still sees only the end of its input.
    write_program(bin() / "sudo", "shift 3\nexec \"$@\"\n");
    call_ok("send_agent_message", {{"agentId", id}, {"message", "again"}, {"allowSudo", true}});
    EXPECT_EQ(last_receipt(), "success|target=box\nmode=remote runtime command with sudo\nstdout=said again\nstderr=");

    call_ok("send_agent_message", {{"agentId", id}, {"message", "plain"}});
    EXPECT_EQ(last_receipt(), "success|target=box\nmode=remote runtime command\nstdout=said plain\nstderr=");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace()))
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_all(entry.path()).find(kPassword), std::string::npos) << entry.path();
        }
}

}  // namespace
}  // namespace orvel
