#include "native_lanes/native_lane_resolution.h"

#include <gtest/gtest.h>

#include "account/account_test_support.h"
#include "native_lanes/native_lane_targets.h"
#include "providers/provider_state.h"

namespace orvel {
namespace {

// The older provider record is read only to choose the message of a lane with
// nothing to run on: when it cannot be read, the lane still resolves and says
// that nothing is connected, as it did before the message named the provider.
TEST(NativeLaneResolution, AnUnreadableSettingsRecordLeavesTheLaneNotConnected) {
    struct Case {
        std::string name;
        std::string provider_state_sql;  // run after the record is written as Anthropic, verified
        std::string overwatch_message;
    };
    const std::string none = "Overwatch has no connected execution provider. Open Settings and connect one.";
    const Case cases[] = {
        {"readable", "", "Overwatch runs only on OpenAI, OpenRouter, or Grok / xAI; Anthropic from Settings is "
                         "not one of them. Connect one in Settings or add a verified key in Vault."},
        // An older shape of the record, without the columns the full read asks for.
        {"unreadable",
         "ALTER TABLE provider_state DROP COLUMN oauth_scopes_json; "
         "ALTER TABLE provider_state DROP COLUMN state_revision;",
         none},
    };
    for (const auto& c : cases) {
        testing::AccountWorkspace workspace;
        workspace.sign_in(42);
        auto state = default_provider_state_for_owner(42);
        state.configured = true;
        state.provider = "Anthropic";
        state.method = "api_key";
        state.credential_ref = "provider-ref";
        state.status = "verified";
        state.assistant_available = true;
        ASSERT_TRUE(write_provider_state(workspace.db(), state));
        if (!c.provider_state_sql.empty()) {
            ASSERT_TRUE(workspace.db().execute(c.provider_state_sql)) << c.name;
        }

        for (auto lane : {NativeLane::node, NativeLane::overwatch}) {
            auto resolved = resolve_native_lane(workspace.db(), "account.42", lane);
            ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
            const auto readiness = evaluate_resolved_lane_readiness(lane, *resolved);
            EXPECT_EQ(readiness.readiness, "not_connected") << c.name;
            EXPECT_FALSE(readiness.execution_ready) << c.name;
            if (lane == NativeLane::overwatch) {
                EXPECT_EQ(readiness.message, c.overwatch_message) << c.name;
            }

            auto snapshot = build_native_lane_snapshot(workspace.db(), "account.42", lane);
            ASSERT_TRUE(snapshot) << c.name << ": " << snapshot.error();
            EXPECT_EQ((*snapshot)["readiness"], "not_connected") << c.name;
            EXPECT_EQ((*snapshot)["readinessMessage"], readiness.message) << c.name;
        }
        // A dispatch is refused with the lane's own message, not the record's read error.
        OsProviderCredentialStore credentials(workspace.root());
        auto target = resolve_overwatch_execution_target(workspace.db(), "account.42", credentials);
        ASSERT_FALSE(target) << c.name;
        EXPECT_EQ(target.error(), c.overwatch_message) << c.name;
    }
}

}  // namespace
}  // namespace orvel
