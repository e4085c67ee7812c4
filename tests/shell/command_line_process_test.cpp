// The orvel-os executable's command line as a shell user meets it: help, the
// version and every refusal answer at once, on the right stream with the right
// exit status, and none of them touches a workspace, the state folders or a port.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"
#include "maintenance/update_installation.h"
#include "platform/process.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// One private set of folders for a single run of the program. The root folder is a member, so it
// exists before the constructor body fills it.
struct Folders {
    testing::TempFolder root{"orvel-command-line"};
    fs::path workspace() const { return root.path() / "workspace"; }

    // These names must match the ones run_program puts in the environment, since the folders have
    // to exist before the program starts.
    Folders() {
        for (const auto* name : {"workspace", "home", "state", "data", "config", "runtime"})
            fs::create_directories(root.path() / name);
    }

    // Everything inside the folders; empty when the program created nothing.
    std::vector<std::string> written() const {
        // The outer loop steps over the prepared folders and the inner one lists only their
        // contents, so the folders themselves are not reported. A file state/a/log would give
        // "state/a" and "state/a/log". Iteration order is unspecified, so compare with an empty
        // list or sort first.
        std::vector<std::string> out;
        for (const auto& folder : fs::directory_iterator(root.path()))
            for (const auto& entry : fs::recursive_directory_iterator(folder.path()))
                out.push_back(fs::relative(entry.path(), root.path()).string());
        return out;
    }
};

// Runs the program with its home, state and workspace variables pointing into the given folders,
// so whatever it writes there shows up in written().
platform::ProcessResult run_program(const std::string& program, const Folders& folders,
                                    std::vector<std::string> arguments, bool on_display = false) {
    platform::ProcessSpec spec;
    spec.argv = {program};
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    const auto at = [&](const char* name) { return (folders.root.path() / name).string(); };
    spec.environment = {{"ORVEL_OS_WORKSPACE_ROOT", folders.workspace().string()},
                        {"HOME", at("home")},
                        {"XDG_STATE_HOME", at("state")},
                        {"XDG_DATA_HOME", at("data")},
                        {"XDG_CONFIG_HOME", at("config")},
                        {"XDG_RUNTIME_DIR", at("runtime")},
                        {"DISPLAY", on_display ? std::optional<std::string>(":99") : std::nullopt},
                        {"WAYLAND_DISPLAY", std::nullopt}};
    // Bounds a run that starts serving instead of answering and exiting.
    spec.timeout = std::chrono::seconds(30);
    auto ran = platform::run_process(spec);
    // ASSERT_TRUE needs a function returning void, so a failed launch is recorded here and the
    // caller goes on with a default result.
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    return ran ? *ran : platform::ProcessResult{};
}

constexpr std::string_view kHint = "Try 'orvel-os --help' for more information.\n";

TEST(CommandLine, HelpVersionAndRefusalsAnswerWithoutTouchingAWorkspace) {
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string error_line;  // empty: standard error stays empty
    };
    // Status 0 goes with help and version, 2 with a refused command line. The third case shows
    // that help still answers after other valid options, and 99999 lies above the highest port,
    // 65535.
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"--browser-shell", "--port", "0", "--help"}, 0, ""},
        {{"--version"}, 0, ""},
        {{"--nonsense"}, 2, "orvel-os: unknown option '--nonsense'\n"},
        {{"--browser-shell", "--port"}, 2, "orvel-os: option '--port' needs a value: --port N\n"},
        {{"--port", "99999"}, 2, "orvel-os: --port needs a port number from 0 to 65535\n"},
        {{"somewhere"}, 2, "orvel-os: unexpected argument 'somewhere'\n"},
    };
    const std::string usage_start = "Usage: orvel-os ";
    for (const auto& c : cases) {
        // Fresh folders for each case, so nothing left by one run can count against the next.
        Folders folders;
        const auto ran = run_program(ORVEL_OS_EXECUTABLE, folders, c.arguments);
        const auto name = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(ran.exit_code, c.exit_code) << name << ran.standard_error;
        if (c.error_line.empty()) {
            EXPECT_EQ(ran.standard_error, "") << name;
        } else {
            // A refusal is exactly two lines, the reason and then the hint, with nothing on
            // standard output.
            EXPECT_EQ(ran.standard_error, c.error_line + std::string(kHint)) << name;
            EXPECT_EQ(ran.standard_output, "") << name;
        }
        // The last argument decides which answer is expected, so a new case needs at least one
        // argument and must put --help, -h or --version last.
        if (c.exit_code == 0 && c.arguments.back() != "--version") {
            EXPECT_TRUE(ran.standard_output.starts_with(usage_start)) << name << ran.standard_output;
            for (const auto* option : {"--browser-shell", "--port N", "--background", "--help", "--version"})
                EXPECT_NE(ran.standard_output.find(option), std::string::npos) << option;
        }
        if (c.arguments.back() == "--version") {
            EXPECT_EQ(ran.standard_output, "ORVEL OS " + std::string(kCurrentAppVersion) + "\n");
        }
        // Nothing started: no browser-shell address, no database, no state file.
        EXPECT_EQ(ran.standard_output.find("browser shell:"), std::string::npos) << name;
        EXPECT_EQ(folders.written(), std::vector<std::string>{}) << name;
    }
}

// A desktop start whose window library is missing stops before the workspace.
TEST(CommandLine, AMissingDesktopModuleStopsTheBuildWithItsReason) {
    const fs::path built(ORVEL_OS_EXECUTABLE);
    testing::TempFolder alone{"orvel-without-module"};
    const auto program = alone.path() / "orvel-os";
    std::error_code ec;
    // A hard link cannot cross file systems, so a temporary folder on another mount falls back to
    // a copy. The copy overwrites ec, so the check below sees the result of the last attempt.
    fs::create_hard_link(built, program, ec);
    if (ec) fs::copy_file(built, program, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The test means nothing if the module lies beside the program.
    ASSERT_FALSE(fs::exists(alone.path() / "orvel-os-desktop.so"));

    Folders folders;
    // No arguments and a display set: this is what asks for a desktop start.
    const auto ran = run_program(program.string(), folders, {}, true);
    EXPECT_EQ(ran.exit_code, 1) << ran.standard_error;
    EXPECT_TRUE(ran.standard_error.starts_with("error while building ORVEL OS: ")) << ran.standard_error;
    // The first newline is also the last character, so the message is one finished line. Empty
    // output would pass here, because npos equals 0 - 1 in size_t, but the prefix check above
    // catches it.
    EXPECT_EQ(ran.standard_error.find('\n'), ran.standard_error.size() - 1) << ran.standard_error;
    EXPECT_EQ(folders.written(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvel
