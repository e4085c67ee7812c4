#include "quarn/store/quarn_upkeep_memo.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

void write_file(const std::filesystem::path& path, const char* text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// An opening is skipped only for the very file an earlier opening of the same
// account brought up to date; a file moved over it, one made again under its
// name, another account or a missing file all have the steps run again.
TEST(QuarnUpkeepMemo, OnlyTheSameFileForTheSameAccountIsCurrent) {
    testing::TempFolder folder;
    const auto database = folder.path() / "orvel.db";
    write_file(database, "first");
    auto first = quarn_upkeep_file(database);
    ASSERT_TRUE(first);
    EXPECT_FALSE(is_quarn_upkeep_current(database, "account.1", first));

    remember_quarn_upkeep(database, "account.1", first);
    EXPECT_TRUE(is_quarn_upkeep_current(database, "account.1", quarn_upkeep_file(database)));
    EXPECT_FALSE(is_quarn_upkeep_current(database, "account.2", quarn_upkeep_file(database)));
    EXPECT_FALSE(is_quarn_upkeep_current(folder.path() / "other.db", "account.1", quarn_upkeep_file(database)));

    // Written in place it is still the same file.
    write_file(database, "first, changed");
    EXPECT_TRUE(is_quarn_upkeep_current(database, "account.1", quarn_upkeep_file(database)));

    // A restored copy moved over it.
    write_file(folder.path() / "restored.db", "restored");
    std::filesystem::rename(folder.path() / "restored.db", database);
    EXPECT_FALSE(is_quarn_upkeep_current(database, "account.1", quarn_upkeep_file(database)));

    remember_quarn_upkeep(database, "account.1", quarn_upkeep_file(database));
    EXPECT_TRUE(is_quarn_upkeep_current(database, "account.1", quarn_upkeep_file(database)));

    // Gone, then made again under the same name (the old one kept aside, so
    // its inode number cannot be handed out again).
    std::filesystem::rename(database, folder.path() / "aside.db");
    EXPECT_FALSE(quarn_upkeep_file(database));
    EXPECT_FALSE(is_quarn_upkeep_current(database, "account.1", quarn_upkeep_file(database)));
    write_file(database, "made again");
    EXPECT_FALSE(is_quarn_upkeep_current(database, "account.1", quarn_upkeep_file(database)));
}

}  // namespace
}  // namespace orvel
