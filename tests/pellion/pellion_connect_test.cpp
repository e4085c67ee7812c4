/*
 * Exercises the path from a runtime id to an open sign-in window: the id is matched, its
 * command-line tool is located, the sign-in argv goes to a terminal opener, and the forget and
 * availability hooks run once that opener succeeds. The fixture points HOME, PATH and the npm
 * prefix into a temporary folder, so a test decides which tools exist by writing scripts there.
 * Hooks from recording() stand in for the opener and log each call; the display test passes empty
 * hooks and reaches the real opener instead.
 */
#include "pellion/pellion_connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "pellion/pellion_test_files.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", (root.path() / "home").string());
        // The system folders stay behind the test's own bin, so scripts still find mv and sleep
        // while a tool written to bin is met first.
        env.set("PATH", (root.path() / "bin").string() + ":/usr/bin:/bin");
        env.set("NPM_CONFIG_PREFIX", (root.path() / "npm").string());
        env.set("NVM_BIN", std::nullopt);
        // An override inherited from the developer's shell would name another program than the
        // scripts written here.
        for (const char* name : {"ORVEL_PELLION_CLAUDE_BIN", "ORVEL_PELLION_CODEX_BIN", "ORVEL_PELLION_GROK_BIN"})
            env.set(name, std::nullopt);
    }
    // Hooks that record what the command did.
    PellionConnectHooks recording(Status open_result = {}) {
        PellionConnectHooks hooks;
        // The argv is stored before the result is returned, so a refused opening still leaves an
        // entry in opened. The hooks capture this and must not outlive the test object.
        hooks.open_terminal = [this, open_result](const std::vector<std::string>& argv) {
            opened.push_back(argv);
            return open_result;
        };
        hooks.forget_status = [this](PellionRuntimeKind kind) { forgotten.push_back(kind); };
        hooks.emit_availability = [this] { ++events; };
        return hooks;
    }
    testing::TempFolder root;
    testing::ScopedEnvironment env;
    std::vector<std::vector<std::string>> opened;
    std::vector<PellionRuntimeKind> forgotten;
    int events = 0;
};

TEST_F(ConnectTest, OnlyTheThreeRuntimeIdsConnect) {
    // hermes is installed here, so its refusal comes from the id and not from a missing tool.
    // Matching is exact: another case, a leading space or a shortened name is refused too.
    testing::write_script(root.path() / "bin" / "hermes", "exit 0");
    for (const char* id : {"hermes", "Codex", " codex", "claude", ""}) {
        auto result = pellion_connect_runtime(id, recording());
        ASSERT_FALSE(result) << id;
        EXPECT_EQ(result.error(), "Pellion runtime is not supported.");
    }
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(forgotten.empty());
    EXPECT_EQ(events, 0);
}

TEST_F(ConnectTest, EachRuntimeOpensItsOwnSignIn) {
    auto claude = testing::write_script(root.path() / "bin" / "claude", "exit 0");
    auto codex = testing::write_script(root.path() / "bin" / "codex", "exit 0");
    // This one is off PATH, in grok's own folder under HOME, so the test also covers that place.
    auto grok = testing::write_script(root.path() / "home" / ".grok" / "bin" / "grok", "exit 0");
    ASSERT_TRUE(pellion_connect_runtime("claude-code", recording()));
    ASSERT_TRUE(pellion_connect_runtime("codex", recording()));
    ASSERT_TRUE(pellion_connect_runtime("grok-cli", recording()));
    ASSERT_TRUE(pellion_connect_runtime("codex", recording())) << "a second call opens a second window";
    ASSERT_EQ(opened.size(), 4u);
    EXPECT_EQ(opened[0], (std::vector<std::string>{claude.string(), "auth", "login"}));
    EXPECT_EQ(opened[1], (std::vector<std::string>{codex.string(), "login", "--device-auth"}));
    EXPECT_EQ(opened[2], (std::vector<std::string>{grok.string(), "login", "--oauth"}));
    EXPECT_EQ(forgotten, (std::vector<PellionRuntimeKind>{PellionRuntimeKind::claude_code, PellionRuntimeKind::codex,
                                                          PellionRuntimeKind::grok_cli, PellionRuntimeKind::codex}));
    EXPECT_EQ(events, 4);
}

// With node.exe and the package script beside the shim, the argv names those two and the shim
// drops out. Nothing is run, so the script may be an empty file.
TEST_F(ConnectTest, ACodexShimStartsNodeWithThePackageScript) {
    fs::path folder = root.path() / "shim";
    auto shim = testing::write_script(folder / "codex.cmd", "exit 0");
    auto node = testing::write_script(folder / "node.exe", "exit 0");
    fs::path script = folder / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
    testing::write_file(script, "");
    env.set("ORVEL_PELLION_CODEX_BIN", shim.string());
    ASSERT_TRUE(pellion_connect_runtime("codex", recording()));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::vector<std::string>{node.string(), script.string(), "login", "--device-auth"}));
}

TEST_F(ConnectTest, FailuresChangeNothing) {
    // The lookup fails first here, so the opener is not reached.
    auto missing = pellion_connect_runtime("grok-cli", recording());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Grok CLI is not installed or is not discoverable. Install it, then use Recheck.");

    testing::write_script(root.path() / "bin" / "codex", "exit 0");
    // Now the tool is found and the opener refuses; its error text is appended to the message, and
    // neither the forget hook nor the event may follow.
    auto refused = pellion_connect_runtime("codex", recording(fail("no terminal")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "ORVEL OS could not open the Codex sign-in: no terminal");
    EXPECT_TRUE(forgotten.empty());
    EXPECT_EQ(events, 0);
}

TEST_F(ConnectTest, TheTerminalNeedsADisplay) {
    // The tool has to be found, or the call would fail before it gets to the display check.
    testing::write_script(root.path() / "bin" / "claude", "exit 0");
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    PellionConnectHooks hooks;
    auto result = pellion_connect_runtime("claude-code", hooks);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "ORVEL OS could not open the Claude Code sign-in: no graphical display is available for a terminal window");

    // With a display, the terminal emulator gets "-e" and the sign-in argv, and the call
    // returns without waiting for it: the terminal stays open until the test releases it
    // (or 30 s pass), so its end marker is not there yet when the call returns.
    fs::path seen = root.path() / "terminal-args";
    fs::path release = root.path() / "release";
    fs::path closed = root.path() / "terminal-closed";
    // The arguments go to a .part file that is then renamed, so seen appears with its full
    // content. The loop's 600 rounds of 0.05 s make up the 30 s limit.
    testing::write_script(root.path() / "bin" / "x-terminal-emulator",
                         "printf '%s\\n' \"$@\" > '" + seen.string() + ".part'; mv '" + seen.string() + ".part' '" +
                             seen.string() + "'\ni=0; until [ -e '" + release.string() +
                             "' ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done\n: > '" + closed.string() + "'");
    env.set("DISPLAY", ":99");
    ASSERT_TRUE(open_pellion_sign_in_terminal({"/opt/claude", "auth", "login"}));
    // This has to be checked before release is written, since after that the marker may appear at
    // any moment.
    EXPECT_FALSE(fs::exists(closed));
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(seen); }));
    EXPECT_EQ(testing::read_file(seen), "-e\n/opt/claude\nauth\nlogin\n");
    testing::write_file(release, "");

    // DISPLAY is still set, so this failure comes from the search for an emulator in a PATH
    // without one.
    env.set("PATH", (root.path() / "empty").string());
    auto no_terminal = open_pellion_sign_in_terminal({"/opt/claude", "auth", "login"});
    ASSERT_FALSE(no_terminal);
    EXPECT_NE(no_terminal.error().find("x-terminal-emulator"), std::string::npos);
}

}  // namespace
}  // namespace orvel
