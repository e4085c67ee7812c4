#include "memory_vault/memory_vault_sync.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "agents/command_runners.h"
#include "memory_vault_test_support.h"
#include "workspace/memory_vault.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::read_vault_test_file;
using testing::write_vault_test_file;

class MemoryVaultSync : public testing::VaultCommandTest {};

// Gathers the paths into a set so that the checks do not depend on scan order. A path indexed
// twice would collapse into one entry, which is why the link test compares noteCount as well.
std::set<std::string> vault_relative_paths(nlohmann::ordered_json& state) {
    std::set<std::string> paths;
    for (const auto& note : state["memoryNotes"]) paths.insert(note["relativePath"].get<std::string>());
    return paths;
}

TEST_F(MemoryVaultSync, AFreshWorkspaceIndexesItsIndexNote) {
    EXPECT_EQ(read_vault_test_file(vault() / "ORVEL OS Context Index.md"), kMemoryVaultIndexNoteText);
    EXPECT_TRUE(fs::is_directory(vault() / ".obsidian"));
    auto state = call_ok("sync_memory_vault");
    // call_ok gives null after a failed command; stopping here keeps the lookups below from piling
    // up misleading failures.
    ASSERT_FALSE(state.is_null());
    EXPECT_EQ(state["memoryVault"]["status"], "indexed");
    EXPECT_EQ(state["memoryVault"]["noteCount"], 1);
    EXPECT_EQ(state["memoryVault"]["linkCount"], 4);
    EXPECT_EQ(state["memoryNotes"][0]["title"], "ORVEL OS Context Index");
    auto receipt = state["receipts"][0];
    EXPECT_EQ(receipt["action"], "Sync Memory Vault");
    EXPECT_EQ(receipt["target"], vault().string());
    EXPECT_EQ(receipt["result"], "indexed");
    EXPECT_EQ(receipt["proof"], "mode=read-only markdown scan\noutputs=memory/context-manifest.json, memory/notes.json");
    EXPECT_EQ(receipt["id"].get<std::string>().size(), 8u + 36u);
    EXPECT_TRUE(fs::exists(workspace() / "memory" / "context-manifest.json"));
    // An index note the user edited is never replaced.
    write_vault_test_file(vault() / "ORVEL OS Context Index.md", "mine");
    call_ok("sync_memory_vault");
    EXPECT_EQ(read_vault_test_file(vault() / "ORVEL OS Context Index.md"), "mine");
}

TEST_F(MemoryVaultSync, TheIndexSurvivesALinkLoopAndSkipsLinksOut) {
    write_vault_test_file(vault() / "sub" / "real.md", "# Real\n[[ORVEL OS Context Index]]");
    // A relative link resolves against its own folder, so loop leads to the vault's parent, from
    // which the vault can be entered again. sub/self leads back to sub, and sub/root to the vault
    // by its full path. A walk that followed these without a check would go round or list notes
    // twice.
    fs::create_directory_symlink("..", vault() / "loop");
    fs::create_directory_symlink(".", vault() / "sub" / "self");
    fs::create_directory_symlink(vault(), vault() / "sub" / "root");
    fs::create_directories(outside());
    write_vault_test_file(outside() / "secret.md", "# Secret");
    // The two file links differ only in where they lead: escape.md points out of the vault and is
    // left out, while alias.md points at a note inside it and is indexed under its own path.
    fs::create_symlink(outside() / "secret.md", vault() / "escape.md");
    fs::create_symlink(vault() / "sub" / "real.md", vault() / "alias.md");

    auto state = call_ok("sync_memory_vault");
    ASSERT_FALSE(state.is_null());
    EXPECT_EQ(vault_relative_paths(state), (std::set<std::string>{"ORVEL OS Context Index.md", "sub/real.md", "alias.md"}));
    EXPECT_EQ(state["memoryVault"]["noteCount"], 3);
    for (const auto& note : state["memoryNotes"]) {
        if (note["relativePath"] == "ORVEL OS Context Index.md") {
            // alias.md reads the same text as sub/real.md, so the one link in that text counts as
            // a backlink from both paths.
            EXPECT_EQ(note["backlinks"].get<std::set<std::string>>(), (std::set<std::string>{"sub/real.md", "alias.md"}));
        }
    }
}

TEST_F(MemoryVaultSync, LocalWalkRules) {
    // The extension is matched without regard to case, but of these .md alone counts: A.MD and
    // deep/b.Md are indexed, c.markdown and d.txt are not. Names that begin with a dot are passed
    // over, both folders (.trash, .obsidian) and files (.f.md).
    write_vault_test_file(vault() / "A.MD", "a");
    write_vault_test_file(vault() / "deep" / "b.Md", "b");
    write_vault_test_file(vault() / "c.markdown", "c");
    write_vault_test_file(vault() / "d.txt", "d");
    write_vault_test_file(vault() / ".trash" / "e.md", "e");
    write_vault_test_file(vault() / ".f.md", "f");
    write_vault_test_file(vault() / ".obsidian" / "g.md", "g");
    auto state = call_ok("sync_memory_vault");
    EXPECT_EQ(vault_relative_paths(state), (std::set<std::string>{"ORVEL OS Context Index.md", "A.MD", "deep/b.Md"}));

    // A note that is not UTF-8 fails the scan with the read error.
    write_vault_test_file(vault() / "bad.md", "\xff\xfe");
    // The byte 0xFF cannot occur in UTF-8. One such note refuses the whole sync instead of being
    // skipped, and the message names its full path.
    EXPECT_EQ(call_error("sync_memory_vault"),
              "Unable to read memory note " + (vault() / "bad.md").string() + ": stream did not contain valid UTF-8");
    // The unreadable note has to go first, or the next sync would fail again and not reach the
    // state that the following step needs.
    fs::remove(vault() / "bad.md");

    // A removed vault folder empties the index and says so.
    call_ok("sync_memory_vault");
    fs::remove_all(vault());
    EXPECT_EQ(call_error("sync_memory_vault"), "Memory vault does not exist: " + vault().string());
    // The command is refused, yet the clearing stays: the count is read from the database after
    // the error, so old notes do not outlive their folder.
    EXPECT_EQ(database().query_scalar<std::int64_t>("SELECT COUNT(*) FROM memory_notes").value(), 0);
}

TEST_F(MemoryVaultSync, ConfigureRefusalsTable) {
    // The host is three spaces: stored, but blank, which the last case below expects to count as
    // no SSH target.
    add_machine("m1", "Lab", "   ");
    struct Case {
        nlohmann::json input;
        std::string error;
    };
    // Ids are trimmed before the lookup: " m9 " is reported as m9, and " m1 " is found and gets as
    // far as the SSH check. Giving a machineId is enough to be treated as a machine vault, even
    // without a connectorKind.
    const std::vector<Case> cases = {
        {{{"rootPath", "   "}}, "Choose an Obsidian vault path."},
        {{{"rootPath", "/srv/v"}, {"connectorKind", "attached_machine"}}, "Choose a paired machine for this vault connector."},
        {{{"rootPath", "/srv/v"}, {"machineId", " m9 "}}, "Unknown machine id: m9"},
        {{{"rootPath", "/srv/v"}, {"machineId", " m1 "}}, "Attached-machine vaults require an SSH target."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_error("configure_memory_vault", {{"input", c.input}}), c.error) << c.input.dump();
    // A missing rootPath fails while the arguments are read and gets that step's wording, unlike a
    // blank one, which reaches the command's own check.
    EXPECT_EQ(call_error("configure_memory_vault", nlohmann::json{{"input", {{"name", "x"}}}}),
              "invalid args `input` for command `configure_memory_vault`: missing field `rootPath`");
}

TEST_F(MemoryVaultSync, ConfigureALocalFolderUnderHome) {
    const auto home = folder_.path() / "home";
    fs::create_directories(home / "notes");
    write_vault_test_file(home / "notes" / "ORVEL OS Context Index.md", "kept");
    // HOME points into the temporary folder, so expanding ~ stays inside the test.
    environment_.set("HOME", home.string());

    // The path is trimmed before ~ is expanded, and a blank name falls back to the default one.
    auto state = call_ok("configure_memory_vault", {{"input", {{"rootPath", " ~/notes "}, {"name", "  "}}}});
    ASSERT_FALSE(state.is_null());
    EXPECT_EQ(state["memoryVault"]["rootPath"], (home / "notes").string());
    EXPECT_EQ(state["memoryVault"]["name"], "ORVEL Vault");
    EXPECT_EQ(state["memoryVault"]["connectorKind"], "local_folder");
    EXPECT_EQ(state["memoryVault"]["status"], "indexed");
    EXPECT_EQ(read_vault_test_file(home / "notes" / "ORVEL OS Context Index.md"), "kept");
    EXPECT_TRUE(fs::is_directory(home / "notes" / ".obsidian"));

    struct Case {
        std::string text, expected;
    };
    // A leading ~ stands for HOME when it is alone or followed by either kind of slash, and a
    // doubled tilde gives the same folder: ~~/x becomes home/x. ~user/x is not looked up as
    // another user's home and stays as it is, like a relative path.
    for (const auto& c : std::vector<Case>{{"~", home.string()},
                                           {"~/notes", (home / "notes").string()},
                                           {"~\\notes", (home / "notes").string()},
                                           {"~~/x", (home / "x").string()},
                                           {"~user/x", "~user/x"},
                                           {"relative/x", "relative/x"}}) {
        EXPECT_EQ(expand_vault_root_path(c.text).value().string(), c.expected) << c.text;
    }
}

TEST_F(MemoryVaultSync, AnAttachedMachineVaultThroughTheSshClient) {
    use_local_ssh_stand_in();
    const auto remote = folder_.path() / "remote";
    write_vault_test_file(remote / "a.md", "# A\n[[b]]");
    // The machine scan takes .markdown files, which the local walk leaves out.
    write_vault_test_file(remote / "sub" / "b.markdown", "# B");
    write_vault_test_file(remote / ".obsidian" / "skip.md", "x");
    write_vault_test_file(remote / "locked.md", "x");
    // Without any permission bits an ordinary user cannot read this note; the scan is expected to
    // leave it out and still succeed.
    fs::permissions(remote / "locked.md", fs::perms::none);
    add_machine("m1", "Lab", "vaulthost");
    add_machine("m2", "Flaky", "failhost");
    // ssh reads an argument that begins with a dash as an option, so this host has to end in an
    // error instead of a connection.
    add_machine("m3", "Odd", "-oProxyCommand=exit 1");

    EXPECT_EQ(call_error("configure_memory_vault", {{"input", {{"rootPath", remote.string()}, {"machineId", "m2"}}}}),
              "Remote vault path is not readable: " + remote.string());
    // The message repeats ~/x as it was given, not a path under the local HOME.
    EXPECT_EQ(call_error("configure_memory_vault", {{"input", {{"rootPath", "~/x"}, {"machineId", "m1"}}}}),
              "Remote vault path is not readable: ~/x");
    EXPECT_TRUE(call_error("configure_memory_vault", {{"input", {{"rootPath", remote.string()}, {"machineId", "m3"}}}})
                    .starts_with("Unable to run ssh for -oProxyCommand"));

    // The trailing slash must not leak into the notes' relative paths, which are expected as a.md
    // and sub/b.markdown.
    auto state = call_ok("configure_memory_vault", {{"input", {{"rootPath", remote.string() + "/"}, {"machineId", "m1"}}}});
    ASSERT_FALSE(state.is_null());
    EXPECT_EQ(state["memoryVault"]["name"], "Lab Vault");
    EXPECT_EQ(state["memoryVault"]["connectorKind"], "attached_machine");
    EXPECT_EQ(state["memoryVault"]["machineId"], "m1");
    auto expected = std::set<std::string>{"a.md", "sub/b.markdown"};
    if (::geteuid() == 0) expected.insert("locked.md");  // root reads it anyway
    EXPECT_EQ(vault_relative_paths(state), expected);
    // Configuring a machine vault writes no index note into the remote folder.
    EXPECT_FALSE(fs::exists(remote / "ORVEL OS Context Index.md"));
    for (const auto& note : state["memoryNotes"]) EXPECT_EQ(note["source"], "vaulthost");

    // The folder new does not exist yet, so the save has to create it, and the apostrophe in the
    // content has to survive the remote shell.
    const auto path = (remote / "new" / "c.md").string();
    auto saved = call_ok("save_memory_file", {{"input", {{"path", path}, {"content", "it's here"}}}});
    ASSERT_FALSE(saved.is_null());
    EXPECT_EQ(read_vault_test_file(path), "it's here");
    EXPECT_TRUE(saved["state"]["receipts"][0]["proof"].get<std::string>().starts_with("target=vaulthost\npath=" + path));
    // The reply to a save calls the source remote vault, while reading the same file back gives
    // the ssh host.
    EXPECT_EQ(saved["file"]["source"], "remote vault");
    auto read = call_ok("read_memory_file", {{"path", path}});
    EXPECT_EQ(read["content"], "it's here");
    EXPECT_EQ(read["source"], "vaulthost");
    EXPECT_TRUE(call_error("read_memory_file", {{"path", (remote / "gone.md").string()}})
                    .starts_with("Unable to read remote memory file: "));
    // The single quotes are closed, the apostrophe is added inside double quotes, and the single
    // quotes open again. The shell joins 'it', "'" and 's' into the one word it's.
    EXPECT_EQ(quote_posix_shell_argument("it's"), "'it'\"'\"'s'");
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

TEST(MemoryVaultWalk, TheNoteLimitIsCheckedOncePerFolder) {
    testing::TempFolder folder{"orvel-vault-walk"};
    for (int i = 0; i < 3; ++i) testing::write_vault_test_file(folder.path() / ("n" + std::to_string(i) + ".md"), "x");
    // Blank filler notes bring the list to one below the limit, so the folder is entered and its
    // three files are all added: limit - 1 + 3 = limit + 2. A check for each file would have
    // stopped at the limit.
    std::vector<MemoryNote> notes(kMemoryVaultScanLimit - 1);
    ASSERT_TRUE(walk_memory_vault_folder(folder.path(), folder.path(), notes).has_value());
    EXPECT_EQ(notes.size(), kMemoryVaultScanLimit + 2);
    // The list is now past the limit, so walking the same folder again succeeds but adds nothing.
    ASSERT_TRUE(walk_memory_vault_folder(folder.path(), folder.path(), notes).has_value());
    EXPECT_EQ(notes.size(), kMemoryVaultScanLimit + 2);
    EXPECT_EQ(notes.back().source, "vault");
}

}  // namespace
}  // namespace orvel
