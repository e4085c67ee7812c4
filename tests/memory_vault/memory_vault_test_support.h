/*
 * Gives vault command tests a ready workspace and the means to act on it: files are read and
 * written directly, commands go through the harness as JSON text, and machines are inserted
 * straight into the database. SetUp lays down the workspace template and then initializes it
 * before the test body runs. The workspace path is used by the helpers and is also put in
 * ORVEL_OS_WORKSPACE_ROOT.
 */
#pragma once
// A temporary workspace driven through the command dispatcher, for the vault
// command tests, and a stand-in ssh client that runs the remote command here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_template.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace orvel::testing {

// Reads in binary, so the bytes come back as stored. A file that cannot be opened gives an empty
// string, not an error.
inline std::string read_vault_test_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the content can be read by the very next line of a test.
inline void write_vault_test_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class VaultCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(workspace());
        auto started = start_from_workspace_template(workspace(), *platform::credential_store());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // half-made workspace.
        ASSERT_TRUE(started.has_value()) << started.error();
        auto initialized = initialize_workspace(workspace());
        ASSERT_TRUE(initialized.has_value()) << initialized.error();
    }

    std::filesystem::path workspace() const { return folder_.path() / "workspace"; }
    std::filesystem::path vault() const { return workspace() / "memory" / "vault"; }
    std::filesystem::path outside() const { return folder_.path() / "outside"; }

    // Records a failed command and returns null, since an ASSERT cannot be used in a function that
    // returns a value. A test can check is_null before it reads members.
    nlohmann::ordered_json call_ok(std::string_view name, const nlohmann::json& arguments = nlohmann::json::object()) {
        const auto reply = harness_.call(name, arguments.dump());
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        if (reply.is_error) return nullptr;
        return nlohmann::ordered_json::parse(reply.json);
    }
    std::string call_error(std::string_view name, const nlohmann::json& arguments = nlohmann::json::object()) {
        return rejection_text(harness_.call(name, arguments.dump()));
    }

    WorkspaceDatabase database() { return open_workspace_db(workspace()).value(); }

    // A null ssh_host is stored as SQL NULL, while a blank string is stored as given, so tests can
    // stage both.
    void add_machine(const std::string& id, const std::string& name, const char* ssh_host) {
        auto db = database();
        ASSERT_TRUE(db.run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, status, "
                           "updated_at) VALUES (?1, ?2, 'worker', 'linux', ?3, 0, '[]', 'online', "
                           "'2026-01-01T00:00:00Z')",
                           id, name, ssh_host ? std::optional<std::string>(ssh_host) : std::nullopt)
                        .has_value());
    }

    // A folder on PATH whose "ssh" runs the last argument with sh here; the
    // host "failhost" reports failure after running it.
    void use_local_ssh_stand_in() {
        const auto bin = folder_.path() / "bin";
        std::filesystem::create_directories(bin);
        // Shifting until two arguments are left drops the options before the host: for "ssh -o X
        // host cmd", host ends up in $1 and cmd in $2.
        write_vault_test_file(bin / "ssh",
                              "#!/bin/sh\n"
                              "while [ $# -gt 2 ]; do shift; done\n"
                              "target=$1\n"
                              "sh -c \"$2\"\n"
                              "status=$?\n"
                              "[ \"$target\" = failhost ] && exit 1\n"
                              "exit $status\n");
        // Without the execute bit the search along PATH would pass over the script.
        std::filesystem::permissions(bin / "ssh", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The folder goes first so that this ssh is found before an installed one. The old PATH
        // stays, because the remote commands still need the system's tools.
        environment_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    // Must stay above environment_, which takes its path from folder_: members are built in the
    // order of declaration and destroyed in reverse.
    TempFolder folder_{"orvel-vault-test"};
    ScopedEnvironment environment_{"ORVEL_OS_WORKSPACE_ROOT", (folder_.path() / "workspace").string()};
    CommandHarness harness_;
};

}  // namespace orvel::testing
