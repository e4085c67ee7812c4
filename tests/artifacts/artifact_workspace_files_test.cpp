/*
 * Checks reading and writing of files beneath an account's approved root, using real folders,
 * links and pipes. The fixture prepares a writable scope for one account and a folder beside that
 * root which stands for everything the scope must not reach. Cases plant files directly through
 * the filesystem helpers, call the code under test with that scope, and then compare error texts
 * exactly and look at the disk again. The look at the disk matters because a refusal must also
 * leave nothing behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "artifacts/artifact_workspace_files.h"
#include "artifacts/artifact_test_workspace.h"
#include "core/sha256.h"

namespace orvel::artifacts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTraversal = "workspace path must be a non-empty relative path without traversal";
constexpr std::string_view kEscapes = "workspace path escapes its approved root";
constexpr std::string_view kNotRegular = "workspace path is not a regular file";
// The hash that a write of zero bytes answers.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a case reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened also yields an empty string, so comparisons here use contents
    // that are not empty.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ArtifactWorkspaceFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto prepared = prepare_artifact_workspace_scope(workspace.root(), "account.7", true);
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        scope = *prepared;
        // Inside the temporary workspace, so it is cleaned up with it, yet not under
        // files/accounts/account.7.
        outside = workspace.root() / "outside";
        fs::create_directories(outside);
    }

    fs::path in_root(std::string_view relative) const { return scope.approved_root / std::string(relative); }
    // Turns success into a marker, so one string comparison covers both results and a mismatch
    // prints the actual error.
    std::string read_error(std::string_view relative) const {
        auto read = read_artifact_workspace_bytes(scope, relative);
        return read ? std::string("<read>") : read.error();
    }
    // By default no hash is expected, which lets the write go ahead without comparing the current
    // contents.
    std::string write_error(std::string_view relative, std::string_view bytes = "x",
                            std::optional<std::string> expected = std::nullopt) const {
        auto written = write_artifact_workspace_bytes(scope, relative, bytes, expected);
        return written ? std::string("<written>") : written.error();
    }

    testing::TestWorkspace workspace;
    ArtifactWorkspaceScope scope;
    fs::path outside;
};

TEST_F(ArtifactWorkspaceFiles, ScopeLivesUnderTheAccountsFolderOfItsAccount) {
    EXPECT_EQ(scope.approved_root, workspace.root() / "files" / "accounts" / "account.7");
    EXPECT_TRUE(fs::is_directory(scope.approved_root));
    // Accepting account.07 would give one account number two folder names, so the leading zero is
    // refused.
    auto refused = prepare_artifact_workspace_scope(workspace.root(), "account.07", false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "artifact owner account ref is invalid");
    EXPECT_FALSE(fs::exists(workspace.root() / "files" / "accounts" / "account.07"));
}

// The Windows forms ("\" as separator, a drive letter) are refused as well:
// the same front end sends them on both systems.
TEST_F(ArtifactWorkspaceFiles, PathsThatLeaveOrNameNoRelativeFileAreRefusedBeforeAnyLookup) {
    write_file(in_root("notes/a.txt"), "a");
    // The last entry needs its explicit length of 3, because a view built from the bare literal
    // would end at the NUL and be the ordinary name "a". The entry a/.. is refused although it
    // would resolve to the root itself, so what counts is the presence of .. and not where the
    // path ends up.
    const std::string_view refused[] = {
        "notes/../secret.txt", "..", "a/..", "/etc/passwd", "\\x", "C:\\x", "c:x", "",
        "notes\\..\\secret.txt", std::string_view("a\0b", 3),
    };
    for (auto path : refused) {
        EXPECT_EQ(read_error(path), kTraversal) << path;
        EXPECT_EQ(write_error(path), kTraversal) << path;
    }
    EXPECT_EQ(read_error("./notes/a.txt"), "<read>");
    EXPECT_EQ(read_error("notes//a.txt"), "<read>");
    EXPECT_EQ(read_error("notes/..a"), kNotRegular);  // a plain name, just missing
}

TEST_F(ArtifactWorkspaceFiles, LinksOutOfTheRootAreRefusedForReadAndWriteAndTheOutsideFileKept) {
    write_file(outside / "secret.txt", "secret");
    fs::create_symlink(outside / "secret.txt", in_root("leak.txt"));
    fs::create_directory_symlink(outside, in_root("away"));
    EXPECT_EQ(read_error("leak.txt"), kEscapes);
    EXPECT_EQ(write_error("leak.txt"), kEscapes);
    EXPECT_EQ(read_error("away/secret.txt"), kEscapes);
    EXPECT_EQ(write_error("away/new.txt"), kEscapes);
    // The folder deeper does not exist yet, so the refusal has to come before missing parents are
    // created, or one would appear outside the root.
    EXPECT_EQ(write_error("away/deeper/new.txt"), kEscapes);
    EXPECT_EQ(file_text(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_FALSE(fs::exists(outside / "deeper"));
}

// The resolution checks names; a link swapped in after it is caught on what
// the read or the write actually opened.
TEST_F(ArtifactWorkspaceFiles, ALinkSwappedInAfterTheResolutionLeadsNowhere) {
    write_file(outside / "secret.txt", "secret");
    write_file(in_root("doc.txt"), "mine");
    auto read = read_artifact_workspace_bytes(scope, "doc.txt", [&] {
        fs::remove(in_root("doc.txt"));
        fs::create_symlink(outside / "secret.txt", in_root("doc.txt"));
    });
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kEscapes);

    fs::create_directories(in_root("sub"));
    auto written = write_artifact_workspace_bytes(scope, "sub/x.txt", "x", std::nullopt, [&] {
        // fs::remove throws on a folder that is not empty, so this also shows that the write has
        // put no temporary into sub before the callback runs.
        fs::remove(in_root("sub"));
        fs::create_directory_symlink(outside, in_root("sub"));
    });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), kEscapes);
    EXPECT_FALSE(fs::exists(outside / "x.txt"));
    // With no stray temporary in outside, secret.txt is its single entry and so the first one
    // listed.
    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "secret.txt");
}

TEST_F(ArtifactWorkspaceFiles, LinksThatStayInsideTheRootAreFollowed) {
    write_file(in_root("real/a.txt"), "inside");
    fs::create_symlink(in_root("real/a.txt"), in_root("alias.txt"));
    fs::create_directory_symlink(in_root("real"), in_root("linked"));
    EXPECT_EQ(read_artifact_workspace_bytes(scope, "alias.txt").value(), "inside");
    EXPECT_EQ(read_artifact_workspace_bytes(scope, "linked/a.txt").value(), "inside");
    ASSERT_TRUE(write_artifact_workspace_bytes(scope, "linked/b.txt", "b", std::nullopt).has_value());
    EXPECT_EQ(file_text(in_root("real/b.txt")), "b");
}

// A dangling link counts as missing: the move replaces the link itself, so its
// target outside the root is never created.
TEST_F(ArtifactWorkspaceFiles, ADanglingLinkAtTheTargetIsReplacedByTheFile) {
    fs::create_symlink(outside / "never.txt", in_root("dangling.txt"));
    ASSERT_TRUE(write_artifact_workspace_bytes(scope, "dangling.txt", "mine", std::nullopt).has_value());
    EXPECT_FALSE(fs::is_symlink(in_root("dangling.txt")));
    EXPECT_EQ(file_text(in_root("dangling.txt")), "mine");
    EXPECT_FALSE(fs::exists(outside / "never.txt"));
}

TEST_F(ArtifactWorkspaceFiles, OnlyRegularFilesAreRead) {
    fs::create_directories(in_root("folder"));
    ASSERT_EQ(::mkfifo(in_root("pipe").c_str(), 0600), 0);
    EXPECT_EQ(read_error("missing.txt"), kNotRegular);
    EXPECT_EQ(read_error("folder"), kNotRegular);
    EXPECT_EQ(read_error("pipe"), kNotRegular);  // and returns instead of waiting for a writer
}

TEST_F(ArtifactWorkspaceFiles, WritesCreateMissingFoldersAndAnswerTheHashTheReadGives) {
    // Length 10 counts the NUL: 3 + 1 + 6. Without it the string would stop after "two" and the
    // case would not test binary contents.
    const std::string bytes("two\0levels", 10);
    auto written = write_artifact_workspace_bytes(scope, "a/b/c.txt", bytes, std::nullopt);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, sha256_hex(bytes));
    EXPECT_EQ(read_artifact_workspace_bytes(scope, "a/b/c.txt").value(), bytes);
    EXPECT_EQ(sha256_hex(read_artifact_workspace_bytes(scope, "a/b/c.txt").value()), *written);
    for (const auto& entry : fs::directory_iterator(in_root("a/b")))
        EXPECT_EQ(entry.path().filename(), "c.txt") << "a temporary stayed behind";

    EXPECT_EQ(write_artifact_workspace_bytes(scope, "empty.txt", "", std::nullopt).value(), kEmptySha);
    EXPECT_EQ(fs::file_size(in_root("empty.txt")), 0u);
}

TEST_F(ArtifactWorkspaceFiles, AnExpectedHashMustBeTheCurrentContentsExactly) {
    write_file(in_root("doc.txt"), "v1");
    const auto current = sha256_hex(std::string_view("v1"));
    std::string upper = current;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The comparison is of exact text, so the same digest in upper case fails. An empty string is
    // still an expectation, unlike std::nullopt, and fails too.
    EXPECT_EQ(write_error("doc.txt", "v2", upper), "workspace file content hash does not match expected hash");
    EXPECT_EQ(write_error("doc.txt", "v2", std::string()), "workspace file content hash does not match expected hash");
    EXPECT_EQ(file_text(in_root("doc.txt")), "v1");
    EXPECT_EQ(write_error("doc.txt", "v2", current), "<written>");
    EXPECT_EQ(file_text(in_root("doc.txt")), "v2");

    // With an expected hash the current file must be readable, so a missing file is an error and
    // is not created.
    EXPECT_EQ(write_error("new.txt", "x", current),
              "unable to verify current workspace file: No such file or directory");
    EXPECT_FALSE(fs::exists(in_root("new.txt")));
    EXPECT_EQ(write_error("new.txt", "x"), "<written>");  // no expectation: created

    fs::create_directories(in_root("folder"));
    // The same folder fails at different steps: with a hash, when the current contents are read;
    // without one, when the finished file is moved over the folder.
    EXPECT_EQ(write_error("folder", "x", current), "unable to verify current workspace file: Is a directory");
    EXPECT_EQ(write_error("folder", "x"), "unable to atomically replace workspace file: Is a directory");
    EXPECT_TRUE(fs::is_directory(in_root("folder")));
}

TEST_F(ArtifactWorkspaceFiles, ContentsAreCappedBothWays) {
    const auto limit = kMaxArtifactWorkspaceFileBytes;
    const std::string too_many(limit + 1, 'x');
    EXPECT_EQ(write_error("big.bin", too_many), "workspace file bytes exceed the 16 MiB limit");
    EXPECT_FALSE(fs::exists(in_root("big.bin")));

    write_file(in_root("big.bin"), "");
    // resize_file extends the file with zero bytes, so the size is reached without writing the
    // contents out. One byte over the limit is refused, and a file of exactly the limit is read.
    fs::resize_file(in_root("big.bin"), limit + 1);
    EXPECT_EQ(read_error("big.bin"), "workspace file is larger than the 16 MiB limit");
    fs::resize_file(in_root("big.bin"), limit);
    EXPECT_EQ(read_artifact_workspace_bytes(scope, "big.bin").value().size(), limit);
}

TEST_F(ArtifactWorkspaceFiles, AScopeGrantsOnlyWhatWasAskedFor) {
    auto read_only = prepare_artifact_workspace_scope(workspace.root(), "account.7", false).value();
    EXPECT_TRUE(read_only.grants_read);
    EXPECT_FALSE(read_only.grants_write);
    // The scope names the same folder as the fixture's, which exists and is writable, so it is the
    // missing grant that refuses.
    auto written = write_artifact_workspace_bytes(read_only, "a.txt", "x", std::nullopt);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "workspace permission scope does not grant this operation");
    EXPECT_FALSE(fs::exists(in_root("a.txt")));
}

TEST_F(ArtifactWorkspaceFiles, TheReadAnswerKeepsThePathAsGiven) {
    // The bytes are printed as unsigned numbers: 0xff gives 255, where a signed char would give
    // -1. The spaces around the path stay.
    EXPECT_EQ(ArtifactWorkspaceFile_write_json(" notes/a.txt ", std::string("\x00\xff", 2), "h"),
              R"({"relativePath":" notes/a.txt ","bytes":[0,255],"contentHash":"h"})");
    EXPECT_EQ(ArtifactWorkspaceFile_write_json("e", "", kEmptySha),
              std::string(R"({"relativePath":"e","bytes":[],"contentHash":")") + std::string(kEmptySha) + "\"}");
}

}  // namespace
}  // namespace orvel::artifacts
