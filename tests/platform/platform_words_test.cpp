/*
 * Checks the wording and names shown for this computer, using /bin/sh as the reference wherever a
 * shell would read the same text. Expected strings come from tables, and shell_output or a direct
 * run_process call shows what the shell makes of the input. Release files are written to a
 * temporary folder, so just the last check depends on the machine's own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/temp_folder.h"
#include "platform/platform_words.h"
#include "platform/process.h"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

// What /bin/sh makes of `command` with the environment variables given.
std::string shell_output(const std::string& command, std::vector<EnvironmentOverride> environment = {}) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", command};
    spec.environment = std::move(environment);
    auto ran = run_process(spec);
    // A failed run is reported here and yields an empty string, so the caller's own comparison
    // still runs.
    EXPECT_TRUE(ran && ran->succeeded()) << (ran ? ran->standard_error : ran.error());
    return ran ? ran->standard_output : "";
}

TEST(PlatformWords, TextsNameThisComputerAndItsLoginLaunch) {
    struct Case {
        std::string_view written;
        std::string_view shown;
    };
    // Replacement covers repeated phrases in one text, and dropping the leading "Windows" also
    // capitalises "login". Text without such a phrase, the empty one included, comes back
    // unchanged.
    constexpr Case cases[] = {
        {"Codex is not installed or is not discoverable on this PC.",
         "Codex is not installed or is not discoverable on this computer."},
        {"Runtimes installed on the PC running ORVEL OS.", "Runtimes installed on the computer running ORVEL OS."},
        {"There are no user workspaces on this PC yet.", "There are no user workspaces on this computer yet."},
        {"Windows login launch could not be disabled.", "Login launch could not be disabled."},
        {"this PC, and this PC again", "this computer, and this computer again"},
        {"Nothing platform-bound here.", "Nothing platform-bound here."},
        {"", ""},
    };
    for (auto c : cases) EXPECT_EQ(on_this_platform(c.written), c.shown) << c.written;
}

TEST(PlatformWords, AnEnvironmentPathIsOneTheShellExpands) {
    EXPECT_EQ(environment_path_text("ORVEL_JOB_DIR", "requests/<uuid>.json"), "$ORVEL_JOB_DIR/requests/<uuid>.json");
    EXPECT_EQ(environment_path_text("ORVEL_JOB_DIR", "acks/"), "$ORVEL_JOB_DIR/acks/");
    const auto text = environment_path_text("ORVEL_JOB_DIR", "acks/");
    // Inside double quotes the shell expands the variable and keeps the rest literal, and printf
    // %s adds no line end, so the output can be compared whole.
    EXPECT_EQ(shell_output("printf %s \"" + text + "\"", {{"ORVEL_JOB_DIR", "/run/jobs/s-1"}}), "/run/jobs/s-1/acks/");
}

TEST(PlatformWords, TheOsReleaseNameIsTheOneTheShellReads) {
    // `as_shell`: a shell that sources the text reads the same name; the others are
    // names not fit to show, or line ends a shell keeps.
    struct Case {
        std::string text;
        std::string name;
        bool as_shell = true;
    };
    // PRETTY_NAME wins wherever it stands in the file. When it is missing, empty or holds a
    // control character, NAME is used, as in the Gentoo and Void rows; with neither usable the
    // result is empty.
    const std::vector<Case> cases = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Fedora\nPRETTY_NAME='Fedora Linux 40 (Workstation Edition)'\n", "Fedora Linux 40 (Workstation Edition)"},
        {"# comment\n\nNAME=Arch\\ Linux\n", "Arch Linux"},
        {"PRETTY_NAME=\"A \\\"quoted\\\" \\$name \\\\ here\"\n", "A \"quoted\" $name \\ here"},
        {"PRETTY_NAME=\"Ubuntu 24.04 LTS\"\r\nNAME=\"Ubuntu\"\r\n", "Ubuntu 24.04 LTS", false},
        {"PRETTY_NAME=\nNAME=Gentoo\n", "Gentoo"},
        {"ID=alpine\nVERSION_ID=3.20\n", ""},
        {"PRETTY_NAME=\"bad\x01name\"\nNAME=Void\n", "Void", false},
        {"PRETTY_NAME=\"bad \xff byte\"\n", "", false},
    };
    orvel::testing::TempFolder folder("platform-words");
    for (const auto& c : cases) {
        EXPECT_EQ(os_release_name(c.text), c.name) << c.text;
        if (!c.as_shell) continue;
        const auto file = folder.path() / "os-release";
        // The temporary stream closes at the end of this statement, so the shell below reads the
        // full text. Each row overwrites the file of the one before.
        std::ofstream(file, std::ios::binary) << c.text;
        ProcessSpec spec;
        // With sh -c the first extra argument becomes $0, which hands over the path without
        // quoting it into the script. The ":-" form falls back on an empty value as well as an
        // unset one, as the Gentoo row needs.
        spec.argv = {"/bin/sh", "-c", ". \"$0\"; printf %s \"${PRETTY_NAME:-$NAME}\"", file.string()};
        auto ran = run_process(spec);
        ASSERT_TRUE(ran && ran->succeeded());
        EXPECT_EQ(ran->standard_output, c.name) << c.text;
    }
}

TEST(PlatformWords, ThisComputersOsComesFromTheFirstReleaseFileThere) {
    orvel::testing::TempFolder folder("platform-words");
    const auto first = folder.path() / "etc-os-release";
    const auto second = folder.path() / "lib-os-release";
    std::ofstream(second) << "PRETTY_NAME=\"Second\"\n";
    EXPECT_EQ(this_computer_os_name({first, second}), "Second");
    // The first file now exists but names nothing. The answer becomes "Linux", not "Second": a
    // later file is used when an earlier one cannot be read, not when it lacks a name.
    std::ofstream(first) << "ID=nothing\n";
    EXPECT_EQ(this_computer_os_name({first, second}), "Linux");
    EXPECT_EQ(this_computer_os_name({folder.path() / "missing"}), "Linux");
    // A folder in place of a file counts as unreadable, so the search moves on.
    EXPECT_EQ(this_computer_os_name({folder.path(), second}), "Second");

    // This machine's own file, as its shell reads it.
    const auto here = this_computer_os_name();
    EXPECT_FALSE(here.empty());
    if (fs::exists("/etc/os-release")) {
        // The nested defaults repeat the order under test: PRETTY_NAME, then NAME, then "Linux".
        EXPECT_EQ(here, shell_output(". /etc/os-release; printf %s \"${PRETTY_NAME:-${NAME:-Linux}}\""));
    }
}

}  // namespace
}  // namespace orvel::platform
