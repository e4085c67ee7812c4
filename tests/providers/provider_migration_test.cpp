/*
 * Runs the provider state migration on a hand-built table with one acceptable row and three that
 * break its rules. The acceptable row must stay readable by its owner, the others must land in
 * quarantine with a reason, and a second run must change nothing.
 */
#include <gtest/gtest.h>

#include "providers/provider_migrations.h"
#include "provider_test_workspace.h"

namespace orvel {
namespace {

using testing::ProviderWorkspace;

TEST(ProviderStateMigration, BindsOwnedRowsAndQuarantinesTheRestOnce) {
    ProviderWorkspace workspace;
    auto& db = workspace.db();
    // This table accepts a null id and a null owner, which the bad rows need. The first row has id
    // "default" and an owner, so it is kept; its revision of 0 exercises the raise to 1.
    ASSERT_TRUE(db.execute(R"(
        DROP TABLE provider_state;
        CREATE TABLE provider_state (id TEXT, configured INTEGER NOT NULL, provider TEXT NOT NULL,
            method TEXT NOT NULL, owner_account_id INTEGER, credential_ref TEXT, oauth_auth_url TEXT,
            oauth_redirect_uri TEXT, oauth_scopes_json TEXT NOT NULL DEFAULT '[]', oauth_error TEXT,
            status TEXT NOT NULL, assistant_available INTEGER NOT NULL, state_revision INTEGER NOT NULL DEFAULT 1,
            updated_at TEXT NOT NULL);
        INSERT INTO provider_state VALUES ('default', 1, 'OpenAI', 'api_key', 7, 'r7', NULL, NULL, '[]', NULL,
            'verified', 1, 0, '2025-01-01T00:00:00Z');
        INSERT INTO provider_state VALUES ('other', 0, 'X', 'api_key', 7, NULL, NULL, NULL, '[]', NULL,
            'skipped', 0, 3, '2025-01-01T00:00:00Z');
        INSERT INTO provider_state VALUES ('legacy', 0, 'Y', 'api_key', NULL, NULL, NULL, NULL, '[]', NULL,
            'skipped', 0, 3, '2025-01-01T00:00:00Z');
        INSERT INTO provider_state VALUES (NULL, 0, 'Z', 'api_key', 9, NULL, NULL, NULL, '[]', NULL,
            'skipped', 0, 3, '2025-01-01T00:00:00Z');
    )"));
    ASSERT_TRUE(migrate_provider_state_authority(db));
    auto seven = read_provider_state(db, 7).value();
    EXPECT_EQ(seven.status, "verified");
    EXPECT_EQ(seven.state_revision, 1) << "revision 0 is stored as 1";
    auto quarantined = db.query_all("SELECT source_key || '|' || reason FROM provider_state_quarantine ORDER BY 1",
                                    [](const db::Statement& r) { return r.column_text(0); });
    // Each key joins table, id and owner, with placeholders for nulls. The "legacy" row has a
    // wrong id as well, but the missing owner is the reason recorded. "<" sorts before letters, so
    // the null id comes first.
    EXPECT_EQ(quarantined.value(), (std::vector<std::string>{
                                       "provider_state:<null>:9|legacy_noncanonical_slot",
                                       "provider_state:legacy:unowned|legacy_owner_missing",
                                       "provider_state:other:7|legacy_noncanonical_slot",
                                   }));
    // Running again must not quarantine rows twice: the counts below stay at one and three.
    ASSERT_TRUE(migrate_provider_state_authority(db)) << "a second run finds the current form";
    EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT count(*) FROM provider_state").value(), 1);
    EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT count(*) FROM provider_state_quarantine").value(), 3);
}

}  // namespace
}  // namespace orvel
