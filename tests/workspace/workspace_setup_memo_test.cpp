/*
 * Checks when run_workspace_setup_once runs the set-up it is given and when it skips it. The
 * fixture's set-up counts its runs in runs_, so each test calls it repeatedly, changes the
 * database file or the path in between, and compares the count.
 */
#include "workspace/workspace_setup_memo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "workspace/workspace_test_root.h"

namespace orvel {
namespace {

using testing::TemporaryWorkspaceRoot;

class WorkspaceSetupMemo : public ::testing::Test {
protected:
    // The set-up writes its file into system, and an ofstream does not create missing folders.
    void SetUp() override { std::filesystem::create_directories(root_.path() / "system"); }

    // A set-up that makes the database file when it is missing and counts its runs.
    Status set_up_counted(const std::filesystem::path& root) {
        return run_workspace_setup_once(root, [&]() -> Status {
            ++runs_;
            if (!std::filesystem::exists(database())) std::ofstream(database()) << "db";
            return {};
        });
    }
    std::filesystem::path database() const { return root_.path() / "system" / "orvel.db"; }

    TemporaryWorkspaceRoot root_;
    int runs_ = 0;
};

TEST_F(WorkspaceSetupMemo, RunsOncePerRootWhateverItsSpelling) {
    ASSERT_TRUE(set_up_counted(root_.path()));
    ASSERT_TRUE(set_up_counted(root_.path()));
    ASSERT_TRUE(set_up_counted(root_.path() / "system" / ".."));
    // The link stands beside the root, not in it, so the root's own clean-up would miss it; the
    // test removes it by hand.
    const auto link = root_.path().string() + "-link";
    std::filesystem::create_directory_symlink(root_.path(), link);
    ASSERT_TRUE(set_up_counted(link));
    std::filesystem::remove(link);
    EXPECT_EQ(runs_, 1);
}

TEST_F(WorkspaceSetupMemo, ARemovedOrReplacedDatabaseIsSetUpAgain) {
    ASSERT_TRUE(set_up_counted(root_.path()));
    std::filesystem::remove(database());
    ASSERT_TRUE(set_up_counted(root_.path()));
    EXPECT_EQ(runs_, 2);

    // Another file renamed over it, as a restore puts a database back.
    const auto restored = root_.path() / "system" / "restored.db";
    std::ofstream(restored) << "restored";
    // The path never stops existing, so checking only that the file is there would miss the swap.
    // The count goes from 2 to 3 once, and the second call finds the new file remembered.
    std::filesystem::rename(restored, database());
    ASSERT_TRUE(set_up_counted(root_.path()));
    ASSERT_TRUE(set_up_counted(root_.path()));
    EXPECT_EQ(runs_, 3);
}

TEST_F(WorkspaceSetupMemo, AFailedSetUpIsNotRemembered) {
    auto failed = run_workspace_setup_once(root_.path(), [&]() -> Status {
        ++runs_;
        return fail("migration stopped");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "migration stopped");
    ASSERT_TRUE(set_up_counted(root_.path()));
    ASSERT_TRUE(set_up_counted(root_.path()));
    // One run failed and one succeeded; the third call was skipped.
    EXPECT_EQ(runs_, 2);
}

}  // namespace
}  // namespace orvel
