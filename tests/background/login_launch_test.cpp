/*
 * Checks how starting at login is switched on and off through a desktop entry in the XDG autostart
 * folder. The tests enable, query and disable the entry through the login launch object and then
 * look at the file itself, or plant a file and query it. The text of the entry and the choice of
 * folder are also tested directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "account/account_test_support.h"
#include "platform/desktop/login_launch.h"
#include "platform/process.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;

// Points XDG_CONFIG_HOME at a folder named after the process id, so the user's own autostart
// entries are left alone. config must stay declared first, because the other two members are
// initialized from it.
struct XdgAutostart : ::testing::Test {
    fs::path config = fs::temp_directory_path() / ("orvel-autostart-test-" + std::to_string(::getpid()));
    ScopedEnvironment variable{"XDG_CONFIG_HOME", config.string()};
    fs::path entry = config / "autostart" / "com.vaskerune.orvelos.desktop";
    ~XdgAutostart() override {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(config, ignored);
    }
};

TEST_F(XdgAutostart, EntryAppearsAndDisappears) {
    auto launch = platform::make_xdg_autostart_login_launch("com.vaskerune.orvelos", "/opt/ORVEL OS/orvel-os");
    EXPECT_EQ(launch->is_registered().value(), false);
    EXPECT_TRUE(launch->disable()) << "disabling a missing entry succeeds";
    ASSERT_TRUE(launch->enable());
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(launch->is_registered().value(), true);

    std::ifstream file(entry);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The space in the program path forces the quotes; the argument stays outside them.
    EXPECT_NE(text.find("\nExec=\"/opt/ORVEL OS/orvel-os\" --background\n"), std::string::npos) << text;

    // Needs desktop-file-validate on the machine; without it the test fails at the assertion
    // below.
    auto validated = platform::run_process({.argv = {"desktop-file-validate", entry.string()}});
    ASSERT_TRUE(validated) << validated.error();
    EXPECT_TRUE(validated->succeeded()) << validated->standard_output << validated->standard_error;

    ASSERT_TRUE(launch->disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(launch->is_registered().value(), false);
}

TEST_F(XdgAutostart, HiddenEntriesAndUnreadableOnesAreToldApart) {
    auto launch = platform::make_xdg_autostart_login_launch("com.vaskerune.orvelos", "/usr/bin/orvel-os");
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=x\nExec=x\nHidden=true\n";
    // The file exists, but Hidden=true makes it count as not registered. That is a plain false,
    // whereas the folder below gives an error.
    EXPECT_EQ(launch->is_registered().value(), false);
    fs::remove(entry);
    fs::create_directory(entry);  // a folder where the file belongs cannot be read as an entry
    EXPECT_FALSE(launch->is_registered().has_value());
}

TEST_F(XdgAutostart, ProgramPathsAreQuotedOrRefused) {
    EXPECT_NE(platform::autostart_entry_text("/usr/bin/orvel-os").value().find("\nExec=/usr/bin/orvel-os --background\n"),
              std::string::npos);
    // The dollar sign forces quotes and a backslash, and that backslash is doubled again as a
    // string value in the entry. So a$b becomes a\\$b in the file, and 100% becomes 100%% because
    // a single percent sign starts a field code.
    EXPECT_NE(platform::autostart_entry_text("/opt/a$b/100%").value().find("Exec=\"/opt/a\\\\$b/100%%\" --background"),
              std::string::npos);
    // A line break would end the Exec line early, so the path is refused.
    EXPECT_FALSE(platform::autostart_entry_text("/opt/a\nb"));
    EXPECT_FALSE(platform::autostart_entry_text("relative/orvel-os"));
    // A relative XDG_CONFIG_HOME is not used, and without HOME there is no fallback, so no folder
    // can be named.
    ScopedEnvironment relative("XDG_CONFIG_HOME", "relative");
    ScopedEnvironment home("HOME", std::nullopt);
    EXPECT_FALSE(platform::autostart_folder());
}

}  // namespace
}  // namespace orvel
