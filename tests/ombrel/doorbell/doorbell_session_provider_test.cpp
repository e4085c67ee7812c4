// The doorbell's bearer token from the account session, refreshed against the
// fake account service, and rings that meet a 401 together.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "account/account_service_client.h"
#include "account/account_test_support.h"
#include "fixtures/fake_account_service.h"
#include "ombrel/doorbell/doorbell_session_provider.h"
#include "relay_stand_in.h"

namespace orvel {
namespace {

using testing::AccountWorkspace;
using testing::FakeAccountService;

// Member order matters: service is built before service_url, whose initializer asks it for its
// address, and is destroyed after it.
struct SessionRig {
    // The tokens come from the fake service itself, which knows account 7, so a refresh with the
    // stored refresh token can succeed.
    SessionRig() : service_url(std::string(kAccountServiceUrlVariable), service.base_url()) {
        service.add_account({7, "seven@example.test", "pw", "seven"});
        workspace.sign_in(7);
        const auto issued = service.issue_session(7);
        session = AccountSessionSecret{7, issued.access_token, issued.refresh_token, "Bearer",
                                       "2026-03-01T10:15:30Z", "2099-01-01T00:00:00Z"};
        store(session);
    }
    // ASSERT_TRUE needs a function returning void. On failure it returns from this helper alone,
    // and the calling test runs on with the failure recorded.
    void store(const AccountSessionSecret& s) { ASSERT_TRUE(store_account_session_secret(s).has_value()); }
    std::size_t refresh_calls() const {
        std::size_t n = 0;
        for (const auto& request : const_cast<FakeAccountService&>(service).server().requests())
            if (request.path == testing::kFakeRefreshPath) ++n;
        return n;
    }
    // Returns the raw entry without parsing it, so two readings can be compared as text.
    std::string stored_text() {
        return workspace.credentials()
            .load(kAccountSessionService, account_session_keyring_user())
            .value_or(std::string("<none>"));
    }

    AccountWorkspace workspace;
    FakeAccountService service;
    testing::ScopedEnvironment service_url;
    AccountSessionSecret session;
};

TEST(DoorbellSessionProvider, SessionChecksGiveTheirFixedTexts) {
    SessionRig rig;
    struct Row {
        const char* name;
        std::function<void(AccountSessionSecret&)> change;
        const char* error;  // nullptr: the token
    };
    const std::vector<Row> rows{
        {"Bearer", [](auto& s) { s.token_type = "Bearer"; }, nullptr},
        {"BEARER", [](auto& s) { s.token_type = "BEARER"; }, nullptr},
        {"mac", [](auto& s) { s.token_type = "mac"; }, "continuity doorbell account authority changed"},
        {"blank refresh", [](auto& s) { s.refresh_token = "  "; }, "continuity doorbell account authority changed"},
        {"blank access", [](auto& s) { s.access_token = "\t"; }, "continuity doorbell account authority changed"},
        {"account 8", [](auto& s) { s.account_id = 8; }, "continuity doorbell account authority changed"},
    };
    for (const auto& row : rows) {
        auto session = rig.session;
        row.change(session);
        rig.store(session);
        const auto token = current_doorbell_access_token();
        if (!row.error) EXPECT_EQ(token, Result<std::string>(session.access_token)) << row.name;
        else EXPECT_EQ(token, Result<std::string>(fail(row.error))) << row.name;
    }
    // A missing entry and one that is not JSON give the same text, while signing out gives
    // another. Signing out comes last because the two checks before it need a signed-in account.
    ASSERT_TRUE(delete_account_session_secret().has_value());
    EXPECT_EQ(current_doorbell_access_token(), Result<std::string>(fail("continuity doorbell authorization is unavailable")));
    rig.workspace.credentials().store(kAccountSessionService, account_session_keyring_user(), "{not json");
    EXPECT_EQ(current_doorbell_access_token(), Result<std::string>(fail("continuity doorbell authorization is unavailable")));
    rig.workspace.sign_out();
    EXPECT_EQ(current_doorbell_access_token(), Result<std::string>(fail(std::string(kAccountAuthoritySignInRequired))));
    EXPECT_EQ(read_account_session_bearer_token(), std::nullopt);
}

TEST(DoorbellSessionProvider, PublicReadTrimsWhileTheDoorbellSendsTheTokenAsStored) {
    SessionRig rig;
    auto padded = rig.session;
    // Two spaces in front and one behind: the doorbell must return all three, and the public read
    // none.
    padded.access_token = "  " + rig.session.access_token + " ";
    rig.store(padded);
    EXPECT_EQ(current_doorbell_access_token(), Result<std::string>(padded.access_token));
    EXPECT_EQ(read_account_session_bearer_token(), rig.session.access_token);
}

TEST(DoorbellSessionProvider, RefreshStoresTheNewSessionOnceAndLeavesItAloneOnFailure) {
    SessionRig rig;
    // A token other than the stored one: the stored one, no call.
    EXPECT_EQ(refresh_doorbell_access_token("older-token"), Result<std::string>(rig.session.access_token));
    EXPECT_EQ(rig.refresh_calls(), 0u);

    // Passing the token that is still stored is what sets off a real refresh; a differing one, as
    // above, counts as already replaced.
    const auto refreshed = refresh_doorbell_access_token(rig.session.access_token);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    EXPECT_NE(*refreshed, rig.session.access_token);
    EXPECT_EQ(rig.refresh_calls(), 1u);
    EXPECT_EQ(load_account_session_secret()->access_token, *refreshed);

    // The service refuses: the stored session stays byte for byte.
    const auto before = rig.stored_text();
    // Two refusals are queued for the two refresh calls that follow, one through the doorbell and
    // one through the public function. With both used up, the store-failure case further down gets
    // the service's ordinary answer again.
    for (int i = 0; i < 2; ++i)
        rig.service.server().enqueue("POST", testing::kFakeRefreshPath,
                                     testing::LoopbackResponse::json(401, R"({"error":{"code":"invalid_refresh"}})"));
    EXPECT_EQ(refresh_doorbell_access_token(*refreshed),
              Result<std::string>(fail("continuity doorbell session refresh failed")));
    EXPECT_EQ(rig.stored_text(), before);
    EXPECT_EQ(refresh_account_session_bearer_token(*refreshed), std::nullopt);

    // Only writing fails here, so the service still grants new tokens and the error comes from
    // saving them. The old entry must be whole afterwards.
    rig.workspace.credentials().inject_failure(platform::CredentialOperation::store,
                                               platform::CredentialError{platform::CredentialErrorKind::write_failed, "refused"});
    EXPECT_EQ(refresh_doorbell_access_token(*refreshed),
              Result<std::string>(fail("continuity doorbell refreshed session could not be stored")));
    rig.workspace.credentials().clear_failures();
    EXPECT_EQ(rig.stored_text(), before);
}

// Both rings read the stale token before either is refused; the relay learns
// each token the account service issues.
class TogetherProvider final : public ContinuityDoorbellSessionProvider {
public:
    TogetherProvider(testing::RelayStandIn& relay) : relay_(relay) {}
    // Holds each ring until both have read a token. Without the wait, one ring could finish its
    // refresh before the other reads, and the other would never send a stale token.
    Result<std::string> current_access_token() override {
        auto token = inner_.current_access_token();
        both_read_.arrive_and_wait();
        return token;
    }
    Result<std::string> refresh_access_token(std::string_view stale) override {
        auto token = inner_.refresh_access_token(stale);
        // The relay learns the token before the ring gets it back, so the retry is not refused.
        // The second ring may hand over the same token again, which changes nothing.
        if (token) relay_.accept_token(*token);
        return token;
    }

private:
    AccountSessionDoorbellProvider inner_;
    testing::RelayStandIn& relay_;
    // A latch cannot be reset, so the rings must read exactly twice in all: a single read would
    // wait forever, and a third would take the count below zero.
    std::latch both_read_{2};
};

TEST(DoorbellSessionProvider, RingsRefusedTogetherRefreshOnce) {
    SessionRig rig;
    // No session holds this token, so the first post of both rings meets a 401.
    testing::RelayStandIn relay("not-yet-issued");
    auto client = build_continuity_doorbell_client(relay.base_url(), "device.abc",
                                                   std::make_shared<TogetherProvider>(relay),
                                                   std::make_shared<HttpContinuityDoorbellPoster>())
                      .value();
    client.pause = [](std::chrono::milliseconds) {};
    // Sized before the threads start, so each writes to its own element and the vector never
    // reallocates under them.
    std::vector<Result<bool>> results(2, false);
    std::vector<std::thread> rings;
    for (int i = 0; i < 2; ++i)
        rings.emplace_back([&, i] {
            results[i] = ring_continuity_doorbell(
                client, {"doorbell.orvel.ring" + std::to_string(i), "device.abc", ContinuityDoorbellReason::wake,
                         "2026-01-02T03:04:05Z"});
        });
    for (auto& ring : rings) ring.join();
    EXPECT_EQ(results[0], Result<bool>(true));
    EXPECT_EQ(results[1], Result<bool>(true));
    // Whichever ring refreshes first stores the new token. The other's stale token then differs
    // from the stored one, so it is given the stored one without a second call.
    EXPECT_EQ(rig.refresh_calls(), 1u);
    EXPECT_EQ(relay.accepted_count(), 2u);
}

}  // namespace
}  // namespace orvel
