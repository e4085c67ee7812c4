/*
 * Runs fs.read, fs.list and fs.write against a real temporary folder and checks what they return,
 * what they refuse and what is left on disk. Tool calls go through run(), which hands the
 * fixture's resolved workspace context to the built-in executor. The workspace root is a
 * subfolder, so tests can place secrets beside it and build links that lead out. The larger
 * refusal tests compare the error text and then look at the disk again, because a correct message
 * alone would not show that nothing was written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "fixtures/temp_folder.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"
#include "quarn/tools/quarn_workspace_paths.h"
#include "workspace/app_state_places.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

class QuarnToolFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Canonical, because the tools report resolved paths: a link in the temporary path would
        // make comparisons with root fail. The extra ws level leaves room for files that are
        // outside the root but still inside the temporary folder.
        root = fs::canonical(workspace.path()) / "ws";
        fs::create_directories(root / "docs");
        context = *resolve_quarn_workspace_root(root);
    }

    void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    Result<BuiltinToolExecution> run(std::string_view tool, nlohmann::json arguments) {
        return execute_builtin_quarn_tool(context, tool, arguments);
    }
    // Collects names starting with .orvel-quarn-; the write test expects none once its calls are
    // done.
    std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(".orvel-quarn-")) names.push_back(name);
        }
        return names;
    }

    testing::TempFolder workspace{"quarn-fs"};
    fs::path root;
    QuarnToolContext context;
};

TEST_F(QuarnToolFsTest, ReadKeepsExactlyTheLimitAndMarksWhatWasCut) {
    // One file sits exactly at the 262144-byte limit and one a single byte above it, so an
    // off-by-one in either direction shows up.
    write_file(root / "exact.txt", std::string(262144, 'a'));
    write_file(root / "over.txt", std::string(262145, 'a'));
    auto exact = run("fs.read", {{"path", (root / "exact.txt").string()}});
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->result["content"].get<std::string>().size(), 262144u);
    EXPECT_EQ(exact->result["truncated"], false);
    EXPECT_EQ(exact->receipt_details["bytesReturned"], 262144);

    auto over = run("fs.read", {{"path", (root / "over.txt").string()}});
    ASSERT_TRUE(over) << over.error();
    const std::string content = over->result["content"];
    EXPECT_EQ(content, std::string(262144, 'a') + "\n[ORVEL output truncated at the configured limit]");
    EXPECT_EQ(over->result["truncated"], true);
    // The receipt counts the returned text with its marker: 262144 + 49 = 262193. The limit bounds
    // the file bytes, not the whole reply.
    EXPECT_EQ(over->receipt_details["bytesReturned"], 262193);
    EXPECT_EQ(over->receipt_details["toolId"], "fs.read");
    EXPECT_EQ(over->receipt_details["outcome"], "completed");
    EXPECT_EQ(over->receipt_details["path"], (root / "over.txt").string());
    EXPECT_EQ(over->summary, "Quarn read a workspace file");
    EXPECT_EQ(over->output, over->result);
}

TEST_F(QuarnToolFsTest, AMultibyteCharacterCutByTheLimitIsDroppedButTheSameDefectUncutIsRefused) {
    // 262143 ASCII bytes, then a 3-byte character across the limit.
    write_file(root / "cut.txt", std::string(262143, 'a') + "\xE2\x82\xAC" + "tail");
    // The limit falls after the first of the character's three bytes. That fragment is dropped, so
    // 262143 letters come back, one fewer than the limit, followed by the marker.
    auto cut = run("fs.read", {{"path", (root / "cut.txt").string()}});
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->result["content"], std::string(262143, 'a') + "\n[ORVEL output truncated at the configured limit]");

    // Five bytes, far below the limit: the same unfinished character is now the file's own
    // content, so the read fails instead of hiding it.
    write_file(root / "broken.txt", std::string("abc\xE2\x82"));
    EXPECT_EQ(run("fs.read", {{"path", (root / "broken.txt").string()}}).error(),
              "fs.read refused a non-UTF-8 or binary file");
    // The explicit length keeps the zero byte in the string. Zero is valid UTF-8, so it is
    // returned and not refused as binary.
    write_file(root / "nul.txt", std::string("a\0b", 3));
    EXPECT_EQ(run("fs.read", {{"path", (root / "nul.txt").string()}})->result["content"], std::string("a\0b", 3));
    write_file(root / "empty.txt", "");
    EXPECT_EQ(run("fs.read", {{"path", (root / "empty.txt").string()}})->result["content"], "");
}

TEST_F(QuarnToolFsTest, PathsOutsideTheRootAreRefusedWhateverTheRoute) {
    const fs::path outside = workspace.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "secret.txt", "secret");
    // This file really exists, so the docs/../docs/b case below fails because of its .. component
    // and not because of a missing file.
    write_file(root / "docs" / "b", "inside");
    fs::create_symlink(outside / "secret.txt", root / "escape.txt");
    fs::create_directory_symlink(outside, root / "escape-dir");

    const std::string refused =
        "Quarn workspace scope refused the path: Folder shell actions are limited to the "
        "ORVEL OS workspace.";
    const std::string traversal = "Quarn workspace paths refuse parent traversal components";
    struct Case {
        const char* tool;
        nlohmann::json arguments;
        std::string error;
    };
    // The traversal cases would land inside the root once normalised, yet they are refused: the
    // rule looks at the components, not the destination. A write may name a new file, but its
    // parent must exist, hence the resolve error for nowhere/x.txt.
    const Case cases[] = {
        {"fs.read", {{"path", (root / "escape.txt").string()}}, refused},
        {"fs.read", {{"path", (root / "escape-dir" / "secret.txt").string()}}, refused},
        {"fs.list", {{"path", (root / "escape-dir").string()}}, refused},
        {"fs.write", {{"path", (root / "escape-dir" / "new.txt").string()}, {"content", "x"}}, refused},
        {"fs.write", {{"path", (root / "escape.txt").string()}, {"content", "x"}}, refused},
        {"fs.read", {{"path", root.string() + "/docs/../docs/b"}}, traversal},
        {"fs.write", {{"path", root.string() + "/docs/../x.txt"}, {"content", "x"}}, traversal},
        {"fs.write",
         {{"path", (root / "nowhere" / "x.txt").string()}, {"content", "x"}},
         "Quarn workspace scope refused the path: Unable to resolve folder path: No such file or directory"},
        {"fs.write",
         {{"path", (root / "docs").string()}, {"content", "x"}},
         "fs.write requires a file path, not a directory"},
        {"fs.list", {{"path", (root / "docs" / "b").string()}}, "fs.list requires a directory"},
        {"fs.read", {{"path", (root / "docs").string()}}, "fs.read requires a regular file"},
    };
    for (const auto& c : cases) {
        auto outcome = run(c.tool, c.arguments);
        ASSERT_FALSE(outcome) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(outcome.error(), c.error) << c.tool << " " << c.arguments.dump();
    }
    // The link escape.txt points here, so a write that followed it would have changed this file.
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

// The app's own records share the workspace with the user's files; no name,
// link or second name of them reaches them through the file tools.
TEST_F(QuarnToolFsTest, TheAppsOwnRecordsAreRefusedWhateverTheRouteAndTheUsersFilesStayReachable) {
    // Covers whole app folders, single files in folders shared with the user, and names with a
    // varying part such as .snapshot-staging-0f4c.
    const char* records[] = {
        "system/account.json",      "system/workspace.lock",  "vault/provider.json",    "memory/vault.json",
        "memory/notes.json",        "memory/agent-links.json", "memory/context-manifest.json",
        "system/ombrel-sync.json",  "registry/machines.json", "agents/profiles.json", "registry/dashboards.json",
        "projects/projects.json",   "actions/templates.json", "receipts/receipts.json", "system/workspace.json",
        "files/.artifact-blobs/a/blob", "files/accounts/account.1/report.md", "coding/pellion/state.json",
        ".snapshot-staging-0f4c/system/account.json", "system/memory/accounts/account.1/orvel.db",
    };
    for (const char* record : records) {
        fs::create_directories((root / record).parent_path());
        write_file(root / record, "{\"email\":\"owner@example.test\"}\n");
    }
    // On a case-sensitive file system this is a different folder from system, yet the route below
    // expects it to be refused as system/.
    fs::create_directories(root / "SYSTEM");
    write_file(root / "SYSTEM" / "account.json", "case twin");
    // Three disguises for a record: a linked folder, a linked file and a hard link. A hard link
    // has no target path to resolve and its name gives nothing away, so that refusal has to come
    // from the file itself.
    fs::create_directory_symlink(root / "system", root / "docs" / "sys");
    fs::create_symlink(root / "vault" / "provider.json", root / "docs" / "provider-link.json");
    fs::create_hard_link(root / "system" / "account.json", root / "docs" / "account-copy.json");

    const std::string prefix = "Quarn workspace scope refused the path: ";
    const std::string tail = " holds ORVEL OS's own records, which the agent's file tools do not list, read or change.";
    struct Case {
        const char* tool;
        std::string path;
        // The place the message must name; empty where checking the message's start and end is
        // enough.
        std::string place;
    };
    std::vector<Case> cases;
    // Reads use relative paths and writes absolute ones, so both forms are tried on each record.
    for (const char* record : records) {
        cases.push_back({"fs.read", record, ""});
        cases.push_back({"fs.write", (root / record).string(), ""});
    }
    // The place named is the protected one, not the path given: docs/sys/account.json goes through
    // the link and is reported as system/. A trailing slash, a /./ or changed case must not
    // matter.
    const std::vector<Case> routes = {
        {"fs.list", "system", "system/"},
        {"fs.list", (root / "vault").string() + "/", "vault/"},
        {"fs.list", "files/.artifact-blobs", "files/.artifact-blobs/"},
        {"fs.list", ".snapshot-staging-0f4c", ".snapshot-staging-0f4c/"},
        {"fs.read", root.string() + "/./system/account.json", "system/"},
        {"fs.read", "SYSTEM/account.json", "system/"},
        {"fs.read", "docs/sys/account.json", "system/"},
        {"fs.list", "docs/sys", "system/"},
        {"fs.read", "docs/provider-link.json", "vault/"},
        {"fs.read", "docs/account-copy.json", "system/"},
        {"fs.write", (root / "docs" / "sys" / "new.txt").string(), "system/"},
        {"fs.write", (root / "vault" / "new.json").string(), "vault/"},
        {"fs.write", (root / "docs" / "provider-link.json").string(), "vault/"},
        {"fs.write", (root / "docs" / "account-copy.json").string(), "system/"},
        {"fs.write", (root / "Memory" / "Notes.json").string(), "memory/notes.json"},
    };
    // Without this parent the write to Memory/Notes.json could fail as an unresolvable folder and
    // say nothing about the records check. No file of that spelling is created, so a match has to
    // ignore case.
    fs::create_directories(root / "Memory");
    cases.insert(cases.end(), routes.begin(), routes.end());
    for (const auto& c : cases) {
        nlohmann::json arguments = {{"path", c.path}};
        if (std::string_view(c.tool) == "fs.write") arguments["content"] = "rewritten";
        auto outcome = run(c.tool, arguments);
        ASSERT_FALSE(outcome) << c.tool << " " << c.path << " -> " << outcome->result.dump();
        EXPECT_TRUE(outcome.error().starts_with(prefix) && outcome.error().ends_with(tail))
            << c.tool << " " << c.path << ": " << outcome.error();
        if (!c.place.empty()) {
            EXPECT_EQ(outcome.error(), prefix + c.place + tail) << c.tool << " " << c.path;
        }
    }
    // Looks at each record after the whole run, since a write through one of the links or the hard
    // link would have altered its contents.
    for (const char* record : records) EXPECT_EQ(read_file(root / record), "{\"email\":\"owner@example.test\"}\n");
    EXPECT_FALSE(fs::exists(root / "vault" / "new.json"));
    EXPECT_FALSE(fs::exists(root / "system" / "new.txt"));

    // Names that only look alike, and the rest of the shared folders, are the user's.
    fs::create_directories(root / "systemic");
    fs::create_directories(root / "projects" / "site");
    write_file(root / "memory" / "mine.md", "mine");
    // These sit beside protected names or resemble them: systemic against system, notes.json.bak
    // against notes.json. A plain prefix match would refuse them.
    const std::pair<const char*, std::string> reachable[] = {
        {"fs.write", "systemic/plan.txt"},       {"fs.write", "projects/site/notes.json"},
        {"fs.write", "memory/notes.json.bak"},   {"fs.read", "memory/mine.md"},
        {"fs.write", "files/report.md"},         {"fs.list", "."},
    };
    for (const auto& [tool, path] : reachable) {
        nlohmann::json arguments = {{"path", (root / path).string()}};
        if (std::string_view(tool) == "fs.write") arguments["content"] = "user's";
        auto outcome = run(tool, arguments);
        EXPECT_TRUE(outcome) << tool << " " << path << ": " << outcome.error();
    }
}

// Every place on the app's own list, as the app makes it, is refused to every
// file tool: read, listed, written over, or written into; a new place on the
// list is covered without a word here.
TEST_F(QuarnToolFsTest, EveryPlaceOnTheAppsOwnListIsRefusedToTheFileTools) {
    const std::string prefix = "Quarn workspace scope refused the path: ";
    const std::string tail = " holds ORVEL OS's own records, which the agent's file tools do not list, read or change.";
    // With an empty list the loop would pass without testing anything.
    ASSERT_FALSE(app_state_places().empty());
    for (const auto& place : app_state_places()) {
        const auto path = root / std::string(place.path);
        // The refusal names a folder with a trailing slash and a file without one, as in system/
        // and memory/notes.json.
        const std::string refusal = prefix + std::string(place.path) + (place.folder ? "/" : "") + tail;
        fs::create_directories(place.folder ? path : path.parent_path());
        // A folder place needs a file inside it to read and overwrite; a file place is its own
        // record.
        const auto record = place.folder ? path / "record.json" : path;
        write_file(record, "{\"kept\":true}\n");
        struct Use {
            const char* tool;
            fs::path path;
        };
        std::vector<Use> uses = {{"fs.read", record}, {"fs.write", record}};
        if (place.folder) {
            uses.push_back({"fs.list", path});
            uses.push_back({"fs.write", path / "new.txt"});
        }
        for (const auto& use : uses) {
            nlohmann::json arguments = {{"path", use.path.string()}};
            if (std::string_view(use.tool) == "fs.write") arguments["content"] = "rewritten";
            auto outcome = run(use.tool, arguments);
            ASSERT_FALSE(outcome) << use.tool << " " << use.path << " -> " << outcome->result.dump();
            EXPECT_EQ(outcome.error(), refusal) << use.tool << " " << use.path;
        }
        EXPECT_EQ(read_file(record), "{\"kept\":true}\n") << place.path;
        EXPECT_FALSE(fs::exists(path / "new.txt")) << place.path;
    }
    // The hand-over's socket among them: a program removing or replacing it is refused too.
    EXPECT_TRUE(std::ranges::any_of(app_state_places(), [](const auto& place) { return place.path == "launch.sock"; }));
}

// A relative path is taken from the root and then meets every check an absolute one meets.
TEST_F(QuarnToolFsTest, RelativePathsAreTakenFromTheRootAndConfinedAlike) {
    const fs::path outside = workspace.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "secret.txt", "secret");
    write_file(root / "docs" / "b", "inside");
    fs::create_symlink(outside / "secret.txt", root / "escape.txt");
    fs::create_directory_symlink(outside, root / "escape-dir");
    fs::create_symlink(root / "docs" / "b", root / "docs" / "inner-link");

    struct Accepted {
        const char* tool;
        std::string path;
        // The path the result must report: absolute, with links followed.
        fs::path resolved;
    };
    // Spaces around the path are trimmed, ./ and a trailing slash fall away, and docs/inner-link
    // is reported as docs/b, the file it names.
    const Accepted accepted[] = {
        {"fs.read", "docs/b", root / "docs" / "b"},
        {"fs.read", "  ./docs/b  ", root / "docs" / "b"},
        {"fs.read", "docs/inner-link", root / "docs" / "b"},
        {"fs.read", (root / "docs" / "b").string(), root / "docs" / "b"},
        {"fs.list", ".", root},
        {"fs.list", "docs", root / "docs"},
        {"fs.list", "./docs/", root / "docs"},
    };
    for (const auto& c : accepted) {
        auto outcome = run(c.tool, {{"path", c.path}});
        ASSERT_TRUE(outcome) << c.tool << " " << c.path << ": " << outcome.error();
        EXPECT_EQ(outcome->result["path"], c.resolved.string()) << c.tool << " " << c.path;
    }
    auto listed = run("fs.list", {{"path", "."}});
    std::vector<std::string> names;
    for (const auto& entry : listed->result["entries"]) names.push_back(entry["name"]);
    // Listing shows links that lead outside by name, though following them is refused. In byte
    // order the hyphen (0x2D) precedes the dot (0x2E), so escape-dir comes before escape.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "escape-dir", "escape.txt"}));

    const std::string outside_root =
        "Quarn workspace scope refused the path: Folder shell actions are limited to the ORVEL OS workspace.";
    const std::string traversal = "Quarn workspace paths refuse parent traversal components";
    const std::string missing = "Quarn workspace scope refused the path: Unable to resolve folder path: No such file or directory";
    struct Refused {
        const char* tool;
        std::string path;
        std::string error;
    };
    // Each kind of refusal has its own message: a .. component is traversal, outside paths and
    // escaping links are out of scope, and absent targets cannot be resolved. The path of three
    // blanks fails in argument reading, before it is treated as a path.
    const Refused refused[] = {
        {"fs.read", "../x", traversal},
        {"fs.read", "../outside/secret.txt", traversal},
        {"fs.list", "..", traversal},
        {"fs.write", "../x.txt", traversal},
        {"fs.write", "docs/../../x.txt", traversal},
        {"fs.read", (outside / "secret.txt").string(), outside_root},
        {"fs.list", outside.string(), outside_root},
        {"fs.write", (outside / "new.txt").string(), outside_root},
        {"fs.read", "escape.txt", outside_root},
        {"fs.read", "escape-dir/secret.txt", outside_root},
        {"fs.list", "escape-dir", outside_root},
        {"fs.write", "escape.txt", outside_root},
        {"fs.write", "escape-dir/new.txt", outside_root},
        {"fs.read", "nowhere.txt", missing},
        {"fs.write", "nowhere/x.txt", missing},
        {"fs.write", ".", "fs.write requires a file path, not a directory"},
        {"fs.write", "docs/", "fs.write requires a file path, not a directory"},
        {"fs.write", "   ", "Tool arguments require a non-empty path"},
        {"fs.read", "docs", "fs.read requires a regular file"},
        {"fs.list", "docs/b", "fs.list requires a directory"},
    };
    for (const auto& c : refused) {
        nlohmann::json arguments{{"path", c.path}};
        if (std::string_view(c.tool) == "fs.write") arguments["content"] = "x";
        auto outcome = run(c.tool, arguments);
        ASSERT_FALSE(outcome) << c.tool << " " << c.path;
        EXPECT_EQ(outcome.error(), c.error) << c.tool << " " << c.path;
    }
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    // Both ../x.txt and docs/../../x.txt would have landed here, one level above the root.
    EXPECT_FALSE(fs::exists(workspace.path() / "x.txt"));

    // A new file named relative to the root lands inside it.
    auto written = run("fs.write", {{"path", "docs/new.txt"}, {"content", "relative\n"}});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->result["path"], (root / "docs" / "new.txt").string());
    EXPECT_EQ(read_file(root / "docs" / "new.txt"), "relative\n");
}

TEST_F(QuarnToolFsTest, AFileOpenedAfterItsPathWasSwappedForAnEscapingLinkIsRefused) {
    const fs::path outside = workspace.path() / "outside.txt";
    write_file(outside, "secret");
    write_file(root / "a.txt", "fine");
    // The path is approved while a.txt is still an ordinary file; the swap comes afterwards. The
    // read must therefore check again when it opens the file, as the earlier approval says nothing
    // about what the name points to now.
    const fs::path checked = *resolve_existing_workspace_path(root, (root / "a.txt").string());
    fs::remove(root / "a.txt");
    fs::create_symlink(outside, root / "a.txt");
    // The start of the message shows that the refusal came from the opening step and not from the
    // path check before it.
    EXPECT_EQ(read_bounded_workspace_file(root, checked).error(),
              "Unable to open workspace file: Quarn workspace scope refused the path: Folder shell actions are "
              "limited to the ORVEL OS workspace.");
}

TEST_F(QuarnToolFsTest, ListSortsByBytesReportsLinksAndBoundsTheCount) {
    // 247 files, with Zdir, B and a-link, make 250 entries, 50 above the default of 200. Starting
    // at 1000 keeps the numbers equally long, so byte order matches number order.
    for (int i = 0; i < 247; ++i) write_file(root / "docs" / ("f" + std::to_string(1000 + i)), "");
    fs::create_directory(root / "docs" / "Zdir");
    write_file(root / "docs" / "B", "");
    fs::create_symlink(root / "docs" / "B", root / "docs" / "a-link");
    const std::string docs = (root / "docs").string();

    auto listed = run("fs.list", {{"path", docs}});
    ASSERT_TRUE(listed) << listed.error();
    const auto& entries = listed->result["entries"];
    ASSERT_EQ(entries.size(), 200u);
    EXPECT_EQ(listed->result["truncated"], true);
    EXPECT_EQ(listed->receipt_details["entryCount"], 200);
    // Capitals sort before small letters in byte order, so Zdir precedes a-link. The link is
    // reported as a symlink, not as the file it names.
    EXPECT_EQ(entries[0], (nlohmann::json{{"kind", "file"}, {"name", "B"}}));
    EXPECT_EQ(entries[1], (nlohmann::json{{"kind", "directory"}, {"name", "Zdir"}}));
    EXPECT_EQ(entries[2], (nlohmann::json{{"kind", "symlink"}, {"name", "a-link"}}));
    EXPECT_EQ(entries[3]["name"], "f1000");

    struct Case {
        nlohmann::json max_entries;
        std::size_t count;
        bool truncated;
    };
    // Zero is raised to 1, while 1000 leaves room for all 250 entries, so nothing is cut. A
    // negative, textual or fractional count gives the default of 200, matching how
    // optional_u64_argument reads such values as absent.
    const Case cases[] = {{0, 1, true}, {1000, 250, false}, {-3, 200, true}, {"5", 200, true}, {2.5, 200, true}};
    for (const auto& c : cases) {
        auto bounded = run("fs.list", {{"path", docs}, {"maxEntries", c.max_entries}});
        ASSERT_TRUE(bounded) << bounded.error();
        EXPECT_EQ(bounded->result["entries"].size(), c.count) << c.max_entries;
        EXPECT_EQ(bounded->result["truncated"], c.truncated) << c.max_entries;
    }
}

TEST_F(QuarnToolFsTest, WriteCreatesAndReplacesAtomicallyAndLeavesNothingBehind) {
    const fs::path target = root / "docs" / "notes.md";
    auto created = run("fs.write", {{"path", target.string()}, {"content", "first\n"}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(read_file(target), "first\n");
    EXPECT_EQ(created->result, (nlohmann::json{{"ok", true}, {"path", target.string()}, {"bytesWritten", 6}}));
    EXPECT_EQ(created->summary, "Quarn applied an approved workspace file change");

    ::chmod(target.c_str(), 0750);
    // The content keeps its spaces and CRLF, and the file keeps the 0750 mode set just before, so
    // a replacement must carry the old permissions over.
    auto replaced = run("fs.write", {{"path", target.string()}, {"content", "  second\r\n  "}});
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_file(target), "  second\r\n  ");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    // Empty content is a valid write that leaves a file of size 0, unlike content of the wrong
    // type, which is an error.
    auto emptied = run("fs.write", {{"path", target.string()}, {"content", ""}});
    ASSERT_TRUE(emptied) << emptied.error();
    EXPECT_EQ(emptied->receipt_details["bytesWritten"], 0);
    EXPECT_EQ(fs::file_size(target), 0u);

    // Through a link inside the workspace, the file it names is replaced.
    fs::create_symlink(target, root / "alias.md");
    ASSERT_TRUE(run("fs.write", {{"path", (root / "alias.md").string()}, {"content", "via link"}}));
    EXPECT_EQ(read_file(target), "via link");
    // The link must survive: replacing the name alias.md itself would leave a plain file here and
    // the old text in notes.md.
    EXPECT_TRUE(fs::is_symlink(root / "alias.md"));

    // Both folders are checked, as the last write was named in the root but changed a file in
    // docs.
    EXPECT_TRUE(leftovers(root / "docs").empty());
    EXPECT_TRUE(leftovers(root).empty());
}

}  // namespace
}  // namespace orvel
