// Each workspace keeps its own account session; a session an earlier build kept
// under the profile's name alone is taken over only by the workspace that stored it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "account/account_session.h"
#include "account/account_state.h"
#include "account_test_support.h"
#include "account/memory_authorization.h"

namespace orvel {
namespace {

using testing::AccountWorkspace;
using testing::sample_session;

// The entry name without a workspace part, in contrast to account_session_keyring_user().
constexpr std::string_view kProfileUser = kAccountSessionUser;

// Asks the credential store directly, because loading through the session functions could itself
// move a session over. A failed load also reads as no entry.
std::optional<std::string> entry(AccountWorkspace& workspace, std::string_view user) {
    auto text = workspace.credentials().load(kAccountSessionService, user);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

TEST(AccountSessionOfTheWorkspace, ASessionUnderTheProfilesNameIsTakenOverOnlyByTheWorkspaceThatStoredIt) {
    struct Case {
        const char* name;
        std::function<void(AccountWorkspace&)> state;
        std::int64_t stored_account;
        bool taken_over;
    };
    // The workspace belongs to account 12 throughout. A takeover needs three things together: the
    // state says signed in, it names the profile's entry, and the session in that entry is for the
    // same account. Each later row breaks one of them.
    const Case cases[] = {
        {"signed in as its account, naming the profile's entry", [](AccountWorkspace& w) { w.sign_in(12); }, 12, true},
        {"the entry holds another workspace's account", [](AccountWorkspace& w) { w.sign_in(12); }, 13, false},
        {"signed in under the workspace's own entry",
         [](AccountWorkspace& w) { w.write_state(12, true, account_session_keyring_user()); }, 12, false},
        {"signed out", [](AccountWorkspace& w) { w.write_state(12, false); }, 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountWorkspace workspace;
        c.state(workspace);
        const auto stored = account_session_secret_to_json(sample_session(c.stored_account));
        ASSERT_TRUE(workspace.credentials().store(kAccountSessionService, kProfileUser, stored));
        // This load is what performs the takeover, so it has to run before the entries are
        // examined.
        const auto loaded = load_account_session_secret_if_present();
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->has_value(), c.taken_over);
        // Taking over means that the session is now also stored under the workspace's own name.
        EXPECT_EQ(entry(workspace, account_session_keyring_user()).has_value(), c.taken_over);
        // The profile's entry stays for another workspace that may still take its own from it.
        EXPECT_EQ(entry(workspace, kProfileUser), stored);
        // Authorization for account 12 follows the session: it is granted where the takeover
        // happened and refused where no session could be loaded.
        const auto authorized = require_memory_authorization("account.12");
        EXPECT_EQ(authorized.has_value(), c.taken_over) << (authorized ? "" : authorized.error());
    }
}

TEST(AccountSessionOfTheWorkspace, DeletingTheSessionTakesTheProfilesEntryOnlyWhileItHoldsTheSameSession) {
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "the same session" : "another session since");
        AccountWorkspace workspace;
        workspace.sign_in(12);
        ASSERT_TRUE(workspace.credentials().store(kAccountSessionService, kProfileUser,
                                                  account_session_secret_to_json(sample_session(12))));
        // Copies the profile's entry into the workspace's own, so that both hold the same session
        // before the deletion.
        ASSERT_TRUE(load_account_session_secret());
        if (!same) {
            // The account stays 12 and just the access token differs, so comparing account ids
            // would not be enough to tell the two sessions apart.
            auto other = sample_session(12);
            other.access_token = "access-of-another-workspace";
            ASSERT_TRUE(workspace.credentials().store(kAccountSessionService, kProfileUser,
                                                      account_session_secret_to_json(other)));
        }
        ASSERT_TRUE(delete_account_session_secret());
        EXPECT_FALSE(entry(workspace, account_session_keyring_user()));
        // The workspace's own entry goes in both runs; the profile's entry survives when it holds
        // the other session.
        EXPECT_EQ(entry(workspace, kProfileUser).has_value(), !same);
    }
}

// Two workspaces of one profile, signed in one after the other: each reads its own.
TEST(AccountSessionOfTheWorkspace, TwoWorkspacesKeepTheirOwnSessions) {
    AccountWorkspace first;
    const auto first_root = first.root();
    first.write_state(12, true, account_session_keyring_user());
    ASSERT_TRUE(store_account_session_secret(sample_session(12)));
    {
        // Makes the second folder the active workspace until the end of the block.
        testing::ScopedEnvironment second_root("ORVEL_OS_WORKSPACE_ROOT", (first_root.string() + "-second"));
        std::filesystem::create_directories(first_root.string() + "-second");
        // The first workspace's session is stored by now and must not show up here.
        EXPECT_EQ(load_account_session_secret_if_present().value(), std::nullopt);
        ASSERT_TRUE(store_account_session_secret(sample_session(13)));
        EXPECT_EQ(load_account_session_secret().value(), sample_session(13));
        std::filesystem::remove_all(first_root.string() + "-second");
    }
    // The first folder is active again, and storing account 13 has not overwritten its session.
    EXPECT_EQ(load_account_session_secret().value(), sample_session(12));
    EXPECT_TRUE(require_memory_authorization("account.12"));
}

}  // namespace
}  // namespace orvel
