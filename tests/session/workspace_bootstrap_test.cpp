/*
 * Calls bootstrap_workspace against temporary workspaces and checks both the snapshot it returns
 * and the vault/provider.json it writes. A callback stands in for the provider login recovery, so
 * a test can choose its outcome, make it fail or see whether it was called at all.
 * ScopedWorkspaceReady sets the readiness that the call checks first, and has to be in place
 * before it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "account/account_test_support.h"
#include "app/setup_hook.h"
#include "session/workspace_bootstrap.h"

namespace orvel {
namespace {

using testing::ScopedEnvironment;
using testing::ScopedWorkspaceReady;

// A missing or empty file gives empty text, on which parse throws, so the calling test fails
// rather than comparing against nothing.
nlohmann::json read_json_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str());
}

ProviderLoginRecovery recovery(std::optional<std::int64_t> expiry, std::optional<std::string> error, bool ready) {
    return ProviderLoginRecovery{expiry, std::move(error), ready};
}

TEST(WorkspaceBootstrap, RefusesUntilSetupCompletedAndTouchesNothing) {
    // The process id keeps parallel runs apart, and the removal clears what an earlier process
    // with the same id left, which would fail the last check.
    const auto root = std::filesystem::temp_directory_path() / ("orvel-bootstrap-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    ScopedEnvironment root_variable("ORVEL_OS_WORKSPACE_ROOT", root.string());
    ScopedWorkspaceReady not_ready(false);
    // Set only inside the callback, so it tells a refusal before the recovery step from one after
    // it.
    bool recovered = false;
    auto result = bootstrap_workspace([&](WorkspaceDatabase&) -> Result<ProviderLoginRecovery> {
        recovered = true;
        return ProviderLoginRecovery{};
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "ORVEL OS account commands are disabled because this process does not own the single-instance "
              "authority guard.");
    EXPECT_FALSE(recovered);
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(WorkspaceBootstrap, FreshWorkspaceShowsSignedOutAndUnconfiguredProvider) {
    testing::AccountWorkspace workspace;
    // Removed first, so that finding the file at the end proves the bootstrap wrote it.
    std::filesystem::remove(workspace.root() / "vault" / "provider.json");
    ScopedWorkspaceReady ready(true);
    const WorkspaceSnapshot snapshot = bootstrap_workspace().value();
    EXPECT_EQ(snapshot.account.status, "signed_out");
    EXPECT_FALSE(snapshot.account.signed_in);
    EXPECT_EQ(snapshot.provider.status, "not_configured");
    EXPECT_FALSE(snapshot.provider.oauth_listener_ready);
    EXPECT_TRUE(std::filesystem::exists(workspace.root() / "vault" / "provider.json"));
}

TEST(WorkspaceBootstrap, OverlaysTheRecoveryOutcome) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(12);
    // The row belongs to the signed-in account 12 and carries an error of its own, which the
    // second case below expects to see again.
    ASSERT_TRUE(workspace.db()
                    .run("INSERT INTO provider_state (id, configured, provider, method, owner_account_id, oauth_error, "
                         "status, assistant_available, state_revision, updated_at) VALUES ('default', 0, 'openai', "
                         "'oauth', 12, 'stored error', 'oauth_pending', 0, 1, '2026-01-01T00:00:00Z')")
                    .has_value());
    ScopedWorkspaceReady ready(true);
    const auto provider_file = workspace.root() / "vault" / "provider.json";

    struct Case {
        ProviderLoginRecovery outcome;
        std::optional<std::string> shown_error;
    };
    // An error from the recovery wins over the stored one; without one, the stored error shows.
    // Both cases share one workspace, so "stored error" in the second also shows that the first
    // outcome's error did not replace the row's.
    const Case cases[] = {
        {recovery(1767225600000, "OAuth login expired.", true), "OAuth login expired."},
        {recovery(std::nullopt, std::nullopt, false), "stored error"},
    };
    for (const auto& c : cases) {
        const WorkspaceSnapshot snapshot =
            bootstrap_workspace([&](WorkspaceDatabase&) -> Result<ProviderLoginRecovery> { return c.outcome; }).value();
        EXPECT_EQ(snapshot.provider.oauth_error, c.shown_error);
        EXPECT_EQ(snapshot.provider.oauth_listener_ready, c.outcome.oauth_listener_ready);
        EXPECT_EQ(snapshot.provider.oauth_expires_at_epoch_ms, c.outcome.oauth_expires_at_epoch_ms);

        const nlohmann::json written = read_json_file(provider_file);
        // A default-constructed json is null, so an unset error or expiry is expected as null in
        // the file, not as an empty string or 0.
        EXPECT_EQ(written["oauthError"], c.shown_error ? nlohmann::json(*c.shown_error) : nlohmann::json());
        EXPECT_EQ(written["oauthListenerReady"], c.outcome.oauth_listener_ready);
        EXPECT_EQ(written["oauthExpiresAtEpochMs"], c.outcome.oauth_expires_at_epoch_ms
                                                        ? nlohmann::json(*c.outcome.oauth_expires_at_epoch_ms)
                                                        : nlohmann::json());
    }
}

TEST(WorkspaceBootstrap, StepErrorsPassThroughUnchanged) {
    testing::AccountWorkspace workspace;
    ScopedWorkspaceReady ready(true);
    auto result = bootstrap_workspace(
        [](WorkspaceDatabase&) -> Result<ProviderLoginRecovery> { return fail("provider recovery failed"); });
    // The text must come back without a prefix. The default call after it then succeeds in the
    // same workspace, so a failed step does not block a later bootstrap.
    EXPECT_EQ(result.error(), "provider recovery failed");
    // The real recovery runs under the transition lock and the gate.
    EXPECT_TRUE(bootstrap_workspace().has_value());
}

}  // namespace
}  // namespace orvel
