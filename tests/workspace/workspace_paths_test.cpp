/*
 * Checks how environment variables decide the app data folder and the workspace root. The first
 * comes from XDG_DATA_HOME, then HOME, then the account's home; the second from
 * ORVEL_OS_WORKSPACE_ROOT, or else the default profile's folder under the app data folder. Cases
 * set the variables through an object scoped to each loop pass and build expected paths from
 * temporary folders. The last test calls a profile resolver directly to see its error text.
 */
#include "workspace/workspace_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "user_profiles/active_profile_workspace.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnvironment;

class PathsTempFolder : public testing::TempFolder {
public:
    PathsTempFolder() : testing::TempFolder("orvel-paths-test") {}
};

// Must stay relative: joining an absolute path with / would discard the folder on the left.
const fs::path kAppFolder = fs::path("com.vaskerune.orvelos") / "ORVEL_OS";

TEST(WorkspacePaths, AppDataDirFollowsXdgDataHomeThenHome) {
    PathsTempFolder data;
    PathsTempFolder home;
    struct Case {
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> xdg_state_home;
        fs::path expected;
    };
    const fs::path home_share = home.path() / ".local" / "share" / kAppFolder;
    // XDG_DATA_HOME counts only when absolute, so "", "relative/data" and "." all lead to
    // .local/share under HOME. Joining "" merely appends a separator, so the trailing slash in the
    // second case adds no path element.
    const Case cases[] = {
        {data.path().string(), std::nullopt, data.path() / kAppFolder},
        {data.path().string() + "/", std::nullopt, data.path() / "" / kAppFolder},
        {std::nullopt, std::nullopt, home_share},
        {"", std::nullopt, home_share},
        {"relative/data", std::nullopt, home_share},
        {".", "/state/is/only/the/fallback", home_share},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env;
        env.set("HOME", home.path().string());
        env.set("XDG_DATA_HOME", c.xdg_data_home);
        env.set("XDG_STATE_HOME", c.xdg_state_home);
        auto dir = resolve_app_data_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, c.expected) << c.xdg_data_home.value_or("(unset)");
        // Resolving creates nothing.
        EXPECT_FALSE(fs::exists(*dir));
    }
}

TEST(WorkspacePaths, EmptyOrRelativeHomeFallsBackToTheAccountHome) {
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("not/absolute")}) {
        ScopedEnvironment env;
        env.set("HOME", home);
        env.set("XDG_DATA_HOME", std::nullopt);
        auto dir = resolve_app_data_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_TRUE(dir->is_absolute()) << *dir;
        // The account's home differs between machines, so only the ending is compared.
        EXPECT_TRUE(dir->string().ends_with("/.local/share/com.vaskerune.orvelos/ORVEL_OS")) << *dir;
    }
}

TEST(WorkspacePaths, WorkspaceRootTrimsTheEnvironmentValueOrUsesTheDefaultProfile) {
    PathsTempFolder data;
    const fs::path default_workspace = data.path() / kAppFolder / "users" / "default";
    struct Case {
        const char* label;
        std::optional<std::string> value;
        fs::path expected;
    };
    // Trimming touches the ends only, so the two blanks inside "/srv/my  workspace" remain. A
    // relative root is accepted here, unlike a relative XDG_DATA_HOME. A value that is blank after
    // trimming, or not valid UTF-8, counts as unset.
    const Case cases[] = {
        {"as is", "/srv/orvel root", "/srv/orvel root"},
        {"blanks around", "  \t/srv/orvel\n ", "/srv/orvel"},
        {"unicode spaces around", "\u3000\u00A0/srv/orvel\u2003\u2028", "/srv/orvel"},
        {"inner blanks kept", " /srv/my  workspace ", "/srv/my  workspace"},
        {"relative kept", " relative/root ", "relative/root"},
        {"only blanks", " \t\r\n ", default_workspace},
        {"only unicode spaces", "\u00A0\u2003\u3000\u205F", default_workspace},
        {"empty", "", default_workspace},
        {"unset", std::nullopt, default_workspace},
        {"not valid UTF-8", "/srv/\xFF\xFEorvel", default_workspace},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env;
        // The data folder is the same for every case because the default profile is resolved once
        // per process; a new folder per case would not match the remembered result.
        env.set("XDG_DATA_HOME", data.path().string());
        env.set("ORVEL_OS_WORKSPACE_ROOT", c.value);
        auto root = resolve_workspace_root();
        ASSERT_TRUE(root) << c.label << ": " << root.error();
        EXPECT_EQ(*root, c.expected) << c.label;
    }
    // The default profile's workspace is created on demand.
    EXPECT_TRUE(fs::is_directory(default_workspace));
    // An explicit root is returned without being created, although two cases resolved to this one.
    EXPECT_FALSE(fs::exists("/srv/orvel"));
}

TEST(WorkspacePaths, ProfileWorkspaceErrorsPassThroughUnchanged) {
    PathsTempFolder data;
    // A file where the users folder should be.
    fs::create_directories(data.path() / kAppFolder);
    { std::ofstream(data.path() / kAppFolder / "users") << "not a folder"; }
    // The process keeps its first resolution, so a resolver of the test's own meets the fault.
    ActiveProfileResolver resolver;
    // Creating the users directory fails because a regular file already has that name.
    auto root = resolver.resolve(data.path() / kAppFolder);
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().starts_with("Unable to create the users folder: ")) << root.error();
}

}  // namespace
}  // namespace orvel
