// The two workspace-file commands through the dispatcher, as the front end calls them.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "core/sha256.h"

namespace orvel::testing {
namespace {

using nlohmann::json;

// Drives the write and read commands with JSON arguments and compares whole replies, then checks
// the account's folder on disk, so a reply that looks right can't hide a misplaced or leftover
// file. Tests set the account through `workspace` before calling, since both commands work under
// the signed-in account's folder and refuse when nobody is signed in.
class ArtifactWorkspaceFileCommands : public ::testing::Test {
protected:
    CommandReply call(std::string_view name, const json& arguments) { return harness.call(name, arguments.dump()); }
    std::filesystem::path account_root(std::int64_t id) const {
        return workspace.root() / "files" / "accounts" / ("account." + std::to_string(id));
    }

    // Declared before `harness`, so it is destroyed after it.
    AccountWorkspace workspace;
    CommandHarness harness;
};

TEST_F(ArtifactWorkspaceFileCommands, WriteThenReadRoundTripsUnderTheSignedInAccount) {
    workspace.sign_in(7);
    const json bytes = {104, 105, 0, 255};
    // The explicit length keeps the bytes after the embedded NUL; without it the string would end
    // at "hi" and the hash would cover two bytes, not four.
    const std::string raw("hi\0\xff", 4);
    // The padded path lands in `notes/a.txt`, so the spaces are trimmed for the file's location. A
    // null `expectedHash` is accepted here with no file there yet.
    auto written = call("write_artifact_workspace_file",
                        {{"relativePath", " notes/a.txt "}, {"bytes", bytes}, {"expectedHash", nullptr}});
    ASSERT_FALSE(written.is_error) << written.json;
    EXPECT_EQ(written.json, json(sha256_hex(raw)).dump());
    EXPECT_TRUE(std::filesystem::is_regular_file(account_root(7) / "notes" / "a.txt"));

    auto read = call("read_artifact_workspace_file", {{"relativePath", " notes/a.txt "}});
    ASSERT_FALSE(read.is_error) << read.json;
    // Compared as text, so member order counts too. The path comes back as it was sent, spaces
    // included.
    EXPECT_EQ(read.json, R"({"relativePath":" notes/a.txt ","bytes":[104,105,0,255],"contentHash":")" +
                             sha256_hex(raw) + "\"}");

    // Another account sees its own folder only.
    workspace.sign_in(8);
    EXPECT_EQ(rejection_text(call("read_artifact_workspace_file", {{"relativePath", "notes/a.txt"}})),
              "workspace path is not a regular file");
}

TEST_F(ArtifactWorkspaceFileCommands, RefusalsReachTheFrontEndAsTheirTexts) {
    workspace.sign_out();
    const std::string denied =
        "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations";
    EXPECT_EQ(rejection_text(call("read_artifact_workspace_file", {{"relativePath", "a.txt"}})), denied);
    EXPECT_EQ(rejection_text(call("write_artifact_workspace_file",
                                  {{"relativePath", "a.txt"}, {"bytes", json::array()}, {"expectedHash", nullptr}})),
              denied);

    workspace.sign_in(7);
    // Normalized, this path would be `x`, still inside the account's folder; the `..` alone gets
    // it refused.
    EXPECT_EQ(rejection_text(call("write_artifact_workspace_file",
                                  {{"relativePath", "notes/../x"}, {"bytes", json::array()}, {"expectedHash", nullptr}})),
              "workspace path must be a non-empty relative path without traversal");
    // A given hash is checked against the file on disk, so a file that doesn't exist fails the
    // lookup, not the comparison.
    EXPECT_EQ(rejection_text(call("write_artifact_workspace_file",
                                  {{"relativePath", "a.txt"}, {"bytes", {1}}, {"expectedHash", "00"}})),
              "unable to verify current workspace file: No such file or directory");
    // 256 is one past the largest byte, and is refused, not wrapped to 0.
    EXPECT_EQ(rejection_text(call("write_artifact_workspace_file",
                                  {{"relativePath", "a.txt"}, {"bytes", {256}}, {"expectedHash", nullptr}})),
              "invalid args `bytes` for command `write_artifact_workspace_file`: invalid value: integer `256`, "
              "expected a byte (a whole number from 0 to 255)");
    // Neither refused write to `a.txt` under account 7 may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(account_root(7) / "a.txt"));
}

}  // namespace
}  // namespace orvel::testing
