// A wipe removes this workspace's account session from the real keyring: its own
// entry, and the profile's entry an earlier build kept it under while that entry is
// this workspace's, as a sign-out does; another workspace's session there stays.
#include <gtest/gtest.h>

#include <functional>

#include "account/account_session.h"
#include "account/account_test_support.h"
#include "fixtures/real_keyring_test.h"
#include "fixtures/temp_folder.h"
#include "maintenance/wipe_everything.h"

namespace orvel::testing {
namespace {

class WipeAccountSession : public RealKeyringTest {};

TEST_F(WipeAccountSession, TheProfilesEntryGoesOnlyWhereThisWorkspaceStoredIt) {
    if (!scope_) return;
    struct Case {
        const char* name;
        std::function<void(AccountWorkspace&)> state;
        std::int64_t profile_entry_account;
        bool taken_over_first;  // read once before the wipe, so the workspace holds its own copy
        bool profile_entry_removed;
    };
    const Case cases[] = {
        {"taken over by this workspace", [](AccountWorkspace& w) { w.sign_in(12); }, 12, true, true},
        {"still read from the profile's entry", [](AccountWorkspace& w) { w.sign_in(12); }, 12, false, true},
        {"another workspace's account", [](AccountWorkspace& w) { w.sign_in(12); }, 13, false, false},
        {"this workspace signed out", [](AccountWorkspace& w) { w.write_state(12, false); }, 12, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountWorkspace workspace;
        platform::ScopedCredentialStoreForTesting keyring(store_);
        c.state(workspace);
        const std::string profile_user = profile_account_session_keyring_user();
        const auto stored = account_session_secret_to_json(sample_session(c.profile_entry_account));
        ASSERT_TRUE(store_->store(kAccountSessionService, profile_user, stored));
        if (c.taken_over_first) {
            ASSERT_TRUE(load_account_session_secret());
        }

        TempFolder beside("orvel-wipe-session");
        WipeServices services;
        services.credentials = store_;
        services.account_session_users = account_session_keyring_users_of_this_workspace();
        auto wiped = wipe_everything(db::Connection::open(workspace.root() / "system" / "orvel.db").value(),
                                     beside.path() / "workspace", WipeEverythingInput{"WIPE"}, services);
        ASSERT_TRUE(wiped) << wiped.error();
        EXPECT_TRUE(wiped->credential_entries_failed.empty());
        EXPECT_FALSE(store_->load(kAccountSessionService, account_session_keyring_user()));
        const auto left = store_->load(kAccountSessionService, profile_user);
        EXPECT_EQ(!left, c.profile_entry_removed);
        if (left) {
            EXPECT_EQ(*left, stored);
        }
        (void)store_->remove(kAccountSessionService, profile_user);
    }
}

}  // namespace
}  // namespace orvel::testing
