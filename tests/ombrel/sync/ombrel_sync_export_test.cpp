// The "Ombrel Sync" folder tree: its files and texts, folder names that never
// collide, the receipts, and links where the export's folders should be.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "core/json.h"
#include "ombrel/sync/ombrel_sync_export.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields the same empty string as an empty file, so an expected ""
// says nothing about whether the file exists; the file counts in the tests cover that. Binary mode
// keeps line endings as written, which the exact text comparisons depend on.
std::string read_exported_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The time is fixed so that texts holding it, such as the "Updated:" line of context.md, can be
// compared whole. The context and personality texts stay unset, which is why the exports show
// their "No ... available yet" sentences.
OmbrelImportedAgent agent(std::string id, std::string slug, std::string name = "Agent") {
    OmbrelImportedAgent a;
    a.id = std::move(id);
    a.slug = std::move(slug);
    a.name = std::move(name);
    a.runtime = "native";
    a.role = "helper";
    a.updated_at = "2026-01-02T03:04:05Z";
    return a;
}

// Both agents share one slug on purpose, so the second folder name has to be told apart by the id
// b2. The node memory is replaced by an empty one with a fixed time, because the defaults carry
// the moment they were made and summary.md prints that time.
OmbrelSyncState two_agent_state() {
    auto state = default_ombrel_sync_state();
    state.imported_agents = {agent("a1", "Team Lead", "Lead"), agent("b2", "Team Lead", "Second")};
    state.orvel_node_memory = OmbrelOrvelNodeMemory{};
    state.orvel_node_memory.updated_at = "2026-01-02T03:04:05Z";
    return state;
}

// Directory iteration has no defined order, so the names are sorted before anyone compares them.
// The iterator throws when the agents folder is absent, so an empty result means that the folder
// exists and holds nothing.
std::vector<std::string> agent_folders(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "Ombrel Sync" / "agents"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One export is followed through every place it leaves a trace: the returned receipt, the folder
// tree, the receipt log, the export receipt table and the general receipts table. The numbers must
// agree across all of them, so a new exported file changes the 18 in the receipt, on disk, in the
// SQL and in the result text, and the 17 in the manifest as well.
TEST(OmbrelSyncExport, TwoAgentsGiveEighteenFilesAndTheirTexts) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    const auto receipt = export_ombrel_sync_folders(workspace.db(), workspace.root(), two_agent_state());
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    const auto root = workspace.root() / "Ombrel Sync";
    EXPECT_EQ(receipt->export_root, root.string());
    EXPECT_EQ(receipt->file_count, 18);
    EXPECT_EQ(receipt->agent_count, 2);
    EXPECT_EQ(receipt->memory_event_count, 0);
    EXPECT_TRUE(receipt->id.starts_with("ombrel-export-"));
    // The prefix "ombrel-export-" is 14 characters long and 32 more follow it, which gives an id
    // of 46.
    EXPECT_EQ(receipt->id.size(), 14u + 32u);
    EXPECT_EQ(count_files_recursive(root), 18u);
    EXPECT_EQ(agent_folders(workspace.root()), (std::vector<std::string>{"team-lead", "team-lead-b2"}));

    const auto& manifest = receipt->manifest;
    // The manifest lists 17 files and names the receipt log apart, under receiptPath. With the log
    // counted, that makes the 18 of file_count.
    EXPECT_EQ(manifest["files"].size(), 17u);
    EXPECT_EQ(manifest["files"][0], "state.json");
    EXPECT_EQ(manifest["files"][2], "agents/team-lead/profile.json");
    EXPECT_EQ(manifest["files"][16], "memory/orvel-node/edges.jsonl");
    EXPECT_EQ(manifest["receiptPath"], "export-receipts.jsonl");
    // The first 15 characters of the dump reach just past the 2, which pins agentCount as the
    // first member of the manifest.
    EXPECT_EQ(manifest.dump().substr(0, 15), R"({"agentCount":2)");

    // The ordered parser keeps members as they stand in the file. A plain nlohmann object would
    // sort them itself, and the check below that the file is written in sorted key order would
    // then pass for any order.
    const auto state = parse_json_strict_ordered(read_exported_file(root / "state.json")).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : state.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agentCount", "companionRoute", "contractId", "enabled", "lastSyncAt",
                                              "memoryEdgeCount", "memoryEventCount", "memoryNodeCount",
                                              "networkServiceEnabled", "pairedDevices", "pairingStatus",
                                              "redactionPolicy", "status", "syncMode", "syncedConversationCount",
                                              "syncedReceiptCount", "updatedAt"}));
    EXPECT_TRUE(read_exported_file(root / "state.json").ends_with("}\n"));
    EXPECT_EQ(read_exported_file(root / "agents/team-lead/context.md"),
              "# Lead\n\nRuntime: native\nRole: helper\nUpdated: 2026-01-02T03:04:05Z\n\nNo imported context summary "
              "is available yet.\n");
    EXPECT_EQ(read_exported_file(root / "agents/team-lead/personality.md"),
              "# Lead Personality\n\nRedaction policy: " + std::string(ombrel_export_redaction_notice()) +
                  "\n\nNo exported personality summary is available yet. Hidden prompts and setup material are not "
                  "exported.\n");
    EXPECT_EQ(read_exported_file(root / "memory/orvel-node/summary.md"),
              "# ORVEL Node Memory\n\nNo imported memory summary is available yet.\n\nUpdated: 2026-01-02T03:04:05Z\n");
    for (const auto* empty : {"events.jsonl", "nodes.jsonl", "edges.jsonl"})
        EXPECT_EQ(read_exported_file(root / "memory/orvel-node" / empty), "") << empty;

    const auto log = read_exported_file(root / "export-receipts.jsonl");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    // The log holds one compact receipt per line, with the same text the receipt's own writer
    // gives. A line break inside that text would split a record and upset the line count.
    EXPECT_EQ(log, OmbrelExportReceipt_write_json(*receipt) + "\n");
    EXPECT_EQ(workspace.db()
                  .query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_export_receipts WHERE owner_account_ref = "
                                              "'account.42' AND file_count = 18")
                  .value(),
              1);
    const auto proof = workspace.db()
                           .query_scalar<std::string>("SELECT proof FROM receipts WHERE action = 'Export Ombrel Sync "
                                                      "Folders' AND result = 'exported 18 files'")
                           .value();
    EXPECT_EQ(proof, "path=" + root.string() + "\nagent_count=2\nmemory_event_count=0\nredaction_policy=" +
                         std::string(ombrel_export_redaction_notice()) + "\nnetwork_service_enabled=true");

    // A second export of the same state rewrites the files but appends to the log, so the earlier
    // line stays and the count goes from 1 to 2.
    ASSERT_TRUE(export_ombrel_sync_folders(workspace.db(), workspace.root(), two_agent_state()).has_value());
    const auto grown = read_exported_file(root / "export-receipts.jsonl");
    EXPECT_EQ(std::count(grown.begin(), grown.end(), '\n'), 2);
}

// Each row exports its agents in order and compares the folders on disk. A name comes from the
// slug, or from the agent's name when the slug is blank, and falls back to "agent" when neither
// leaves a usable character.
TEST(OmbrelSyncExport, FolderNamesFollowSlugNameAndIdAndNeverCollide) {
    struct Row {
        const char* name;
        std::vector<OmbrelImportedAgent> agents;
        std::vector<std::string> folders;
    };
    // A repeated base gets the agent's id, cleaned in the same way: "q 9" gives agent-q-9. In the
    // last row b2 has already taken team-lead-b2 when c3 arrives with that as its own base, so c3
    // gets a number, team-lead-b2-2, and not its id.
    const std::vector<Row> rows{
        {"third of a slug", {agent("a1", "Team Lead"), agent("b2", "Team Lead"), agent("c3", "Team Lead")},
         {"team-lead", "team-lead-b2", "team-lead-c3"}},
        {"blank slug uses the name", {agent("x", "  ", "Nova Scout")}, {"nova-scout"}},
        {"nothing kept", {agent("p!", "***", "---"), agent("q 9", "!!", "??")}, {"agent", "agent-q-9"}},
        // The derived name of the second agent is the third's base.
        {"derived name taken later",
         {agent("a1", "Team Lead"), agent("b2", "Team Lead"), agent("c3", "team lead b2")},
         {"team-lead", "team-lead-b2", "team-lead-b2-2"}},
    };
    for (const auto& row : rows) {
        // Every row needs a workspace of its own, since an export without a selection leaves
        // earlier agent folders in place and they would show up in the next row's listing.
        testing::AccountWorkspace workspace;
        workspace.sign_in(42);
        auto state = default_ombrel_sync_state();
        state.imported_agents = row.agents;
        const auto receipt = export_ombrel_sync_folders(workspace.db(), workspace.root(), state);
        ASSERT_TRUE(receipt.has_value()) << row.name << ": " << receipt.error();
        auto expected = row.folders;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(agent_folders(workspace.root()), expected) << row.name;
        // Inserting into the set reports false for a path seen before, so two agents that were
        // given the same folder would fail here on their first shared file.
        std::set<std::string> listed;
        for (const auto& file : receipt->manifest["files"]) EXPECT_TRUE(listed.insert(file).second) << file;
    }
}

// The two export functions treat old folders differently. The plain export only adds and
// overwrites, while the export for a selection makes the agents folder hold exactly the chosen
// agents.
TEST(OmbrelSyncExport, SelectionReplacesTheAgentsFolderWhileNoSelectionKeepsIt) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    ASSERT_TRUE(export_ombrel_sync_folders(workspace.db(), workspace.root(), two_agent_state()).has_value());
    auto fewer = two_agent_state();
    fewer.imported_agents.pop_back();
    ASSERT_TRUE(export_ombrel_sync_folders(workspace.db(), workspace.root(), fewer).has_value());
    // Only a1 was exported this time, yet the folder b2 got from the first export is still there.
    EXPECT_EQ(agent_folders(workspace.root()), (std::vector<std::string>{"team-lead", "team-lead-b2"}));

    // A selection that is switched on with an empty id list means no agents, not all of them. The
    // agents folder is emptied but remains, otherwise listing it below would throw.
    const auto receipt = export_ombrel_sync_folders_for_selection(workspace.db(), workspace.root(), two_agent_state(),
                                                                  OmbrelMemberExportSelection{true, {}, "t"});
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    EXPECT_EQ(receipt->agent_count, 0);
    EXPECT_TRUE(agent_folders(workspace.root()).empty());
    const auto only_b2 = export_ombrel_sync_folders_for_selection(workspace.db(), workspace.root(), two_agent_state(),
                                                                  OmbrelMemberExportSelection{true, {"b2"}, "t"});
    ASSERT_TRUE(only_b2.has_value());
    // Names are worked out among the selected agents alone. With a1 left out nothing competes for
    // team-lead, so b2 gets the plain name and not team-lead-b2.
    EXPECT_EQ(agent_folders(workspace.root()), std::vector<std::string>{"team-lead"});
}

// Both the export root and the agents folder inside it are tried as links, because following
// either one would put files outside the workspace tree that the export owns.
TEST(OmbrelSyncExport, LinksWhereTheExportFoldersBelongAreRefused) {
    for (const auto* linked : {"Ombrel Sync", "Ombrel Sync/agents"}) {
        testing::AccountWorkspace workspace;
        workspace.sign_in(42);
        const auto outside = workspace.root() / "outside";
        fs::create_directories(outside);
        // The parent has to exist before the link can be made. For "Ombrel Sync/agents" this
        // creates a real "Ombrel Sync" folder, so the link is met only one level down.
        fs::create_directories((workspace.root() / linked).parent_path());
        fs::create_directory_symlink(outside, workspace.root() / linked);
        const auto refused = export_ombrel_sync_folders(workspace.db(), workspace.root(), two_agent_state());
        ASSERT_FALSE(refused.has_value()) << linked;
        EXPECT_TRUE(refused.error().starts_with("Refusing to export Ombrel sync folders through the symbolic link"))
            << refused.error();
        EXPECT_TRUE(fs::is_empty(outside)) << linked;
        // The selection export clears the agents folder before filling it, so it must refuse the
        // link as well, even when no agent is chosen.
        const auto selected = export_ombrel_sync_folders_for_selection(
            workspace.db(), workspace.root(), two_agent_state(), OmbrelMemberExportSelection{true, {}, "t"});
        EXPECT_FALSE(selected.has_value()) << linked;
        EXPECT_TRUE(fs::is_empty(outside)) << linked;
    }
}

// The folders and the log line are written before the account is needed for the database receipt.
// A failed result therefore does not mean an untouched disk: all 18 files, the log among them, are
// left behind.
TEST(OmbrelSyncExport, SignedOutWritesTheFilesAndTheLineThenFails) {
    testing::AccountWorkspace workspace;
    const auto refused = export_ombrel_sync_folders(workspace.db(), workspace.root(), two_agent_state());
    EXPECT_EQ(refused.error(), std::string(kAccountAuthoritySignInRequired));
    EXPECT_EQ(count_files_recursive(workspace.root() / "Ombrel Sync"), 18u);
}

// The commands take no state from the caller: what the import stored is what the export reads. Its
// reply and a later status read must then name the same receipt.
TEST(OmbrelSyncExport, CommandsAgreeOnTheStatus) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    testing::CommandHarness harness;
    // Before the first export the status is still a success, with a count of 0 and a null receipt.
    auto status = parse_json_strict_ordered(harness.call("read_ombrel_export_status").json).value();
    EXPECT_EQ(status["exists"], false);
    EXPECT_EQ(status["fileCount"], 0);
    EXPECT_TRUE(status["latestReceipt"].is_null());

    // Two agents are imported again, which is what makes the file count 18 further down.
    ASSERT_FALSE(harness.call("import_ombrel_sync_payload",
                              R"({"payload":{"agents":[{"id":"a1","name":"A"},{"id":"b2","name":"B"}]}})")
                     .is_error);
    const auto exported = harness.call("export_ombrel_agent_context_folders");
    ASSERT_FALSE(exported.is_error) << exported.json;
    const auto made = parse_json_strict_ordered(exported.json).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : made.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"exportRoot", "exists", "fileCount", "latestReceipt", "redactionPolicy",
                                              "updatedAt"}));
    EXPECT_EQ(made["exists"], true);
    EXPECT_EQ(made["fileCount"], 18);
    status = parse_json_strict_ordered(harness.call("read_ombrel_export_status").json).value();
    EXPECT_EQ(status["latestReceipt"], made["latestReceipt"]);
    EXPECT_EQ(status["fileCount"], 18);
    // The snapshot files show the new receipt.
    EXPECT_NE(read_exported_file(workspace.root() / "system" / "ombrel-sync.json").find(made["latestReceipt"]["id"].get<std::string>()),
              std::string::npos);
}

}  // namespace
}  // namespace orvel
