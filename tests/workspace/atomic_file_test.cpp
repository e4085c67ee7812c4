/*
 * Checks that replacing a file writes a temporary beside the target and then moves it into place,
 * so a failed step leaves the old bytes and no stray file. Each test works in its own temporary
 * folder and judges the result by the names, contents or modes found on disk. The options covered
 * set the file mode, the temporary's name, a step on the folder, a hook before the move, the error
 * prefix and the refusal of linked folders.
 */
#include "workspace/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Binary mode compares the bytes as stored. A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare with a plain
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFile, ReplacesWholeThroughALinkedFolderAndLeavesNoTemporary) {
    TempFolder temp;
    const auto target = temp.path() / "state.json";
    ASSERT_TRUE(replace_file_atomically(target, "first"));
    ASSERT_TRUE(replace_file_atomically(target, "second"));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"state.json"});

    // Its present users keep writing through a linked folder.
    fs::create_directory(temp.path() / "real");
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
    ASSERT_TRUE(replace_file_atomically(temp.path() / "linked" / "file", "bytes"));
    EXPECT_EQ(read_file(temp.path() / "real" / "file"), "bytes");

    // The target's folder is not created on demand; the caller gets the system's own error text.
    const auto missing = replace_file_atomically(temp.path() / "missing" / "file", "bytes");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// The app's own files are written 0600 whatever the umask leaves; other
// writers keep the umask's mode.
TEST(AtomicFile, TheAppsOwnFilesAreTheUsersAlone) {
    TempFolder temp;
    // The umask belongs to the whole process, so it is set for the writes and then put back. With
    // 022, a file created as 0666 ends up as 0644.
    const mode_t previous = ::umask(022);
    const auto mode_of = [](const fs::path& path) {
        return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
    };
    ASSERT_TRUE(replace_file_atomically(temp.path() / "shared.txt", "x"));
    ASSERT_TRUE(replace_file_atomically(temp.path() / "own.json", "x", AtomicReplaceOptions{.file_mode = 0600}));
    // The list form takes no options here, yet its files must come out as 0600.
    const FileReplacement files[] = {{temp.path() / "a.json", "a"}, {temp.path() / "b.json", "b"}};
    ASSERT_TRUE(replace_files_atomically(files));
    ::umask(previous);
    EXPECT_EQ(mode_of(temp.path() / "shared.txt"), 0644u);
    EXPECT_EQ(mode_of(temp.path() / "own.json"), 0600u);
    EXPECT_EQ(mode_of(temp.path() / "a.json"), 0600u);
    EXPECT_EQ(mode_of(temp.path() / "b.json"), 0600u);
}

TEST(AtomicFile, OptionsChooseTheTemporaryTheFolderWorkAndTheMoveText) {
    TempFolder temp;
    const auto target = temp.path() / "doc";
    std::vector<std::string> seen_names;
    AtomicReplaceOptions options;
    // The callback receives only the file name, "doc", and not the whole path.
    options.temporary_name = [&](const fs::path& name) {
        seen_names.push_back(name.string());
        return "." + name.string() + ".fixed.tmp";
    };
    options.move_failure_prefix = "move failed: ";
    std::vector<std::string> during_move;
    // The hook runs once the temporary is written but before the move, so the listing shows
    // ".doc.fixed.tmp" and no "doc" yet.
    options.before_move = [&] { during_move = names_in(temp.path()); };
    ASSERT_TRUE(replace_file_atomically(target, "bytes", options));
    EXPECT_EQ(seen_names, std::vector<std::string>{"doc"});
    EXPECT_EQ(during_move, std::vector<std::string>{".doc.fixed.tmp"});
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"doc"});

    // A failed folder step writes nothing.
    AtomicReplaceOptions refusing;
    refusing.prepare_folder = [](int) -> Status { return fail("folder refused"); };
    const auto refused = replace_file_atomically(target, "other", refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "folder refused");
    EXPECT_EQ(read_file(target), "bytes");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"doc"});

    // The move's failure carries the prefix, and its temporary is removed.
    fs::create_directories(temp.path() / "busy" / "inside");
    const auto moved = replace_file_atomically(temp.path() / "busy", "bytes", options);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with("move failed: ")) << moved.error();
    // Some system text must follow the prefix, not the prefix alone.
    EXPECT_GT(moved.error().size(), std::string("move failed: ").size());
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"busy", "doc"}));

    fs::create_directory(temp.path() / "real");
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
    AtomicReplaceOptions unlinked;
    // Writing through a link works by default, as the first test shows; with this option it fails
    // before anything reaches the real folder.
    unlinked.refuses_linked_folder = true;
    const auto linked = replace_file_atomically(temp.path() / "linked" / "file", "bytes", unlinked);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "Not a directory");
    EXPECT_TRUE(fs::is_empty(temp.path() / "real"));
}

}  // namespace
}  // namespace orvel
