/*
 * Runs workspace initialisation against temporary roots and checks what it leaves on disk, in
 * SQLite and in the returned snapshot. The cases cover a fresh root, a repeated run, databases
 * prepared with older or partial content, and a root where a folder cannot be made. Prepared cases
 * follow one order: create the system folder, open the database, insert rows, let the handle go,
 * initialise, then reopen and read. Small helpers open the database, list columns and turn the
 * whole database into text. One test calls the column-adding step directly, to reach outcomes that
 * a normal run would not show.
 */
#include "snapshot/initialize_workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "snapshot/snapshot_files.h"
#include "workspace/main_schema.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"
#include "workspace/workspace_test_root.h"

namespace orvel {
namespace {

using testing::TemporaryWorkspaceRoot;

// Names are checked one by one through columns_of, so a table added to the schema is covered only
// once it is listed here.
constexpr const char* kMainTables[] = {
    "machines", "agents", "projects", "dashboards", "actions", "receipts", "account_state", "provider_state",
    "provider_state_quarantine", "provider_cleanup_status", "provider_kept_key_routes",
    "account_session_cleanup_status", "unbound_account_session_cleanup_status", "memory_vault", "memory_notes",
    "memory_agent_links"};

// Uses EXPECT because the ASSERT macros return without a value and so fit only void functions. The
// handle is moved out to the caller, whose scope then decides how long it lives.
WorkspaceDatabase open_db(const std::filesystem::path& root) {
    auto db = open_workspace_db(root);
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
}

// Every schema object and every row, as text, to tell whether anything changed.
std::vector<std::string> dump_database(WorkspaceDatabase& db) {
    // Two dumps are compared line by line, so the order must be repeatable: objects are sorted by
    // type and name, rows by their first column. IFNULL is needed because SQLite stores no SQL
    // text for the indexes it creates itself for PRIMARY KEY and UNIQUE.
    std::vector<std::string> lines;
    auto objects = db.query_all(
        "SELECT type, name, IFNULL(sql, '') FROM sqlite_master ORDER BY type, name",
        [](const db::Statement& row) {
            return std::vector<std::string>{row.column_text(0), row.column_text(1), row.column_text(2)};
        });
    EXPECT_TRUE(objects.has_value()) << objects.error();
    for (const auto& object : *objects) {
        lines.push_back(object[0] + " " + object[1] + " " + object[2]);
        // Indexes, triggers and views have no stored rows of their own to read; their definition
        // line is enough.
        if (object[0] != "table") continue;
        // A table name cannot be bound as a parameter, so it is quoted into the statement text.
        auto statement = db.prepare("SELECT * FROM " + db::quote_identifier(object[1]) + " ORDER BY 1");
        EXPECT_TRUE(statement.has_value()) << statement.error();
        while (statement->step().value_or(false)) {
            std::string line = object[1] + ":";
            // A row of table t holding 'm1' and NULL becomes "t:|m1|NULL". Timestamps are included
            // as well, so even a row rewritten with the same data and a new time shows up as a
            // change.
            for (int column = 0; column < statement->column_count(); ++column)
                line += statement->is_null(column) ? "|NULL" : "|" + statement->column_text(column);
            lines.push_back(line);
        }
    }
    return lines;
}

// The tests take an empty list to mean that the table does not exist.
std::vector<std::string> columns_of(WorkspaceDatabase& db, std::string_view table) {
    auto columns = db::table_columns(db, table);
    EXPECT_TRUE(columns.has_value()) << columns.error();
    return *columns;
}

TEST(InitializeWorkspace, FreshRootGetsEveryFolderTableColumnAndSeed) {
    TemporaryWorkspaceRoot root;
    auto snapshot = initialize_workspace(root.path());
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();

    // Folders and files come from shared lists instead of being spelled out here, so an entry
    // added to either list is checked without touching this test.
    for (const char* folder : kWorkspaceFolders) EXPECT_TRUE(std::filesystem::is_directory(root.path() / folder)) << folder;
    for (auto relative : kWorkspaceSnapshotFiles)
        EXPECT_TRUE(std::filesystem::is_regular_file(root.path() / relative)) << relative;

    auto db = open_db(root.path());
    for (const char* table : kMainTables) EXPECT_FALSE(columns_of(db, table).empty()) << table;
    // A fresh database must end with the same columns as a migrated one, whether a column came
    // from the CREATE TABLE text or from its migration.
    for (const auto& migration : main_schema_column_migrations_for_testing()) {
        auto columns = columns_of(db, migration.table);
        EXPECT_NE(std::find(columns.begin(), columns.end(), migration.column), columns.end())
            << migration.table << "." << migration.column;
    }
    EXPECT_FALSE(columns_of(db, "desktop_background_companion").empty());
    EXPECT_FALSE(columns_of(db, "desktop_background_account_activity").empty());
    EXPECT_FALSE(columns_of(db, "ombrel_schema_migrations").empty());

    // The time of the run is unknown, so only the length of updated_at is compared. A value shaped
    // like 2025-01-01T00:00:00.000Z has 10 characters of date, the T, 12 of time and the Z, which
    // makes 24; without milliseconds it would be 20.
    auto authority = db.query_one(
        "SELECT IFNULL(active_account_ref, 'NULL'), authority_revision, transition_state, length(updated_at) "
        "FROM ombrel_account_authority WHERE id = 'default'",
        [](const db::Statement& row) {
            return row.column_text(0) + " " + std::to_string(row.column_int64(1)) + " " + row.column_text(2) + " " +
                   std::to_string(row.column_int64(3));
        });
    ASSERT_TRUE(authority.has_value()) << authority.error();
    EXPECT_EQ(*authority, "NULL 1 signed_out 24");  // fallback seed: milliseconds and "Z"

    EXPECT_EQ(snapshot->actions.size(), 3u);
    EXPECT_EQ(snapshot->account.status, "signed_out");
    // The snapshot must carry the same revision as the authority row read above.
    EXPECT_EQ(snapshot->account.authority_revision, 1);
    EXPECT_EQ(snapshot->memory_vault.id, "default");
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "memory" / "vault" / ".obsidian"));
    EXPECT_EQ(snapshot->folders.size(), 11u);
}

TEST(InitializeWorkspace, SecondRunChangesNoTableOrRowAndLeavesNoTemporaryFiles) {
    TemporaryWorkspaceRoot root;
    ASSERT_TRUE(initialize_workspace(root.path()).has_value());
    std::vector<std::string> before;
    {
        // The block drops this handle before the second run, so that run does not share the
        // database with a connection held by the test.
        auto db = open_db(root.path());
        before = dump_database(db);
    }
    // A second name for an unchanged file tells whether it was replaced.
    const auto machines = root.path() / "registry/machines.json";
    std::filesystem::create_hard_link(machines, root.path() / "registry/machines.json.before");
    auto second = initialize_workspace(root.path());
    ASSERT_TRUE(second.has_value()) << second.error();
    auto db = open_db(root.path());
    EXPECT_EQ(dump_database(db), before);
    // Writing a new file and renaming it over the old one would leave the two names on different
    // files, and this would fail. The link therefore has to exist before the second run.
    EXPECT_TRUE(std::filesystem::equivalent(machines, root.path() / "registry/machines.json.before"));

    // Walks the whole tree, since staging names could be left beside any written file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        const auto name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << entry.path();
        EXPECT_EQ(name.find(".snapshot-staging-"), std::string::npos) << entry.path();
    }
}

// An older layout: projects, account_state, memory tables and provider_state
// without their newer columns, holding rows of several kinds.
constexpr const char* kLegacySchema = R"(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, source_path TEXT,
    remote_path TEXT, url TEXT, status TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO projects VALUES ('p1', 'Alpha', 'local', '/src/a', NULL, NULL, 'active', '2025-01-01T00:00:00Z');
INSERT INTO projects VALUES ('p2', 'beta', 'remote', NULL, '/srv/b', 'https://b.example', 'paused', '2025-01-02T00:00:00Z');
INSERT INTO projects VALUES ('project-ombrel', 'Retired example', 'local', NULL, NULL, NULL, 'active', '2025-01-03T00:00:00Z');
CREATE TABLE machines (id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL, os TEXT NOT NULL,
    ssh_host TEXT, tags_json TEXT NOT NULL, status TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO machines VALUES ('m1', 'Box', 'server', 'linux', NULL, '["lab"]', 'online', '2025-01-01T00:00:00Z');
CREATE TABLE account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, email TEXT, display_name TEXT,
    message TEXT NOT NULL, signed_in INTEGER NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO account_state VALUES ('default', 'signed_out', NULL, NULL, 'Signed out.', 0, '2025-01-01T00:00:00Z');
CREATE TABLE memory_notes (id TEXT PRIMARY KEY, title TEXT NOT NULL, path TEXT NOT NULL, tags_json TEXT NOT NULL,
    links_json TEXT NOT NULL, source TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO memory_notes VALUES ('n1', 'Note', '/v/n.md', '["t"]', '[]', 'vault', '2025-01-01T00:00:00Z');
CREATE TABLE memory_agent_links (agent_id TEXT PRIMARY KEY, enabled INTEGER NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO memory_agent_links VALUES ('quarn', 1, '2025-01-01T00:00:00Z');
)";

TEST(InitializeWorkspace, LegacyDatabaseGainsColumnsWithDefaultsAndKeepsEveryUserRow) {
    TemporaryWorkspaceRoot root;
    // SQLite creates a missing database file but not its directory, and here the database is
    // opened before initialisation has made any folder.
    std::filesystem::create_directories(root.path() / "system");
    {
        auto db = open_db(root.path());
        ASSERT_TRUE(db.execute(kLegacySchema).has_value());
    }
    auto snapshot = initialize_workspace(root.path());
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();

    auto db = open_db(root.path());
    // The two IFNULL calls make a missing owner or goal visible as text. "p1 1 0 NULL NULL" reads
    // as revision 1, tombstone 0, no owner and no goal.
    auto projects = db.query_all(
        "SELECT id, revision, tombstone, IFNULL(owner_account_ref, 'NULL'), IFNULL(goal_md, 'NULL') FROM projects "
        "ORDER BY id",
        [](const db::Statement& row) {
            return row.column_text(0) + " " + std::to_string(row.column_int64(1)) + " " +
                   std::to_string(row.column_int64(2)) + " " + row.column_text(3) + " " + row.column_text(4);
        });
    ASSERT_TRUE(projects.has_value()) << projects.error();
    // The retired built-in example is purged; the user's rows stay with the defaults.
    EXPECT_EQ(*projects, (std::vector<std::string>{"p1 1 0 NULL NULL", "p2 1 0 NULL NULL"}));

    // In SQLite, joining with || gives NULL as soon as one part is NULL. The expected "||[]|[]"
    // therefore also proves that all four added columns hold a value: two empty texts and two
    // empty JSON lists.
    auto note = db.query_one(
        "SELECT relative_path || '|' || hash || '|' || backlinks_json || '|' || agent_refs_json FROM memory_notes",
        [](const db::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(note.has_value()) << note.error();
    EXPECT_EQ(*note, "||[]|[]");
    ASSERT_EQ(snapshot->memory_notes.size(), 1u);
    EXPECT_EQ(snapshot->memory_notes[0].tags, std::vector<std::string>{"t"});
    ASSERT_EQ(snapshot->memory_links.size(), 1u);
    // The legacy link row has no access mode and the legacy machine row no sudo flag, so both
    // values checked here must come from initialisation.
    EXPECT_EQ(snapshot->memory_links[0].access_mode, "shared_mesh");
    ASSERT_EQ(snapshot->machines.size(), 1u);
    EXPECT_FALSE(snapshot->machines[0].sudo_access);
    EXPECT_EQ(snapshot->account.message, "Signed out.");
    // Legacy rows have no owner, so no account sees them.
    EXPECT_TRUE(snapshot->projects.empty());
}

// SQLite compares column names without regard to case, while the presence check is exact. Goal_MD
// is thus not found as goal_md, the ALTER TABLE runs, SQLite refuses it as a duplicate, and the
// error must reach the caller with the table and column in front.
TEST(InitializeWorkspace, ColumnDifferingOnlyInCaseIsNotTakenForTheColumn) {
    TemporaryWorkspaceRoot root;
    std::filesystem::create_directories(root.path() / "system");
    {
        auto db = open_db(root.path());
        ASSERT_TRUE(db.execute("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, "
                               "Goal_MD TEXT, status TEXT NOT NULL, updated_at TEXT NOT NULL)")
                        .has_value());
    }
    auto result = initialize_workspace(root.path());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Unable to add projects.goal_md: duplicate column name: goal_md");
}

TEST(EnsureTableColumn, ColumnAddedByAnotherWriterMeanwhileCountsAsAdded) {
    TemporaryWorkspaceRoot root;
    std::filesystem::create_directories(root.path() / "system");
    auto db = open_db(root.path());
    // The table starts with id alone, so c and d are both absent when their calls begin.
    ASSERT_TRUE(db.execute("CREATE TABLE t (id TEXT)").has_value());
    // The statement adds the column and then fails, as a loser of the race sees it.
    EXPECT_TRUE(ensure_table_column(db, "t", "c", "ALTER TABLE t ADD COLUMN c TEXT; SELECT * FROM missing_table")
                    .has_value());
    // Here the statement fails and d is still absent afterwards, so the failure is real. The
    // prefix names the requested column, t.d, while the rest is SQLite's own complaint about id.
    auto failed = ensure_table_column(db, "t", "d", "ALTER TABLE t ADD COLUMN id TEXT");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Unable to add t.d: duplicate column name: id");
    // Present already: nothing runs.
    EXPECT_TRUE(ensure_table_column(db, "t", "id", "SELECT * FROM missing_table").has_value());
}

// The expected text is the account reference, revision, transition state and update time,
// separated by spaces. A final '*' stands for any update time.
struct SeedCase {
    const char* account_row;  // SQL inserting the legacy account row, or ""
    const char* expected;
};

TEST(InitializeWorkspace, AccountAuthoritySeedFollowsTheAccountRow) {
    // In the first case the id 42 becomes "account.42" and the seed takes over the row's own time.
    // The third case also has id 42 but is signed out, so the reference is NULL while the row's
    // time is still kept.
    const SeedCase cases[] = {
        {"INSERT INTO account_state VALUES ('default', 'signed_in', 42, NULL, NULL, 'cred', 'Hi', 1, "
         "'2025-02-03T04:05:06Z')",
         "account.42 1 active 2025-02-03T04:05:06Z"},
        // A signed-in row without a durable id is taken down first: the seed is of nobody, made now.
        {"INSERT INTO account_state VALUES ('default', 'signed_out', 0, NULL, NULL, 'cred', 'Hi', 1, "
         "'2025-02-03T04:05:06Z')",
         "NULL 1 signed_out *"},
        {"INSERT INTO account_state VALUES ('default', 'signed_out', 42, NULL, NULL, NULL, 'Hi', 0, "
         "'2025-02-03T04:05:06Z')",
         "NULL 1 signed_out 2025-02-03T04:05:06Z"},
    };
    for (const auto& c : cases) {
        TemporaryWorkspaceRoot root;
        std::filesystem::create_directories(root.path() / "system");
        {
            auto db = open_db(root.path());
            // The insert statements name no columns, so their nine values must match the
            // account_state layout of this batch in number and order. A column added there means
            // changing these rows too.
            ASSERT_TRUE(db.execute(main_schema_batch()).has_value());
            ASSERT_TRUE(db.execute(c.account_row).has_value());
        }
        (void)initialize_workspace(root.path());
        auto db = open_db(root.path());
        auto authority = db.query_one(
            "SELECT IFNULL(active_account_ref, 'NULL'), authority_revision, transition_state, updated_at "
            "FROM ombrel_account_authority",
            [](const db::Statement& row) {
                return row.column_text(0) + " " + std::to_string(row.column_int64(1)) + " " + row.column_text(2) +
                       " " + row.column_text(3);
            });
        ASSERT_TRUE(authority.has_value()) << authority.error();
        const std::string_view expected = c.expected;
        // Only the star is cut off, so "NULL 1 signed_out *" requires the prefix "NULL 1
        // signed_out " with its trailing space.
        if (expected.ends_with('*'))
            EXPECT_TRUE(authority->starts_with(expected.substr(0, expected.size() - 1))) << *authority << "\n" << c.account_row;
        else
            EXPECT_EQ(*authority, c.expected) << c.account_row;

        // A later initialisation never re-seeds an existing row.
        ASSERT_TRUE(db.run("UPDATE ombrel_account_authority SET authority_revision = 5").has_value());
        (void)initialize_workspace(root.path());
        // The seeds above all have revision 1, so reading back 5 shows that the row was left
        // alone.
        EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT authority_revision FROM ombrel_account_authority").value(), 5);
    }
}

TEST(InitializeWorkspace, SignedInLegacyRowWithoutCredentialFallsBackWithoutBreakingTheAuthority) {
    TemporaryWorkspaceRoot root;
    std::filesystem::create_directories(root.path() / "system");
    {
        auto db = open_db(root.path());
        ASSERT_TRUE(db.execute(main_schema_batch()).has_value());
        // Differs from the signed-in case of the seeding test in having NULL where that one has
        // 'cred'. The id 5 alone must not keep the account signed in, and the snapshot and the
        // authority row have to agree on that.
        ASSERT_TRUE(db.execute("INSERT INTO account_state VALUES ('default', 'signed_in', 5, NULL, NULL, NULL, "
                               "'Hi', 1, '2025-02-03T04:05:06Z')")
                        .has_value());
    }
    auto snapshot = initialize_workspace(root.path());
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_FALSE(snapshot->account.signed_in);
    auto db = open_db(root.path());
    EXPECT_EQ(db.query_scalar<std::string>("SELECT transition_state FROM ombrel_account_authority").value(),
              "signed_out");
}

TEST(InitializeWorkspace, MissingRootFolderCannotBeCreatedGivesTheSystemText) {
    TemporaryWorkspaceRoot root;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before initialisation meets it.
    std::ofstream(root.path() / "registry") << "a file where a folder belongs";
    auto result = initialize_workspace(root.path());
    ASSERT_FALSE(result.has_value());
    // The wording comes from the operating system and varies by platform, so only its presence is
    // checked.
    EXPECT_FALSE(result.error().empty());
    // Folders must be made before the database: a root that fails at this step is left without a
    // database file.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "system" / "orvel.db"));
}

}  // namespace
}  // namespace orvel
