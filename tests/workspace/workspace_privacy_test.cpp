/*
 * Checks the permission modes and refusals of two calls, make_workspace_private and
 * require_private_workspace_folders, on real folders. Each test lays out a tree under its own
 * temporary base, makes the call, and reads the resulting modes back with mode_of. The fixture
 * fixes the umask first, so the modes before the call are known as well.
 */
#include "workspace/workspace_privacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/ids.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be read
// gives 0, which matches none of the modes expected here. The mask keeps the setuid, setgid and
// sticky bits, so a stray one makes a comparison fail.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class WorkspacePrivacy : public ::testing::Test {
protected:
    void SetUp() override {
        // With umask 022 new folders come out as 0755 and new files as 0644, the "unchanged" modes
        // the tests compare with. The umask belongs to the whole process, so TearDown puts the
        // earlier one back.
        previous_umask_ = ::umask(022);
        base_ = fs::temp_directory_path() / ("orvel-privacy-test-" + new_uuid_v4_hex());
        fs::create_directories(base_);
    }
    void TearDown() override {
        ::umask(previous_umask_);
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }
    mode_t previous_umask_ = 022;
    fs::path base_;
};

TEST_F(WorkspacePrivacy, AFreshRootAndItsNewParentsAreTheUsersAlone) {
    const fs::path root = base_ / "data" / "workspace";
    ASSERT_TRUE(make_workspace_private(root));
    EXPECT_EQ(mode_of(base_ / "data"), 0700u);
    EXPECT_EQ(mode_of(root), 0700u);
    // An existing parent is not the workspace's to change.
    EXPECT_EQ(mode_of(base_), 0755u);
}

TEST_F(WorkspacePrivacy, AnOpenWorkspaceIsClosedButProjectFilesAndLinksKeepTheirModes) {
    const fs::path root = base_ / "workspace";
    for (const char* folder : {"system/memory", "vault", "agents/a1", "projects/p1/src"}) fs::create_directories(root / folder);
    for (const char* file : {"system/orvel.db", "system/orvel.db-wal", "system/account.json", "vault/provider.json",
                             "system/memory/m.db", "agents/a1/AGENT.md", "projects/p1/src/readme.md"})
        std::ofstream(root / file) << "x";
    ::chmod((root / "agents/a1/AGENT.md").c_str(), 0400);
    const fs::path outside = base_ / "outside.txt";
    std::ofstream(outside) << "not ours";
    // Were the mode change to go through this link, outside.txt would drop from 0644 to 0600.
    fs::create_symlink(outside, root / "vault" / "link.txt");

    ASSERT_TRUE(make_workspace_private(root));

    struct Case {
        const char* path;
        mode_t mode;
    };
    // The empty path stands for the root itself. The projects folder is closed to 0700, but what
    // lies below it keeps 0755 and 0644.
    const Case cases[] = {
        {"", 0700},
        {"system", 0700},
        {"system/memory", 0700},
        {"vault", 0700},
        {"agents/a1", 0700},
        {"projects", 0700},
        {"system/orvel.db", 0600},
        {"system/orvel.db-wal", 0600},
        {"system/account.json", 0600},
        {"vault/provider.json", 0600},
        {"system/memory/m.db", 0600},
        {"agents/a1/AGENT.md", 0400},  // read-only stays read-only
        {"projects/p1", 0755},
        {"projects/p1/src/readme.md", 0644},
    };
    for (const auto& c : cases) EXPECT_EQ(mode_of(root / c.path), c.mode) << c.path;
    EXPECT_EQ(mode_of(outside), 0644u) << "a link is never followed";
}

// The folders that hold what the app keeps: a root the user linked to a folder
// of theirs elsewhere is taken, its open folders closed; a link or a file put
// where system or vault stands, or another user's folder there, is refused by name.
TEST_F(WorkspacePrivacy, TheFoldersThatHoldTheWorkspaceAreTheUsersOrRefusedByName) {
    const fs::path elsewhere = base_ / "drive" / "workspace";
    fs::create_directories(elsewhere / "system");
    ::chmod((elsewhere / "system").c_str(), 0777);
    const fs::path root = base_ / "workspace";
    fs::create_directory_symlink(elsewhere, root);
    ASSERT_TRUE(require_private_workspace_folders(root));
    // The test never made vault, so its 0700 shows that the call creates a missing folder, here
    // through the linked root.
    for (const char* folder : {"", "system", "vault"}) EXPECT_EQ(mode_of(elsewhere / folder), 0700u) << folder;

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> put;
        std::string refusal;
    };
    std::vector<Case> cases = {
        {"a link as system", [&](const fs::path& at) { fs::create_directory_symlink(elsewhere, at); },
         " is not a folder (a link or a file stands there)"},
        {"a file as vault", [](const fs::path& at) { std::ofstream(at) << "x"; },
         " is not a folder (a link or a file stands there)"},
    };
    // Only root may give a folder to another user, so other users run just the first two cases.
    if (::geteuid() == 0)
        cases.push_back({"another user's system",
                         [](const fs::path& at) {
                             fs::create_directories(at);
                             ::chmod(at.c_str(), 0777);
                             // A failed ASSERT here leaves only the lambda; the loop below still
                             // goes on with its checks.
                             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                         },
                         " belongs to another user, nobody (uid 65534)"});
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path workspace = base_ / ("refused-" + std::to_string(index++));
        fs::create_directories(workspace);
        // The case's name picks the folder: one containing "vault" is put at vault, any other at
        // system. A new case must be named accordingly.
        const fs::path at = workspace / (std::string(c.name).find("vault") != std::string::npos ? "vault" : "system");
        c.put(at);
        const auto kept = require_private_workspace_folders(workspace);
        ASSERT_FALSE(kept);
        EXPECT_TRUE(kept.error().starts_with("ORVEL OS did not open the workspace: " + at.string() + c.refusal + ". "))
            << kept.error();
        EXPECT_NE(kept.error().find("start ORVEL OS again."), std::string::npos) << kept.error();
    }
}

}  // namespace
}  // namespace orvel
