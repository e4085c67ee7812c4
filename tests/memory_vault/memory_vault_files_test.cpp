/*
 * Checks loading and saving vault notes through the app's commands, against real files in a test
 * vault. A path must first pass the text rules on extension and root, and links on disk are then
 * checked as well. A save compares the hash the caller loaded, writes the file and records a
 * receipt. File contents are read back directly from disk, so a reply that claims a save is not
 * taken at its word.
 */
#include "memory_vault/memory_file.h"

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "memory_vault_test_support.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::read_vault_test_file;
using testing::write_vault_test_file;

// Gives the fixture a suite name of its own. The path tables below need no vault and use a
// different name, since GoogleTest does not allow TEST and TEST_F in one suite.
class MemoryVaultFiles : public testing::VaultCommandTest {};

TEST(MemoryVaultFilePaths, ValidationAndRemoteParentTables) {
    struct Case {
        std::string path, expected;
    };
    // The last column holds either the accepted path or the error text. The accepted path is
    // trimmed but keeps its capitals, so "  /v/NOTE.MD " becomes /v/NOTE.MD. The .. row is refused
    // even though its text starts with the root.
    for (const auto& c : std::vector<Case>{{"  ", "Choose a memory file to load."},
                                           {"/v/a.txt", "Memory editor only writes Markdown files."},
                                           {"/v2/a.md", "Memory file must stay inside the configured vault root."},
                                           {"/v/../a.md", "Memory file must stay inside the configured vault root."},
                                           {"  /v/NOTE.MD ", "/v/NOTE.MD"},
                                           {"/v/x.markdown", "/v/x.markdown"}}) {
        const auto checked = validate_memory_file_path("/v", c.path);
        // Folds success and failure into one string, so one comparison covers both kinds of row.
        EXPECT_EQ(checked ? *checked : checked.error(), c.expected) << c.path;
    }
    // Without a folder part the answer is a dot, and a file directly under / is treated the same
    // way.
    EXPECT_EQ(remote_parent_folder("a.md"), ".");
    EXPECT_EQ(remote_parent_folder("/a.md"), ".");
    EXPECT_EQ(remote_parent_folder("/srv/vault/x/a.md"), "/srv/vault/x");
}

TEST_F(MemoryVaultFiles, ANoteWithFrontMatterRoundTrips) {
    const auto path = (vault() / "projects" / "plan.md").string();
    // Mixes quotes, a CRLF among LF line ends and letters outside ASCII, so any rewriting of line
    // ends or encoding would show up in the byte comparison.
    const std::string content = "---\ntitle: Plan \"Q3\"\ntags: [ops]\n---\n# Plan\n#ops see [[Roadmap]]\r\nünïcode\n";
    // The path is padded with blanks, which must be removed before the file is created.
    auto saved = call_ok("save_memory_file", {{"input", {{"path", "  " + path + " "}, {"content", content}}}});
    ASSERT_FALSE(saved.is_null());
    // In alphabetical order file would come before state, so this pins the order in which the
    // reply is written.
    EXPECT_EQ(saved.begin().key(), "state");
    EXPECT_EQ(saved["file"]["relativePath"], "projects/plan.md");
    EXPECT_EQ(saved["file"]["source"], "local filesystem");
    EXPECT_EQ(read_vault_test_file(path), content);

    auto read = call_ok("read_memory_file", {{"path", path}});
    EXPECT_EQ(read["content"], content);
    // The hash covers the exact content, which lets a caller send it back later as previousHash.
    EXPECT_EQ(read["hash"], sha256_hex(content));
    using Texts = std::vector<std::string>;
    EXPECT_EQ(read["frontmatter"].get<Texts>(), (Texts{"title: Plan \"Q3\"", "tags: [ops]"}));
    EXPECT_EQ(read["tags"].get<Texts>(), Texts{"ops"});
    EXPECT_EQ(read["links"].get<Texts>(), Texts{"Roadmap"});

    // The index row written by the save, then again by a scan, keeps the same extraction.
    auto state = call_ok("sync_memory_vault");
    // The loop skips the notes with other paths, so without this flag the test would pass even if
    // the saved note were absent from the index.
    bool found = false;
    for (const auto& note : state["memoryNotes"]) {
        if (note["path"] != path) continue;
        found = true;
        EXPECT_EQ(note["title"], "Plan");
        EXPECT_EQ(note["frontmatter"], read["frontmatter"]);
        EXPECT_EQ(note["hash"], read["hash"]);
    }
    EXPECT_TRUE(found);
    // Scanning only reads the note, so its bytes must be the same as after the save.
    EXPECT_EQ(read_vault_test_file(path), content);
}

TEST_F(MemoryVaultFiles, SaveChecksTheLoadedHashAndLeavesAReceipt) {
    const auto path = (vault() / "a.md").string();
    // Sends no previousHash, which is how a new file is created without a comparison.
    auto first = call_ok("save_memory_file", {{"input", {{"path", path}, {"content", "one"}}}});
    ASSERT_FALSE(first.is_null());
    // The receipt of this save is expected at index 0 of the list.
    auto receipt = first["state"]["receipts"][0];
    EXPECT_EQ(receipt["action"], "Save Memory File");
    EXPECT_EQ(receipt["target"], "a.md");
    EXPECT_EQ(receipt["result"], "saved");
    // The proof holds the full path and the hash of the new content, while the target above is
    // relative to the vault.
    EXPECT_EQ(receipt["proof"], "path=" + path + "\nmode=local memory write\nsudo=false\nhash=" + sha256_hex("one"));
    EXPECT_EQ(first["state"]["memoryVault"]["status"], "indexed");

    // The comparison comes before the write, so a refused save leaves the old text in place, as
    // the next check confirms.
    EXPECT_EQ(call_error("save_memory_file", {{"input", {{"path", path}, {"content", "two"}, {"previousHash", "stale"}}}}),
              "Memory file changed since it was loaded. Sync and reload before saving.");
    EXPECT_EQ(read_vault_test_file(path), "one");
    // A blank previous hash means no check; the loaded one lets the save through.
    call_ok("save_memory_file", {{"input", {{"path", path}, {"content", "two"}, {"previousHash", "  "}}}});
    // Uses the hash of "two", which is what the previous save left on disk. The hash of "one"
    // would be stale by now.
    call_ok("save_memory_file", {{"input", {{"path", path}, {"content", "three"}, {"previousHash", sha256_hex("two")}}}});
    EXPECT_EQ(read_vault_test_file(path), "three");

    const auto missing = (vault() / "new" / "b.md").string();
    // A previousHash requires the current file to be read, so a missing file is an error here and
    // not a new note. Only the start is compared, because the rest depends on the system's
    // message.
    EXPECT_TRUE(call_error("save_memory_file", {{"input", {{"path", missing}, {"content", "x"}, {"previousHash", "h"}}}})
                    .starts_with("Unable to read memory file at " + missing + ": "));
    // Reading applies the same extension rule as saving, and does so although this file does not
    // exist.
    EXPECT_EQ(call_error("read_memory_file", {{"path", (vault() / "x.txt").string()}}),
              "Memory editor only writes Markdown files.");
}

// The path text of each link looks correct, as it lies under the vault. Only following the links
// on disk shows where a write would land.
TEST_F(MemoryVaultFiles, ALinkInsideTheVaultPointingOutsideIsNeverWrittenThrough) {
    // Sets up three kinds of link: to an existing file, to a whole folder and to a file that does
    // not exist.
    fs::create_directories(outside());
    write_vault_test_file(outside() / "secret.md", "outside");
    fs::create_symlink(outside() / "secret.md", vault() / "escape.md");
    fs::create_directory_symlink(outside(), vault() / "linked");
    fs::create_symlink(outside() / "missing.md", vault() / "dangling.md");
    const std::string outside_text = "Memory file must stay inside the configured vault root.";

    // The last two names have no file yet, so the check must also resolve the folders above a new
    // note. For linked/deeper/new.md even the direct parent is missing.
    for (const auto& name : {"escape.md", "linked/secret.md", "linked/new.md", "linked/deeper/new.md"}) {
        const auto path = (vault() / name).string();
        EXPECT_EQ(call_error("save_memory_file", {{"input", {{"path", path}, {"content", "overwritten"}}}}), outside_text)
            << name;
        EXPECT_EQ(call_error("read_memory_file", {{"path", path}}), outside_text) << name;
    }
    EXPECT_EQ(read_vault_test_file(outside() / "secret.md"), "outside");
    // The refusal has to come before any folder or file is created, not only before the content is
    // written.
    EXPECT_FALSE(fs::exists(outside() / "new.md"));
    EXPECT_FALSE(fs::exists(outside() / "deeper"));

    // A dangling link is replaced by the note itself; nothing appears at its target.
    call_ok("save_memory_file", {{"input", {{"path", (vault() / "dangling.md").string()}, {"content", "inside"}}}});
    EXPECT_FALSE(fs::exists(outside() / "missing.md"));
    // The name now belongs to a regular file, so later saves can no longer end up at the old
    // target.
    EXPECT_FALSE(fs::is_symlink(vault() / "dangling.md"));
    EXPECT_EQ(read_vault_test_file(vault() / "dangling.md"), "inside");

    // The scaffolding never writes its index note through a link either.
    fs::remove(vault() / "ORVEL OS Context Index.md");
    fs::create_symlink(outside() / "index.md", vault() / "ORVEL OS Context Index.md");
    call_ok("sync_memory_vault");
    // The target never existed, so its presence after the sync would mean that the note was
    // written through the link.
    EXPECT_FALSE(fs::exists(outside() / "index.md"));

    // A link to a note inside the vault still reads and saves at its target.
    write_vault_test_file(vault() / "real.md", "real");
    fs::create_symlink(vault() / "real.md", vault() / "alias.md");
    // Links as such are not refused. What counts is that the resolved target lies inside the
    // vault.
    EXPECT_EQ(call_ok("read_memory_file", {{"path", (vault() / "alias.md").string()}})["content"], "real");
}

}  // namespace
}  // namespace orvel
