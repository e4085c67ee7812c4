#include "workspace/workspace_privacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/ids.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class WorkspacePrivacy : public ::testing::Test {
protected:
    void SetUp() override {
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
    fs::create_symlink(outside, root / "vault" / "link.txt");

    ASSERT_TRUE(make_workspace_private(root));

    struct Case {
        const char* path;
        mode_t mode;
    };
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

}  // namespace
}  // namespace orvel
