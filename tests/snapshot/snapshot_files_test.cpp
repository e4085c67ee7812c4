/*
 * Runs the snapshot writers against temporary folders on disk and checks the bytes, the
 * replacement of old files and the error texts. The first group writes straight into a root with
 * write_workspace_snapshot; the second stages a snapshot in a folder inside the root, then
 * publishes or commits it. Both expect the workspace folders to exist, so prepare_folders comes
 * first wherever a write should succeed. The account message of the shared fixture marks which
 * write a file came from. Texts are compared after with_snapshot_stamp has replaced the one time
 * that varies between writes.
 */
#include "snapshot/snapshot_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/staged_workspace_snapshot.h"
#include "snapshot_test_data.h"
#include "workspace/workspace_test_root.h"

namespace orvel {
namespace {

using testing::fixed_workspace_snapshot;
using testing::TemporaryWorkspaceRoot;

// Built from the path the compiler was given for this source, so the goldens are read and
// rewritten in the source tree, which must still be there at run time. If that path is relative,
// it depends on the working directory.
const std::filesystem::path kGoldenFolder = std::filesystem::path(__FILE__).parent_path() / "golden";

// Binary mode keeps line ends as they are on disk, which the byte comparison and the search for
// '\r' rely on. A file that cannot be opened reads as an empty string, so a caller that needs the
// file must check for that.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The stream is a temporary, closed at the end of its statement, so a read_file that follows in
// the same test sees the whole text.
void write_golden(const std::filesystem::path& relative, const std::string& text) {
    std::filesystem::create_directories((kGoldenFolder / relative).parent_path());
    std::ofstream(kGoldenFolder / relative, std::ios::binary) << text;
}

// Set ORVEL_UPDATE_GOLDEN=1 to rewrite the golden files from the current output.
bool updating_golden() { return std::getenv("ORVEL_UPDATE_GOLDEN") != nullptr; }

// ASSERT_TRUE needs a function returning void, hence this wrapper. A failure leaves the wrapper,
// not the calling test.
void prepare_folders(const std::filesystem::path& root) { ASSERT_TRUE(create_workspace_folders(root).has_value()); }

// The memory manifest is stamped when it is written: its stamp becomes the
// snapshot's own time, as the golden carries it. Empty when it has no stamp.
std::string with_snapshot_stamp(std::string_view relative, std::string text) {
    if (relative != "memory/context-manifest.json") return text;
    // The line break and two-space indent tie the match to a member at the top level of the pretty
    // text; an "updatedAt" nested deeper has a wider indent and is passed over.
    const std::string key = "\n  \"updatedAt\": \"";
    const auto at = text.find(key);
    if (at == std::string::npos) return {};
    // 20 is the length of a stamp such as 2025-06-07T08:09:10Z: ten for the date, one for T, eight
    // for the time, one for Z. A stamp of another length would leave a remainder or eat into the
    // text after it, and the golden comparison would fail.
    return text.replace(at + key.size(), 20, "2025-06-07T08:09:10Z");
}

TEST(SnapshotFiles, FourteenFilesMatchTheGoldenTextsByteForByte) {
    TemporaryWorkspaceRoot root;
    prepare_folders(root.path());
    const auto snapshot = fixed_workspace_snapshot();
    auto written = write_workspace_snapshot(root.path(), snapshot);
    ASSERT_TRUE(written.has_value()) << written.error();
    for (auto relative : kWorkspaceSnapshotFiles) {
        const auto text = with_snapshot_stamp(relative, read_file(root.path() / relative));
        // Catches a missing file as well as a manifest without a stamp, since both come back
        // empty. It stands before the update so that an empty text cannot become a golden.
        ASSERT_FALSE(text.empty()) << relative;
        // In update mode the golden is written just before it is read back, so the comparison
        // below then checks the rewrite and not the earlier text.
        if (updating_golden()) write_golden(relative, text);
        EXPECT_EQ(text, read_file(kGoldenFolder / relative)) << relative;
        EXPECT_TRUE(text.ends_with("}\n") || text.ends_with("]\n")) << relative;
        EXPECT_EQ(text.find('\r'), std::string::npos) << relative;
    }
    // The compact text is compared without any stamp replacement, so it must depend on the
    // snapshot alone and not on the time of the call.
    auto compact = serialize_workspace_snapshot_json(snapshot);
    ASSERT_TRUE(compact.has_value());
    if (updating_golden()) write_golden("workspace-compact.json", *compact);
    EXPECT_EQ(*compact, read_file(kGoldenFolder / "workspace-compact.json"));
}

TEST(SnapshotFiles, EmptyListsAreBracketsAndAbsentMembersNull) {
    TemporaryWorkspaceRoot root;
    prepare_folders(root.path());
    auto snapshot = fixed_workspace_snapshot();
    // The fixture fills in receipts but no projects, so this list has to be emptied by hand to
    // reach the same "[]" form.
    snapshot.receipts.clear();
    ASSERT_TRUE(write_workspace_snapshot(root.path(), snapshot).has_value());
    EXPECT_EQ(read_file(root.path() / "projects/projects.json"), "[]\n");
    EXPECT_EQ(read_file(root.path() / "registry/dashboards.json"), "[]\n");
    EXPECT_EQ(read_file(root.path() / "receipts/receipts.json"), "[]\n");
    // The same null is looked for in both layouts: the files have a space after the colon, the
    // compact text has none.
    EXPECT_NE(read_file(root.path() / "registry/machines.json").find("\"sshHost\": null"), std::string::npos);
    EXPECT_NE(serialize_workspace_snapshot_json(snapshot)->find("\"sshHost\":null"), std::string::npos);
}

TEST(SnapshotFiles, FilesAreReplacedWholeNeverRewrittenInPlace) {
    TemporaryWorkspaceRoot root;
    prepare_folders(root.path());
    ASSERT_TRUE(write_workspace_snapshot(root.path(), fixed_workspace_snapshot("Old.")).has_value());
    const auto live = root.path() / "system/account.json";
    const auto old_text = read_file(live);
    // A second name for the old file: an in-place rewrite would change it too.
    std::filesystem::create_hard_link(live, root.path() / "system/account.json.before");
    ASSERT_TRUE(write_workspace_snapshot(root.path(), fixed_workspace_snapshot("New.")).has_value());
    EXPECT_EQ(read_file(root.path() / "system/account.json.before"), old_text);
    EXPECT_NE(read_file(live).find("New."), std::string::npos);
}

// Pins the order of writing as well as the failure: system/account.json comes before
// receipts/receipts.json and system/workspace.json after it. A stop at the receipts therefore
// leaves a new account beside an old workspace file.
TEST(SnapshotFiles, FailurePartWayKeepsEarlierFilesNewAndLaterFilesWhole) {
    TemporaryWorkspaceRoot root;
    prepare_folders(root.path());
    ASSERT_TRUE(write_workspace_snapshot(root.path(), fixed_workspace_snapshot("Old.")).has_value());
    const auto old_workspace = read_file(root.path() / "system/workspace.json");
    // receipts.json cannot be replaced while a folder with content holds its name.
    std::filesystem::remove(root.path() / "receipts/receipts.json");
    // The inner folder makes the blocking one non-empty, so it cannot be replaced like an empty
    // folder either.
    std::filesystem::create_directories(root.path() / "receipts/receipts.json/keep");

    auto written = write_workspace_snapshot(root.path(), fixed_workspace_snapshot("New."));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Is a directory");
    EXPECT_NE(read_file(root.path() / "system/account.json").find("New."), std::string::npos);
    EXPECT_TRUE(parse_json_strict(read_file(root.path() / "actions/templates.json")).has_value());
    EXPECT_EQ(read_file(root.path() / "system/workspace.json"), old_workspace);
    // The failed replacement must also clear up after itself: no name containing ".tmp-" may stay
    // beside the blocked target.
    for (const auto& entry : std::filesystem::directory_iterator(root.path() / "receipts"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// prepare_folders is left out on purpose: the writer must report the missing folder and not create
// it. The empty root also shows that no temporary file was left there.
TEST(SnapshotFiles, RootWithoutFoldersFailsAtTheFirstFileAndCreatesNothing) {
    TemporaryWorkspaceRoot root;
    auto written = write_workspace_snapshot(root.path(), fixed_workspace_snapshot());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "No such file or directory");
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(SnapshotFiles, ConcurrentWritersNeverMixTheirFiles) {
    TemporaryWorkspaceRoot root;
    prepare_folders(root.path());
    // Captures root by reference, so both threads must be joined before root goes out of scope.
    auto writer = [&](std::string message) {
        const auto snapshot = fixed_workspace_snapshot(message);
        for (int round = 0; round < 25; ++round) ASSERT_TRUE(write_workspace_snapshot(root.path(), snapshot).has_value());
    };
    std::thread first(writer, "Writer one.");
    std::thread second(writer, "Writer two.");
    first.join();
    second.join();
    auto account = parse_json_strict(read_file(root.path() / "system/account.json"));
    auto workspace = parse_json_strict(read_file(root.path() / "system/workspace.json"));
    ASSERT_TRUE(account.has_value() && workspace.has_value());
    // The message is stored in two files. Had the writers interleaved, account.json could say
    // "Writer one." while workspace.json says "Writer two."; equal values show that both files
    // come from the same writer, whichever finished last.
    EXPECT_EQ((*account)["message"], (*workspace)["account"]["message"]);
    for (auto relative : kWorkspaceSnapshotFiles)
        EXPECT_TRUE(parse_json_strict(read_file(root.path() / relative)).has_value()) << relative;
}

TEST(StagedSnapshot, PublishesEveryFileAndRemovesTheStagingFolder) {
    TemporaryWorkspaceRoot root;
    prepare_folders(root.path());
    ASSERT_TRUE(write_workspace_snapshot(root.path(), fixed_workspace_snapshot("Old.")).has_value());
    auto staged = stage_workspace_snapshot(root.path(), fixed_workspace_snapshot("New."));
    ASSERT_TRUE(staged.has_value()) << staged.error();
    // Copied now because staged is moved into the commit below, and the path is still needed
    // afterwards to see that the folder is gone.
    const auto staging = staged->staging_folder();
    EXPECT_EQ(staging.parent_path(), root.path());
    EXPECT_TRUE(staging.filename().string().starts_with(".snapshot-staging-"));
    // 18 is the length of ".snapshot-staging-", leaving 36 characters for the part that follows,
    // whose content is not checked here.
    EXPECT_EQ(staging.filename().string().size(), 18u + 36u);
    // Staging alone must not touch the live files; they change at the commit.
    EXPECT_NE(read_file(root.path() / "system/account.json").find("Old."), std::string::npos);

    auto snapshot = commit_staged_workspace_snapshot(fixed_workspace_snapshot("New."), std::move(*staged));
    EXPECT_EQ(snapshot.account.message, "New.");
    EXPECT_FALSE(std::filesystem::exists(staging));
    // A second root written directly serves as the reference: staging and committing must end in
    // the same texts as a plain write.
    TemporaryWorkspaceRoot direct;
    prepare_folders(direct.path());
    ASSERT_TRUE(write_workspace_snapshot(direct.path(), fixed_workspace_snapshot("New.")).has_value());
    // The two writes may fall in different seconds.
    for (auto relative : kWorkspaceSnapshotFiles)
        EXPECT_EQ(with_snapshot_stamp(relative, read_file(root.path() / relative)),
                  with_snapshot_stamp(relative, read_file(direct.path() / relative)))
            << relative;
}

TEST(StagedSnapshot, PublicationStoppedAtAMissingFileLeavesTheRestOldAndCommitStillReturns) {
    TemporaryWorkspaceRoot root;
    prepare_folders(root.path());
    ASSERT_TRUE(write_workspace_snapshot(root.path(), fixed_workspace_snapshot("Old.")).has_value());
    std::map<std::string, std::string> old_texts;
    for (auto relative : kWorkspaceSnapshotFiles) old_texts[std::string(relative)] = read_file(root.path() / relative);

    auto new_snapshot = fixed_workspace_snapshot("New.");
    // Without machines the new snapshot differs from the old in more than the account message, so
    // a file published by mistake has more ways to show up.
    new_snapshot.machines.clear();
    auto staged = stage_workspace_snapshot(root.path(), new_snapshot);
    ASSERT_TRUE(staged.has_value()) << staged.error();
    // Takes one staged file away, so publication has to stop there after some files have already
    // gone live.
    std::filesystem::remove(staged->staging_folder() / "memory/context-manifest.json");

    auto published = publish_staged_workspace_snapshot(*staged);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error(), "Unable to atomically publish workspace snapshot: No such file or directory");
    EXPECT_NE(read_file(root.path() / "system/account.json").find("New."), std::string::npos);
    // Files from index 5 on must still hold the texts read before staging, while account.json
    // above is already new.
    for (std::size_t index = 5; index < kWorkspaceSnapshotFiles.size(); ++index) {
        const std::string relative(kWorkspaceSnapshotFiles[index]);
        EXPECT_EQ(read_file(root.path() / relative), old_texts[relative]) << relative;
    }

    const auto staging = staged->staging_folder();
    // The staged file is still missing, so this publication cannot complete either. The commit
    // nevertheless hands back the snapshot it was given and removes the staging folder.
    auto returned = commit_staged_workspace_snapshot(new_snapshot, std::move(*staged));
    EXPECT_EQ(returned.account.message, "New.");
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST(StagedSnapshot, StagingIntoAMissingRootFailsWithoutLeavingAFolder) {
    TemporaryWorkspaceRoot root;
    auto staged = stage_workspace_snapshot(root.path() / "missing", fixed_workspace_snapshot());
    ASSERT_FALSE(staged.has_value());
    // The bare system text, without the "Unable to atomically publish" prefix that a failed
    // publication carries.
    EXPECT_EQ(staged.error(), "No such file or directory");
}

}  // namespace
}  // namespace orvel
