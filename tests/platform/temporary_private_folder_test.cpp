/*
 * Makes a temporary folder, writes a file in it and moves its ownership on, checking on the way
 * that both are closed to other users, that a name already taken is refused and that leaving the
 * scope deletes the folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/private_folder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryPrivateFolder, OnlyThisUserEntersAndItGoesWithItsLastOwner) {
    fs::path kept;
    {
        auto folder = platform::TemporaryPrivateFolder::create("orvel-private-test-");
        ASSERT_TRUE(folder) << folder.error();
        kept = folder->path();
        EXPECT_TRUE(kept.filename().string().starts_with("orvel-private-test-"));
        struct stat info {};
        ASSERT_EQ(::lstat(kept.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());

        const auto file = kept / "task.md";
        // The length 8 keeps the NUL in the middle, so a write that stopped at it would come back
        // as only line.
        ASSERT_TRUE(platform::write_new_private_file(file, std::string("line\0two", 8)));
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), std::string("line\0two", 8));

        // Nothing that stands there already is followed or reused.
        EXPECT_FALSE(platform::write_new_private_file(file, "again"));
        fs::create_symlink("/etc/hostname", kept / "planted");
        EXPECT_FALSE(platform::write_new_private_file(kept / "planted", "x"));

        // The path moves along and leaves folder empty, so only moved still has a folder to delete
        // at the closing brace.
        auto moved = std::move(*folder);
        EXPECT_EQ(moved.path(), kept);
        EXPECT_TRUE(folder->path().empty());
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace orvel
