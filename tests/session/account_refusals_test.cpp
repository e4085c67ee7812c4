#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "account/account_refusals.h"
#include "session/sign_in/sign_in_test_support.h"

namespace orvel::testing {
namespace {

// The real Secret Service holds the account session, as it does for the user.
class AccountRefusals : public SignInTest {
protected:
    void SetUp() override {
        auto store = std::make_shared<platform::SecretServiceCredentialStore>();
        const bool required = std::getenv("ORVEL_TEST_REQUIRE_KEYRING") != nullptr;
        if (!required && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "no session bus; set ORVEL_TEST_REQUIRE_KEYRING to require the keyring";
        if (auto opened = store->open(); !opened) {
            if (required) FAIL() << "keyring unreachable: " << opened.error().message;
            GTEST_SKIP() << "keyring unreachable: " << opened.error().message;
        }
        keyring_ = std::make_unique<platform::ScopedCredentialStoreForTesting>(store);
        ws.copy_continuity_data_keys_to(*store);
    }
    void TearDown() override {
        wait_for_cleanup_worker();
        if (keyring_) (void)delete_account_session_secret();
        keyring_.reset();
    }

    // The command's error text, or empty when it answered.
    std::string refusal_of(const CommandReply& reply) {
        return reply.is_error ? nlohmann::json::parse(reply.json).get<std::string>() : std::string();
    }
    std::string sign_in_as_seven() { return refusal_of(sign_in("seven@example.test", "pw-7")); }

    std::unique_ptr<platform::ScopedCredentialStoreForTesting> keyring_;
};

// Every refusal that names an action: the workspace is put in the state that gives
// it, the action it names is taken there, and the sign-in it was in the way of works.
TEST_F(AccountRefusals, EveryActionARefusalNamesWorksWhereItIsMet) {
    struct Case {
        std::string_view refusal;
        std::function<void()> put_in_state;
        std::vector<std::string> actions;  // commands, each tried from the state anew
        // The call refused, and answered once the action is taken; none: a sign-in.
        std::optional<std::pair<std::string, std::string>> refused_call = std::nullopt;
    };
    const std::pair<std::string, std::string> account_scoped_call = {
        "set_quarn_tool_permission", R"({"input":{"toolId":"fs.write","enabled":true,"approvalMode":"ask"}})"};
    const std::vector<Case> cases = {
        {kSignInRefusedSessionUnavailable,
         [&] {
             signed_in_snapshot("seven@example.test", "pw-7");
             ASSERT_TRUE(delete_account_session_secret());
         },
         {"sign_out_account", "reconnect_account"}},
        {kSignInRefusedSessionMismatch,
         [&] {
             signed_in_snapshot("eight@example.test", "pw-8");
             ws.sign_in(7);
         },
         {"sign_out_account", "reconnect_account"}},
        {kSignInNoStableAccountId,
         [&] {
             service.server().enqueue("POST", kFakeLoginPath,
                                      LoopbackResponse::json(200, nlohmann::json{{"access_token", "unbound-access"},
                                                                                 {"refresh_token", "unbound-refresh"},
                                                                                 {"account", nlohmann::json::object()}}
                                                                      .dump()));
         },
         {"sign_in_account"}},
        {kAccountAuthoritySignInRequired,
         [&] {
             signed_in_snapshot("seven@example.test", "pw-7");
             ASSERT_FALSE(harness.call("sign_out_account").is_error);
         },
         {"sign_in_account"}, account_scoped_call},
    };
    for (const std::string_view listed : kAccountRefusalsNamingAnAction) {
        bool covered = false;
        for (const auto& c : cases) covered = covered || c.refusal == listed;
        EXPECT_TRUE(covered) << "no case gives: " << listed;
    }
    for (const auto& c : cases) {
        for (const auto& action : c.actions) {
            SCOPED_TRACE(std::string(c.refusal) + " / " + action);
            c.put_in_state();
            if (c.refused_call) {
                ASSERT_EQ(refusal_of(harness.call(c.refused_call->first, c.refused_call->second)), c.refusal);
                EXPECT_EQ(sign_in_as_seven(), "");
                EXPECT_EQ(refusal_of(harness.call(c.refused_call->first, c.refused_call->second)), "");
                continue;
            }
            ASSERT_EQ(sign_in_as_seven(), c.refusal);
            if (action == "sign_in_account") {
                EXPECT_EQ(sign_in_as_seven(), "");
            } else {
                const auto reply = harness.call(action);
                ASSERT_FALSE(reply.is_error) << reply.json;
                EXPECT_FALSE(nlohmann::json::parse(reply.json).at("account").at("signedIn").get<bool>());
                EXPECT_EQ(sign_in_as_seven(), "");
            }
            EXPECT_TRUE(account_state().signed_in);
            EXPECT_EQ(account_state().account_id, 7);
            EXPECT_EQ(local_session()->account_id, 7);
            wait_for_cleanup_worker();
        }
    }
}

// A session in the workspace's entry while nobody is signed in that names no
// account, or has no access token, is of no use and has no repair the user could
// make: a sign-in replaces it, and a sign-out takes it away.
TEST_F(AccountRefusals, AnIncompleteStoredSessionIsReplacedBySigningIn) {
    auto incomplete = [](std::int64_t account_id, std::string access) {
        return AccountSessionSecret{account_id, std::move(access), "refresh", "Bearer", "2030-01-01T00:00:00Z",
                                    "2030-02-01T00:00:00Z"};
    };
    const AccountSessionSecret cases[] = {incomplete(0, "access"), incomplete(7, " \t")};
    for (const auto& stored : cases) {
        SCOPED_TRACE(stored.account_id);
        ASSERT_FALSE(account_state().signed_in);
        ASSERT_TRUE(store_account_session_secret(stored));
        ASSERT_EQ(sign_in_as_seven(), "");
        EXPECT_TRUE(account_state().signed_in);
        EXPECT_EQ(local_session()->account_id, 7);
        EXPECT_NE(local_session()->access_token, stored.access_token);
        ASSERT_FALSE(harness.call("sign_out_account").is_error);

        // Signed out already, the sign-out clears the entry all the same.
        ASSERT_TRUE(store_account_session_secret(stored));
        const auto reply = harness.call("sign_out_account");
        ASSERT_FALSE(reply.is_error) << reply.json;
        EXPECT_FALSE(nlohmann::json::parse(reply.json).at("account").at("signedIn").get<bool>());
        EXPECT_FALSE(local_session());
        wait_for_cleanup_worker();
    }
    // A signed-in state without a durable id, which no authority could name, is
    // taken down at the start, so the sign-in it was in the way of works.
    ws.write_state(std::nullopt, true);
    ASSERT_EQ(sign_in_as_seven(), "");
    EXPECT_EQ(account_state().account_id, 7);
    EXPECT_EQ(local_session()->account_id, 7);
}

}  // namespace
}  // namespace orvel::testing
