/*
 * Checks what migrate_api_vault_store leaves in a workspace database: the ledger of versions, the
 * device identity, the rows staged from older provider connections and the constraints of the
 * tables. The fixture's workspace comes with the schema already in place, so its tests inspect or
 * damage that state and then migrate again. The staging and race tests need a database without the
 * schema and therefore open their own folder with a small provider_state table. Repeated and
 * simultaneous runs must leave the same result as a single one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "core/migration_ledger.h"
#include "vault/vault_schema_text.h"
#include "vault_test_support.h"

namespace orvel {
namespace {

using testing::VaultWorkspace;

// Released texts: an editor's reformat or a CRLF checkout must fail here, never on users' machines.
constexpr std::string_view kVersion1Checksum = "7febc31740dd3731198cfb8f3ee8142a63dc58413f4d3e430d6a86eea6831f9c";
constexpr std::string_view kVersion2Checksum = "e35192b2a3c6e2e7d086b9ac98e64a0c6bfe84dcfa72f08b1d26fd20695a0502";

class VaultSchema : public ::testing::Test {
protected:
    std::string device_id() {
        return workspace_.db()
            .query_scalar<std::string>("SELECT device_id FROM vault_device_identity WHERE id = 'default'")
            .value();
    }

    VaultWorkspace workspace_;
};

TEST_F(VaultSchema, FreshDatabaseRecordsPinnedVersionsAndOneDeviceIdentity) {
    // The checksum is checked twice: here for the text built into the program, below for the value
    // the migration recorded in the ledger.
    EXPECT_EQ(migration_checksum(vault_migration_1_text()), kVersion1Checksum);
    EXPECT_EQ(migration_checksum(vault_migration_2_text()), kVersion2Checksum);
    auto rows = workspace_.db()
                    .query_all("SELECT version, checksum, applied_at FROM vault_schema_migrations ORDER BY version",
                               [](const db::Statement& r) {
                                   return std::tuple(r.column_int64(0), r.column_text(1), r.column_text(2));
                               })
                    .value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<1>(rows[0]), kVersion1Checksum);
    EXPECT_EQ(std::get<1>(rows[1]), kVersion2Checksum);
    // The vault's own timestamps keep whole seconds, unlike the other ledgers' milliseconds.
    const std::regex whole_seconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (const auto& row : rows) EXPECT_TRUE(std::regex_match(std::get<2>(row), whole_seconds)) << std::get<2>(row);
    const auto created_at =
        workspace_.db().query_scalar<std::string>("SELECT created_at FROM vault_device_identity").value();
    EXPECT_TRUE(std::regex_match(created_at, whole_seconds)) << created_at;
    const auto id = device_id();
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(orvel\.desktop\.[0-9a-f]{32})"))) << id;

    // A second run finds both versions recorded. It must neither add ledger rows nor replace the
    // device id.
    ASSERT_TRUE(migrate_api_vault_store(workspace_.db()).has_value());
    EXPECT_EQ(device_id(), id);
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_schema_migrations"), 2);
}

TEST_F(VaultSchema, DriftIsRefusedBeforeTheIdentityIsTouched) {
    // The stored value has the length of a checksum but matches no text, so the run must stop at
    // the comparison.
    ASSERT_TRUE(workspace_.db().run("UPDATE vault_schema_migrations SET checksum = ?1 WHERE version = 1",
                                    std::string(64, '0')).has_value());
    // With the identity removed, the final count shows the order of steps: a run that created the
    // identity before comparing checksums would leave 1 row instead of 0.
    ASSERT_TRUE(workspace_.db().execute("DELETE FROM vault_device_identity").has_value());
    auto migrated = migrate_api_vault_store(workspace_.db());
    ASSERT_FALSE(migrated.has_value());
    EXPECT_EQ(migrated.error(), "vault migration checksum drift for version 1");
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_device_identity"), 0);
}

TEST_F(VaultSchema, StoredDeviceIdMustKeepItsRule) {
    // The table itself accepts this value, so the rule is kept by ensure_vault_device_identity. It
    // reports the bad id rather than replacing it with a new one.
    ASSERT_TRUE(workspace_.db().execute("UPDATE vault_device_identity SET device_id = 'bad id'").has_value());
    EXPECT_EQ(ensure_vault_device_identity(workspace_.db()).error(), "vault_device_id_invalid");
}

// A workspace of a build before the vault: its provider connections are recorded
// before the vault schema is created, which stages each pointer once.
TEST(VaultLegacyStaging, TheSchemaStagesPointersOnceAndLaterConnectionsNever) {
    // Works without the fixture, whose workspace already has the vault schema and so would be past
    // the one moment of staging.
    testing::TempFolder folder("orvel-vault-legacy");
    std::filesystem::create_directories(folder.path() / "system");
    auto db = open_workspace_db(folder.path()).value();
    // Must exist before the first migration, which reads the pointers from it. It has no unique
    // key, so rows of several owners can stand side by side.
    ASSERT_TRUE(db.execute("CREATE TABLE provider_state (owner_account_id INTEGER, provider TEXT, method TEXT, "
                           "credential_ref TEXT, state_revision INTEGER, updated_at TEXT)")
                    .has_value());
    auto add_provider_state = [&db](std::int64_t owner, std::string provider, std::string method,
                                    std::optional<std::string> reference, std::int64_t revision) {
        ASSERT_TRUE(db.run("INSERT INTO provider_state VALUES (?1, ?2, ?3, ?4, ?5, '2026-02-03T04:05:06.007Z')", owner,
                           provider, method, reference, revision)
                        .has_value());
    };
    // An empty staged value means that no row may appear; the two fields after it are then not
    // compared.
    struct Case {
        std::int64_t owner;
        std::string provider, method;
        std::optional<std::string> reference;
        std::int64_t revision;
        std::optional<std::tuple<std::string, std::string, std::string, std::string>> staged;
        std::optional<std::string> legacy_owner;
        std::int64_t source_revision;
    };
    // The provider text becomes an id and a label: "Grok / xAI" gives grok, " google.gemini "
    // loses its spaces and gives gemini, and the unknown "My Proxy" keeps its label with the id
    // my-proxy. Owner 0 is stored as no owner, and revision 0 is raised to 1. The method selects
    // the secret service. A missing or blank reference stages nothing.
    const Case cases[] = {
        {42, "Grok / xAI", "oauth", "ref-grok", 3,
         std::tuple("grok", "Grok", "oauth", "ORVEL_OS_PROVIDER_OAUTH_TOKEN"), "account.42", 3},
        {43, "My Proxy", "api_key", "ref-proxy", 0,
         std::tuple("my-proxy", "My Proxy", "api_key", "ORVEL_OS_PROVIDER_SECRET"), "account.43", 1},
        {0, " google.gemini ", "api_key", "ref-gemini", 2,
         std::tuple("gemini", "Google Gemini", "api_key", "ORVEL_OS_PROVIDER_SECRET"), std::nullopt, 2},
        {44, "OpenAI", "api_key", std::nullopt, 1, std::nullopt, std::nullopt, 0},
        {45, "OpenAI", "api_key", "   ", 1, std::nullopt, std::nullopt, 0},
        // The same locator under another provider text is not staged twice.
        {46, "OpenAI", "oauth", "ref-grok", 1, std::nullopt, std::nullopt, 0},
    };
    // Owner 42 goes in before owner 46 with the same reference, and the row expected in the
    // quarantine is that of owner 42.
    for (const auto& c : cases) add_provider_state(c.owner, c.provider, c.method, c.reference, c.revision);
    ASSERT_TRUE(migrate_api_vault_store(db).has_value());

    using Row = std::tuple<std::string, std::string, std::string, std::string, std::optional<std::string>,
                           std::int64_t, std::string, std::string>;
    // Returns each row keyed by its secret reference, which is selected last as column 8. The
    // fixed sort order lets two results be compared as a whole.
    auto staged_rows = [&db] {
        return db
            .query_all("SELECT provider_id, provider_label, credential_kind, secret_service, legacy_owner_account_ref, "
                       "source_revision, quarantine_id, created_at, secret_ref FROM vault_legacy_quarantine "
                       "ORDER BY secret_ref",
                       [](const db::Statement& r) {
                           return std::pair(r.column_text(8),
                                            Row(r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3),
                                                r.column_optional_text(4), r.column_int64(5), r.column_text(6),
                                                r.column_text(7)));
                       })
            .value();
    };
    const auto staged = staged_rows();
    // Three of the six cases are staged. The exact count is what proves that the other three left
    // no row, since the loop skips them.
    ASSERT_EQ(staged.size(), 3u);
    for (const auto& c : cases) {
        if (!c.staged) continue;
        // The reference identifies the row, because a reference is staged at most once.
        const auto found = std::ranges::find(staged, *c.reference, &std::pair<std::string, Row>::first);
        ASSERT_NE(found, staged.end()) << c.provider;
        const auto& [id, label, kind, service, owner, source_revision, quarantine_id, created_at] = found->second;
        EXPECT_EQ(std::tuple(id, label, kind, service), *c.staged) << c.provider;
        EXPECT_EQ(owner, c.legacy_owner) << c.provider;
        EXPECT_EQ(source_revision, c.source_revision) << c.provider;
        EXPECT_TRUE(std::regex_match(quarantine_id, std::regex(R"(vault\.legacy\.[0-9a-f]{32})")));
        // The time is taken over from updated_at of the connection, milliseconds included, and is
        // not the time of the migration.
        EXPECT_EQ(created_at, "2026-02-03T04:05:06.007Z");
    }

    // Connected once the vault exists, and every later run (each vault command makes
    // one): no new candidate, and the staged rows stay as they were.
    add_provider_state(42, "OpenRouter", "api_key", "ref-connected-later", 4);
    // A changed reference is the second way a new pointer can appear after the migration, besides
    // a new row.
    ASSERT_TRUE(db.execute("UPDATE provider_state SET credential_ref = 'ref-grok-reconnected' "
                           "WHERE credential_ref = 'ref-grok' AND owner_account_id = 42")
                    .has_value());
    for (int run = 0; run < 2; ++run) ASSERT_TRUE(migrate_api_vault_store(db).has_value());
    // Whole rows are compared, so staging a row again under a fresh quarantine id would fail here
    // even if the count stayed at three.
    EXPECT_EQ(staged_rows(), staged);
}

TEST_F(VaultSchema, ConstraintsRefuseWhatNoOperationMayWrite) {
    auto& db = workspace_.db();
    // Returns the result instead of asserting it, since most calls are meant to be refused. The
    // reference is bound as ?5 but stands before priority and default in the column list.
    auto insert_entry = [&db](std::string owner, std::string id, std::int64_t priority, std::int64_t is_default,
                              std::string ref) {
        return db.run("INSERT INTO vault_entries VALUES (?1, ?2, 'openai', 'OpenAI', 'Key', 'api_key', "
                      "'ORVEL_OS_PROVIDER_SECRET', ?5, ?3, ?4, 'unverified', '[]', 'unknown', NULL, 'd', 'local', "
                      "'desktop-only', 'local-only', 'active', 1, NULL, 't', 't', NULL)",
                      owner, id, priority, is_default, ref);
    };
    const std::string a = "vault.entry.00000000000000000000000000000001";
    const std::string b = "vault.entry.00000000000000000000000000000002";
    // This accepted row is the baseline: the refused ones below differ from it in few values,
    // which points to the constraint at work. It also takes the place of the one active default
    // that an owner may have.
    ASSERT_TRUE(insert_entry("account.7", a, 0, 1, "r1").has_value());
    EXPECT_FALSE(insert_entry("account.7", b, 0, 1, "r2").has_value()) << "second active default";
    // One above the highest priority allowed, while the baseline's 0 is at the low end. The
    // default flag is 0 here so that the rule on defaults cannot be what refuses the row.
    EXPECT_FALSE(insert_entry("account.7", b, 10001, 0, "r2").has_value()) << "priority";
    EXPECT_FALSE(insert_entry("account.0123", b, 0, 0, "r2").has_value()) << "leading zero";
    EXPECT_FALSE(insert_entry("account.7", "entry.x", 0, 0, "r2").has_value()) << "entry id";
    // The length of 64 is right for a digest and A is a hexadecimal digit, so only the upper case
    // is wrong.
    EXPECT_FALSE(db.run("INSERT INTO vault_agent_keys VALUES ('account.7', 'vault.agent.key.1', 'a', 'l', '[]', ?1, "
                        "'s', 'r', 'active', 1, 't', 't', NULL, NULL)",
                        std::string(64, 'A'))
                     .has_value())
        << "upper-case digest";
    // Every insert with the id in b was refused above, so no entry of that name exists for this
    // row to refer to.
    EXPECT_FALSE(db.run("INSERT INTO vault_cleanup_queue VALUES ('account.7', ?1, 's', 'r', 'pending', 0, NULL, 't', 't')",
                        b)
                     .has_value())
        << "clean-up row without its entry";
    // A receipt naming an unknown entry is refused at COMMIT, not at INSERT.
    ASSERT_TRUE(db.execute("BEGIN").has_value());
    EXPECT_TRUE(db.run("INSERT INTO vault_operation_receipts VALUES ('account.7', 'r', 'q', 'h', 'create', ?1, NULL, "
                       "'x', 'y', 't')",
                       b)
                    .has_value());
    // A commit refused by a deferred foreign key leaves the SQLite transaction open, which is why
    // a rollback has to follow.
    EXPECT_FALSE(db.execute("COMMIT").has_value());
    (void)db.execute("ROLLBACK");
}

TEST_F(VaultSchema, TwoConnectionsMigratingAtOnceBothSucceed) {
    // A fresh root: both openers find the versions missing.
    testing::TempFolder folder("orvel-vault-race");
    std::filesystem::create_directories(folder.path() / "system");
    {
        // The block closes this connection before the threads start, so only their two connections
        // compete.
        auto db = open_workspace_db(folder.path()).value();
        ASSERT_TRUE(db.execute("CREATE TABLE provider_state (owner_account_id INTEGER, provider TEXT, method TEXT, "
                               "credential_ref TEXT, state_revision INTEGER, updated_at TEXT)")
                        .has_value());
    }
    // Each thread writes only its own slot, and the slots are read after both joins, so no lock is
    // needed.
    Status results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            // Each thread opens its own connection, so the two meet in the database file, as two
            // separate openers would.
            auto db = open_workspace_db(folder.path()).value();
            results[i] = migrate_api_vault_store(db);
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error();
    auto db = open_workspace_db(folder.path()).value();
    // Success alone is not enough: the run that comes second must also add no further ledger row
    // and no second identity.
    EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM vault_schema_migrations").value(), 2);
    EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM vault_device_identity").value(), 1);
}

}  // namespace
}  // namespace orvel
