/*
 * Runs the session store, load and delete calls against a real credential store, under a profile
 * named after the process id. The fixture clears that profile's entry before and after the test,
 * which takes one session from missing through stored and replaced to deleted.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "account/account_session.h"
#include "fixtures/real_keyring_test.h"
#include "workspace/active_user_profile_id.h"

namespace orvel {
namespace {

class AccountSessionKeyringTest : public testing::RealKeyringTest {
protected:
    void SetUp() override {
        RealKeyringTest::SetUp();
        if (!scope_) return;
        // A profile of its own, so the test never touches a real session entry.
        set_active_user_profile_id_for_testing("keyring-test-" + std::to_string(::getpid()));
        // Process ids come round again, so an entry left by an aborted run could otherwise break
        // the first expectation.
        ASSERT_TRUE(delete_account_session_secret().has_value());
    }
    void TearDown() override {
        // Has to come before the profile is reset: the entry's name follows the active profile,
        // and afterwards this would delete another profile's session.
        if (scope_) (void)delete_account_session_secret();
        set_active_user_profile_id_for_testing(std::nullopt);
        RealKeyringTest::TearDown();
    }
};

TEST_F(AccountSessionKeyringTest, SessionRoundTripsAndMissingEntryReadsAsSignedOut) {
    EXPECT_EQ(load_account_session_secret_if_present().value(), std::nullopt);
    EXPECT_TRUE(load_account_session_secret().error().starts_with(
        "Unable to load account session from OS credential store: "));

    const AccountSessionSecret session{31, "access-ä-token", "refresh-token", "Bearer", "2026-03-01T10:15:30Z",
                                       "2026-03-31T10:15:30Z"};
    ASSERT_TRUE(store_account_session_secret(session).has_value());
    EXPECT_EQ(load_account_session_secret().value(), session);

    AccountSessionSecret replaced = session;
    replaced.access_token = "access-2";
    ASSERT_TRUE(store_account_session_secret(replaced).has_value());
    EXPECT_EQ(load_account_session_secret_if_present().value(), replaced);

    ASSERT_TRUE(delete_account_session_secret().has_value());
    EXPECT_EQ(load_account_session_secret_if_present().value(), std::nullopt);
    // Deleting a missing entry succeeds.
    EXPECT_TRUE(delete_account_session_secret().has_value());
}

}  // namespace
}  // namespace orvel
