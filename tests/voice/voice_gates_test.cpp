#include <gtest/gtest.h>

#include <string>

#include "../account/account_test_support.h"
#include "account/account_session.h"
#include "voice/voice_runtime_state.h"

namespace orvel {
namespace {

using testing::AccountWorkspace;
using testing::sample_session;

class VoiceGates : public ::testing::Test {
protected:
    void sign_in_with_session(std::int64_t account_id) {
        workspace_.sign_in(account_id);
        ASSERT_TRUE(store_account_session_secret(sample_session(account_id)).has_value());
    }
    AccountWorkspace workspace_;
    std::shared_ptr<VoiceRuntimeState> state_ = create_voice_runtime_state(workspace_.root());
};

TEST_F(VoiceGates, SignedOutIsDeniedBeforeAnyWork) {
    auto begun = begin_voice_command(*state_);
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error(),
              "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");
}

TEST_F(VoiceGates, ExpiredOrMissingSessionGetsTheMemoryAuthorizationText) {
    workspace_.sign_in(12);
    EXPECT_EQ(begin_voice_command(*state_).error(), "memory authorization denied: Vaskerune session is unavailable");
    auto expired = sample_session(12);
    expired.refresh_expires_at = "2020-01-01T00:00:00Z";
    ASSERT_TRUE(store_account_session_secret(expired).has_value());
    EXPECT_EQ(begin_voice_command(*state_).error(), "memory authorization denied: Vaskerune session expired");
}

TEST_F(VoiceGates, SignedInCapturesTheAuthorityAndReleasesTheLock) {
    sign_in_with_session(12);
    auto captured = begin_voice_command(*state_);
    ASSERT_TRUE(captured.has_value()) << captured.error();
    EXPECT_EQ(captured->active_account_ref, "account.12");
    EXPECT_EQ(captured->account_id, 12);
    // The gate let the transition lock go: a sign-in or sign-out need not wait for the command.
    EXPECT_TRUE(lock_account_authority_transition().has_value());
    EXPECT_TRUE(confirm_voice_authority(*state_, *captured).has_value());
}

TEST_F(VoiceGates, AnyChangeBetweenTheGatesDropsTheResult) {
    struct Case {
        const char* name;
        void (*change)(AccountWorkspace&);
    };
    const Case cases[] = {
        {"sign-out", [](AccountWorkspace& w) { w.sign_out(); }},
        {"account switch", [](AccountWorkspace& w) { w.sign_in(13); }},
        {"revision bump", [](AccountWorkspace& w) { ASSERT_TRUE(advance_account_authority_revision(w.db())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in_with_session(12);
        auto captured = begin_voice_command(*state_);
        ASSERT_TRUE(captured.has_value()) << captured.error();
        c.change(workspace_);
        auto confirmed = confirm_voice_authority(*state_, *captured);
        ASSERT_FALSE(confirmed.has_value());
        EXPECT_EQ(confirmed.error(), "Voice authorization changed during the request. No result was released.");
    }
}

}  // namespace
}  // namespace orvel
