/*
 * Builds a workspace database in a temporary root, writes rows with plain SQL and checks what
 * read_workspace_snapshot makes of them. The fixture initialises and opens the workspace, and
 * read() takes a fresh snapshot at each call, so a test can change rows between two reads. Merging
 * of local and imported agents is covered twice: directly on merge_imported_agents with records in
 * memory, and through the database, where the signed-in account and this installation's device id
 * also decide which local rows take part.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agents/agent_records.h"
#include "fixtures/workspace_template.h"
#include "platform/platform_words.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/workspace_snapshot_json.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_test_root.h"

namespace orvel {
namespace {

class WorkspaceSnapshotReader : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so the tests use db_ without
    // checking that it was opened.
    void SetUp() override {
        auto snapshot = testing::initialize_test_workspace(root_.path());
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
        auto db = open_workspace_db(root_.path());
        ASSERT_TRUE(db.has_value()) << db.error();
        db_ = std::move(*db);
    }

    // A fatal assertion cannot be used in a function that returns a value, so a failed read is
    // only recorded and the caller goes on with a default-constructed snapshot.
    WorkspaceSnapshot read() {
        auto snapshot = read_workspace_snapshot(db_, root_.path());
        EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
        return snapshot.value_or(WorkspaceSnapshot{});
    }

    // Writes both halves of a sign-in: the account row and the active account reference.
    // sign_in(7) makes the reference "account.7", the spelling that owner_account_ref must have
    // for a row to belong to this account.
    void sign_in(std::int64_t account_id) {
        ASSERT_TRUE(db_.run("INSERT OR REPLACE INTO account_state VALUES ('default', 'signed_in', ?1, 'a@b.c', "
                            "'A', 'cred', 'Signed in.', 1, '2025-01-01T00:00:00Z')",
                            account_id)
                        .has_value());
        // An UPDATE without a WHERE clause adds nothing: it counts on the authority row being
        // there already, and would succeed without effect on an empty table.
        ASSERT_TRUE(db_.run("UPDATE ombrel_account_authority SET active_account_ref = ?1, transition_state = "
                            "'active', authority_revision = authority_revision + 1",
                            "account." + std::to_string(account_id))
                        .has_value());
    }

    // Runtime, risk and status are fixed at shell, low and registered, which lets a test tell such
    // a row from an imported agent with the same id.
    void insert_agent(const std::string& id, const std::string& name) {
        ASSERT_TRUE(db_.run("INSERT INTO agents (id, name, runtime, role, risk, status, updated_at) VALUES "
                            "(?1, ?2, 'shell', 'helper', 'low', 'registered', '2025-01-01T00:00:00Z')",
                            id, name)
                        .has_value());
    }

    // Members are destroyed in reverse order, so db_ goes before the root its file lives under.
    // Keep root_ declared first.
    testing::TemporaryWorkspaceRoot root_;
    WorkspaceDatabase db_;
};

TEST_F(WorkspaceSnapshotReader, ASignedOutSnapshotHasItsNineteenKeysAndTheTwoBuiltInSeats) {
    const auto snapshot = read();
    const auto json = to_ordered_json(snapshot);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // Comparing vectors pins the order of the keys as well as their names; a key added, dropped or
    // moved fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"rootPath", "folders", "account", "provider", "memoryVault",
                                              "memoryNotes", "memoryLinks", "agentSeats", "toolCapabilities",
                                              "toolExecutionReceipts", "productivity", "ombrelSync", "machines",
                                              "agents", "dashboards", "projects", "actions", "receipts",
                                              "thisComputerOs"}));
    EXPECT_EQ(json["thisComputerOs"], platform::this_computer_os_name());
    ASSERT_EQ(snapshot.agent_seats.size(), 2u);
    const auto& quarn = snapshot.agent_seats[0];
    const auto& external = snapshot.agent_seats[1];
    // The whole text is compared, so nulls, key order and spelling count too. Only the time is
    // taken from the seat itself, because it differs from run to run; the seat and its tool policy
    // must show the same one.
    EXPECT_EQ(to_ordered_json(quarn).dump(),
              R"({"id":"orvel-ai","name":"Quarn","kind":"builtin_orvel","runtime":"ORVEL","role":"Quarn operator",)"
              R"("description":"Built-in Quarn seat for memory-grounded, approval-gated local work.","hostId":null,)"
              R"("agentId":null,"modelProvider":null,"modelId":null,"status":"needs_setup","userConfigurable":false,)"
              R"("toolPolicy":{"seatId":"orvel-ai","allowedCapabilityIds":["memory.context.read",)"
              R"("machine.status.read","ombrel.sync.read"],"approvalMode":"auto_read","memoryAccess":"scoped",)"
              R"("receiptScope":"full_proof","updatedAt":")" +
                  quarn.updated_at + R"("},"updatedAt":")" + quarn.updated_at + R"("})");
    // The expected times come from the first seat on purpose: both built-in seats must carry one
    // and the same updatedAt.
    EXPECT_EQ(to_ordered_json(external).dump(),
              R"({"id":"external-agent","name":"External Agent Seat","kind":"external","runtime":"Custom",)"
              R"("role":"Bring-your-own agent runtime","description":"User-selected external agent connected )"
              R"(through the same policy and receipt contract.","hostId":null,"agentId":null,"modelProvider":null,)"
              R"("modelId":null,"status":"needs_setup","userConfigurable":true,"toolPolicy":{"seatId":)"
              R"("external-agent","allowedCapabilityIds":[],"approvalMode":"approval_required","memoryAccess":)"
              R"("private","receiptScope":"summary","updatedAt":")" +
                  quarn.updated_at + R"("},"updatedAt":")" + quarn.updated_at + R"("})");
    EXPECT_TRUE(snapshot.projects.empty());
    EXPECT_TRUE(snapshot.agents.empty());
}

TEST_F(WorkspaceSnapshotReader, MemoryLinksReadEnabledOnlyForOneAndBadScopesAsNone) {
    // Enabled is an exact comparison with 1, not a test for non-zero: 2 and -1 read as false.
    const std::pair<std::int64_t, bool> enabled[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
    // One element that is no string empties the whole list: ["a",2] gives no scopes, not just "a".
    const std::pair<std::string, std::vector<std::string>> scopes[] = {
        {R"(["a","b"])", {"a", "b"}}, {"not json", {}}, {"{}", {}}, {"[1]", {}}, {R"(["a",2])", {}}};
    for (const auto& [value, expected] : enabled) {
        ASSERT_TRUE(db_.run("INSERT OR REPLACE INTO memory_agent_links VALUES ('agent-1', ?1, 'scoped', '[]', "
                            "'2025-01-01T00:00:00Z')",
                            value)
                        .has_value());
        // The size of one also shows that the repeated insert for agent-1 replaced its row instead
        // of adding another.
        ASSERT_EQ(read().memory_links.size(), 1u);
        EXPECT_EQ(read().memory_links[0].enabled, expected) << value;
    }
    for (const auto& [text, expected] : scopes) {
        // No WHERE is needed, as the loop above leaves a single link row. Its enabled value is
        // then -1, which has no bearing on the scopes.
        ASSERT_TRUE(db_.run("UPDATE memory_agent_links SET scopes_json = ?1", text).has_value());
        const auto links = read().memory_links;
        ASSERT_EQ(links.size(), 1u) << text;
        EXPECT_EQ(links[0].scopes, expected) << text;
    }
}

TEST_F(WorkspaceSnapshotReader, TheFiftyNewestReceiptsAndOnlyToolReceiptsInTheirView) {
    // Rows already in the table would shift the count and the ids checked below, so the test
    // starts from none.
    ASSERT_TRUE(db_.run("DELETE FROM receipts").has_value());
    for (int i = 0; i < 51; ++i) {
        char at[32];
        // The minute is padded to two digits so that the times sort the same as text and as times:
        // 00:09 comes before 00:10.
        std::snprintf(at, sizeof at, "2025-01-01T00:%02d:00Z", i);
        ASSERT_TRUE(db_.run("INSERT INTO receipts VALUES (?1, ?2, 'Noted', 't', 'ok', 'p')",
                            "receipt-" + std::to_string(i), std::string(at))
                        .has_value());
    }
    auto receipts = read().receipts;
    // The 51 rows run from minute 0 to minute 50. With room for 50, newest first, the list starts
    // at receipt-50 and ends at receipt-1; receipt-0 falls out.
    ASSERT_EQ(receipts.size(), 50u);
    EXPECT_EQ(receipts.front().id, "receipt-50");
    EXPECT_EQ(receipts.back().id, "receipt-1");

    // Two rules, both case-sensitive: the action starts with "Preview Tool:", colon included, or
    // equals "Update Agent Tool Policy" exactly. A final full stop is enough to fail the second.
    const std::pair<std::string, bool> actions[] = {
        {"Preview Tool: fs.read", true},   {"Preview Tool:", true},
        {"Preview Tool fs.read", false},   {"preview tool: x", false},
        {"Update Agent Tool Policy", true}, {"Update Agent Tool Policy.", false},
    };
    int minute = 0;
    // The action doubles as the id, so the actions must differ. The minute is one digit after a
    // literal 0, which holds for up to ten rows.
    for (const auto& [action, kept] : actions)
        ASSERT_TRUE(db_.run("INSERT INTO receipts VALUES (?1, ?2, ?1, 't', 'ok', 'p')", action,
                            "2026-01-01T00:0" + std::to_string(minute++) + ":00Z")
                        .has_value());
    const auto view = read().tool_execution_receipts;
    std::vector<std::string> kept_actions;
    for (const auto& entry : view) {
        kept_actions.push_back(entry.receipt.action);
        // The inserted rows name no seat, capability or approval mode, so these stay unset, while
        // approved and simulated read as true for each kept row.
        EXPECT_FALSE(entry.seat_id || entry.capability_id || entry.approval_mode);
        EXPECT_EQ(entry.user_approved, true);
        EXPECT_EQ(entry.simulated, true);
    }
    // Newest first turns the insertion order round: the kept rows were written at minutes 4, 1 and
    // 0.
    EXPECT_EQ(kept_actions,
              (std::vector<std::string>{"Update Agent Tool Policy", "Preview Tool:", "Preview Tool: fs.read"}));
}

// Sets neither risk nor status. The "medium" and "synced" seen in the merged record therefore come
// from the merge, not from this helper.
OmbrelImportedAgent imported(std::string id, std::string name) {
    OmbrelImportedAgent agent;
    agent.id = std::move(id);
    agent.name = std::move(name);
    agent.runtime = "phone";
    agent.role = "helper";
    agent.updated_at = "2025-02-02T00:00:00Z";
    return agent;
}

// Host, risk and status differ from what an imported agent ends up with, so the two kinds cannot
// be mistaken for each other.
AgentRecord local(std::string id, std::string name) {
    AgentRecord agent;
    agent.id = std::move(id);
    agent.name = std::move(name);
    agent.runtime = "shell";
    agent.host_id = "machine-1";
    agent.risk = "low";
    agent.status = "registered";
    return agent;
}

// Joins id and name so that one comparison shows the order, which agents were kept and whose name
// won.
std::vector<std::string> ids_of(const std::vector<AgentRecord>& agents) {
    std::vector<std::string> ids;
    for (const auto& agent : agents) ids.push_back(agent.id + ":" + agent.name);
    return ids;
}

TEST(AgentRecordsMerge, ImportedAgentsJoinByIdOnceAndTheListSortsByBytesStably) {
    struct Case {
        const char* what;
        std::vector<AgentRecord> local;
        std::vector<OmbrelImportedAgent> imported;
        std::vector<std::string> listed;
    };
    // In the last case "Zed" precedes "alpha" because the byte Z (0x5A) is smaller than a (0x61).
    // The two Zed agents tie, and the local one stays ahead because it entered the list first.
    const Case cases[] = {
        {"an imported id already listed locally is skipped, whatever its name",
         {local("a1", "alpha")}, {imported("a1", "other")}, {"a1:alpha"}},
        {"two imported agents with one id: the first only",
         {}, {imported("p1", "one"), imported("p1", "two")}, {"p1:one"}},
        {"byte order, stable, local before imported of one name",
         {local("l1", "alpha"), local("l2", "Zed")}, {imported("p2", "Zed")}, {"l2:Zed", "p2:Zed", "l1:alpha"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids_of(merge_imported_agents(c.local, c.imported)), c.listed) << c.what;

    const auto merged = merge_imported_agents({}, {imported("p3", "phone agent")});
    ASSERT_EQ(merged.size(), 1u);
    // Runtime, role and time are carried over from the import; the host, paths and message
    // command, which an import lacks here, come out as null.
    EXPECT_EQ(to_ordered_json(merged[0]).dump(),
              R"({"id":"p3","name":"phone agent","runtime":"phone","hostId":null,"role":"helper","soulPath":null,)"
              R"("workingDirectory":null,"messageCommand":null,"risk":"medium","status":"synced",)"
              R"("updatedAt":"2025-02-02T00:00:00Z"})");
}

// Four local rows each meet the device filter in a different way. A local row is left out when a
// contact of the signed-in account gives it another device's origin; dropping it frees its id for
// the imported agent.
TEST_F(WorkspaceSnapshotReader, AnotherDevicesContactAgentsStayOutAndImportedAgentsTakeTheirPlace) {
    sign_in(7);
    // Clears any identity first, so that the row below is the only one and dev-A is this device.
    ASSERT_TRUE(db_.run("DELETE FROM ombrel_installation_identity").has_value());
    ASSERT_TRUE(db_.run("INSERT INTO ombrel_installation_identity VALUES ('default', 'inst-A', 'dev-A', 'run-A', "
                        "'svc-A', 'ed25519', 'key-A', 'value', 'thumb-A', 'svc', 'acct-A', 't', 't')")
                    .has_value());
    insert_agent("l1", "other device");
    insert_agent("l2", "this device");
    insert_agent("l3", "no origin");
    insert_agent("l4", "other account");
    // The entity id joins owner and agent, such as "account.7l1", so one agent id can be listed
    // under several accounts. An absent origin means that no device is recorded.
    const auto contact = [this](const char* owner, const char* agent, std::optional<std::string> origin) {
        ASSERT_TRUE(db_.run("INSERT INTO ombrel_continuity_contacts_agents (owner_account_ref, entity_id, kind, "
                            "agent_id, profile_json, revision, updated_at, origin_device_id) VALUES "
                            "(?1, ?1 || ?2, 'agent', ?2, '{}', 1, 't', ?3)",
                            owner, agent, origin)
                        .has_value());
    };
    contact("account.7", "l1", "dev-B");
    contact("account.7", "l2", "dev-A");
    contact("account.7", "l3", std::nullopt);
    contact("account.8", "l4", "dev-B");
    // Imports belong to account.7, the account signed in above, and use the id as the slug too.
    const auto import = [this](const char* id, const char* name) {
        ASSERT_TRUE(db_.run("INSERT INTO ombrel_imported_agents (owner_account_ref, id, slug, name, runtime, role, "
                            "updated_at) VALUES ('account.7', ?1, ?1, ?2, 'phone', 'helper', 't')",
                            id, name)
                        .has_value());
    };
    import("l1", "from the phone");
    import("l2", "renamed on the phone");
    // l1 comes from dev-B, so its import replaces it. l2 comes from dev-A, so the local row stays
    // and its import is skipped as a duplicate id. l3 has no origin and l4 is a contact of
    // account.8 only, so both stay. The order is by name.
    EXPECT_EQ(ids_of(read().agents), (std::vector<std::string>{"l1:from the phone", "l3:no origin",
                                                               "l4:other account", "l2:this device"}));
    const auto agents = read().agents;
    // insert_agent wrote low and registered for l1, so these values prove that the whole record is
    // the import and not the local row under a new name.
    EXPECT_EQ(agents.front().risk, "medium");
    EXPECT_EQ(agents.front().status, "synced");

    // Without an identity of this installation no local row is another device's.
    ASSERT_TRUE(db_.run("DELETE FROM ombrel_installation_identity").has_value());
    // The local l1 is back under its own name, and now its import is the duplicate that gets
    // skipped.
    EXPECT_EQ(ids_of(read().agents), (std::vector<std::string>{"l3:no origin", "l4:other account",
                                                               "l1:other device", "l2:this device"}));
}

TEST_F(WorkspaceSnapshotReader, SignedOutListsExactlyTheLocalRowsByName) {
    // Inserted so that neither insertion order nor id order gives the expected list; only byte
    // order of the names does, with "Alpha" before "alpha".
    insert_agent("agent-b", "beta");
    insert_agent("agent-a", "Alpha");
    insert_agent("agent-c", "alpha");
    const auto agents = read().agents;
    EXPECT_EQ(ids_of(agents), (std::vector<std::string>{"agent-a:Alpha", "agent-c:alpha", "agent-b:beta"}));
}

}  // namespace
}  // namespace orvel
