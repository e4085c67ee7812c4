/*
 * Tests what the app may hand to the desktop: folders to open, files to reveal, web addresses and
 * window colours. A recording opener takes the place of the real one, so nothing is launched and
 * the exact requests can be compared. Path, address and colour rules are tested by calling the
 * functions directly, while the commands run through CommandHarness with JSON arguments, which
 * also covers their replies and error texts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "background/background_test_support.h"
#include "background/shell_actions.h"
#include "background/window_chrome.h"
#include "commands/fake_command_shell.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Notes each request as one line of text, such as "open /path", before it looks at failure, so a
// request that is answered with an error is still in the list. Once failure is set, it applies to
// all later calls.
class RecordingOpener : public platform::DesktopOpener {
public:
    Status open_folder(const fs::path& folder) override { return record("open " + folder.string()); }
    Status reveal_item(const fs::path& item) override { return record("reveal " + item.string()); }
    Status open_uri(std::string_view uri) override { return record("uri " + std::string(uri)); }
    Status record(std::string call) {
        calls.push_back(std::move(call));
        if (failure) return fail(*failure);
        return {};
    }
    std::vector<std::string> calls;
    std::optional<std::string> failure;
};

struct ShellActions : ::testing::Test {
    CompanionWorkspace workspace;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    // Made canonical because accepted paths are resolved; if the workspace were reached through a
    // symlink, the expected texts would differ.
    fs::path root = fs::canonical(workspace.root());
    // Shares the root's full text as a prefix, so a check that compared only leading characters
    // would take this folder for part of the workspace.
    fs::path outside = fs::path(root.string() + "-outside");

    ShellActions() {
        // The replacement is process-wide, which is how the commands reach it; the destructor must
        // take it back for later tests.
        replace_desktop_opener_for_testing(opener);
        fs::create_directories(outside);
        fs::create_directories(root / "files" / "inner");
        std::ofstream(root / "files" / "run.sh") << "#!/bin/sh\n";
        // Lies inside the workspace by name but leads out of it, so only a check on the resolved
        // path can refuse it.
        fs::create_directory_symlink(outside, root / "files" / "escape");
    }
    ~ShellActions() override {
        replace_desktop_opener_for_testing(nullptr);
        std::error_code ignored;
        // outside is a sibling of the root, not a child, so it is removed separately.
        fs::remove_all(outside, ignored);
    }
};

TEST_F(ShellActions, PathsAreConfinedToTheWorkspace) {
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    };
    // The cases follow the order of the checks: blank, absolute, resolvable, inside the workspace.
    // "files" is refused although that folder exists under the root, and files/../.. resolves to
    // the root's parent. The root itself is accepted, and surrounding spaces are trimmed.
    const Case cases[] = {
        {"   ", "Folder path is blank."},
        {"files", "Folder shell actions require an absolute ORVEL OS path."},
        {"./files/inner", "Folder shell actions require an absolute ORVEL OS path."},
        {(root / "missing").string(), "Unable to resolve folder path: No such file or directory"},
        {(root / "files" / ".." / "..").string(), "Folder shell actions are limited to the ORVEL OS workspace."},
        {(root / "files" / "escape").string(), "Folder shell actions are limited to the ORVEL OS workspace."},
        {outside.string(), "Folder shell actions are limited to the ORVEL OS workspace."},
        {root.string(), ""},
        {"  " + (root / "files" / "inner").string() + " ", ""},
    };
    for (const auto& c : cases) {
        // An accepted path in a case that expects an error becomes "<accepted>", which gives a
        // readable mismatch and avoids asking a success for its error.
        auto resolved = resolve_workspace_folder_for_shell_action(root, c.path);
        if (c.error.empty()) EXPECT_TRUE(resolved) << c.path << ": " << resolved.error();
        else EXPECT_EQ(resolved ? std::string("<accepted>") : resolved.error(), c.error) << c.path;
    }
}

TEST_F(ShellActions, FoldersOpenAndFilesAreOnlyRevealed) {
    CommandHarness harness;
    auto folder = harness.call("open_local_path", nlohmann::json{{"path", (root / "files").string()}}.dump());
    ASSERT_FALSE(folder.is_error) << folder.json;
    EXPECT_EQ(nlohmann::json::parse(folder.json),
              (nlohmann::json{{"ok", true}, {"action", "open"}, {"path", (root / "files").string()}}));
    // Asking to open a file only reveals it, since opening a script such as run.sh might run it.
    // That is why the list below holds two identical reveal lines, the first of them from
    // open_local_path.
    auto file = harness.call("open_local_path", nlohmann::json{{"path", (root / "files" / "run.sh").string()}}.dump());
    ASSERT_FALSE(file.is_error) << file.json;
    auto reveal = harness.call("reveal_local_path", nlohmann::json{{"path", (root / "files" / "run.sh").string()}}.dump());
    EXPECT_EQ(nlohmann::json::parse(reveal.json)["action"], "reveal");
    EXPECT_EQ(opener->calls, (std::vector<std::string>{"open " + (root / "files").string(),
                                                       "reveal " + (root / "files" / "run.sh").string(),
                                                       "reveal " + (root / "files" / "run.sh").string()}));
    // An empty path gets as far as the blank check, whereas a request without the key already
    // fails when its arguments are read.
    EXPECT_EQ(rejection_text(harness.call("open_local_path", R"({"path": ""})")), "Folder path is blank.");
    EXPECT_NE(rejection_text(harness.call("open_local_path", "{}")).find("missing"), std::string::npos);
    // The opener's own text is kept and follows a fixed prefix.
    opener->failure = "Unable to start xdg-open: No such file or directory";
    EXPECT_EQ(rejection_text(harness.call("open_local_path", nlohmann::json{{"path", root.string()}}.dump())),
              "Unable to launch File Explorer: Unable to start xdg-open: No such file or directory");
}

TEST_F(ShellActions, OnlyHttpAndHttpsAddressesOpenAsWritten) {
    struct Case {
        std::string url;
        std::string outcome;  // the opened text, or the error
    };
    const Case cases[] = {
        {" https://x ", "uri https://x"},
        {"HTTPS://Example.org/a?b#c", "uri HTTPS://Example.org/a?b#c"},
        {"http://127.0.0.1:8080/", "uri http://127.0.0.1:8080/"},
        {"file:///etc/passwd", "External URL must use http or https."},
        {"javascript:alert(1)", "External URL must use http or https."},
        {"mailto:someone@example.org", "External URL must use http or https."},
        {"example.org/page", "External URL is invalid: relative URL without a base"},
        {"https://", "External URL is invalid: empty host"},
        {"https://x/a\tb", "External URL is invalid: invalid character"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so at(0) is the current request and an empty list proves that a
        // refused address never reached the opener.
        opener->calls.clear();
        auto opened = open_external_url(*opener, c.url);
        EXPECT_EQ(opened ? opener->calls.at(0) : opened.error(), c.outcome) << c.url;
        if (!opened) {
            EXPECT_TRUE(opener->calls.empty()) << c.url;
        }
    }
    opener->failure = "no handler";
    EXPECT_EQ(open_external_url(*opener, "https://x").error(),
              "Unable to open provider login in the default browser: no handler");
}

TEST(WindowChrome, ColourTextsParseByTheTable) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> rgb;  // 0xRRGGBB
    };
    // Spaces and leading # signs are dropped. Six hex digits are read and whatever follows is
    // ignored, so both "ff" and "zz" at the end are accepted. With three digits each one is
    // doubled: #abc gives AA, BB, CC. Five digits fit neither form.
    const Case cases[] = {
        {"#1e1e2e", 0x1E1E2Eu}, {"#abc", 0xAABBCCu},  {"##1e1e2e", 0x1E1E2Eu}, {"  1e1e2e  ", 0x1E1E2Eu},
        {"#1e1e2eff", 0x1E1E2Eu}, {"#1E1E2Ezz", 0x1E1E2Eu}, {"#12345", std::nullopt}, {"", std::nullopt},
        {"red", std::nullopt},    {"#ggg", std::nullopt}, {"#F8F", 0xFF88FFu},
    };
    for (const auto& c : cases) {
        auto parsed = parse_window_color(c.text);
        ASSERT_EQ(parsed.has_value(), c.rgb.has_value()) << c.text;
        if (parsed) {
            // Packs the channels for comparison: 1E, 1E and 2E become 0x1E1E2E. The assertion
            // above guarantees that c.rgb holds a value here.
            const auto rgb = static_cast<std::uint32_t>(parsed->red) << 16 |
                             static_cast<std::uint32_t>(parsed->green) << 8 | parsed->blue;
            EXPECT_EQ(rgb, *c.rgb) << c.text;
        }
    }
}

TEST(WindowChrome, NeedsTheMainWindowAndSkipsWhatDoesNotParse) {
    FakeWindows windows;
    // A colour that does not parse is skipped and the call still succeeds, even when both are
    // unusable.
    EXPECT_TRUE(apply_window_chrome(windows, "#1e1e2e", "nope"));
    EXPECT_TRUE(apply_window_chrome(windows, "", ""));
    // Without a window the call fails although both colours are valid.
    windows.windows.clear();
    EXPECT_EQ(apply_window_chrome(windows, "#1e1e2e", "#fff").error(), "main window is not available");

    CompanionReset reset;
    CommandHarness harness;
    EXPECT_EQ(rejection_text(harness.call("apply_window_chrome", R"({"captionColor": "#000", "textColor": "#fff"})")),
              "main window is not available");
    // captionColor is absent and textColor has the wrong type; the error has to name captionColor.
    auto missing = rejection_text(harness.call("apply_window_chrome", R"({"textColor": 5})"));
    EXPECT_NE(missing.find("captionColor"), std::string::npos) << missing;
}

}  // namespace
}  // namespace orvel
