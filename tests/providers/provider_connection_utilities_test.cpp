/*
 * Covers small helpers around provider connections: recognising a provider by name, shortening a
 * URL for display, turning a state into an OAuth error, and claiming a login's completion once.
 * The first three are checked as input and output, while claims live in process-wide state that
 * outlasts a call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "providers/oauth_records/oauth_records_test_support.h"
#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/provider_connection_utilities.h"

namespace orvel {
namespace {

TEST(ProviderConnectionUtilities, RecognisesXai) {
    // Letter case is ignored and the name may sit inside a longer text, but the hyphen in "x-ai"
    // prevents a match.
    for (auto id : {"XAI", "Grok", "x.ai", "Grok / xAI", "grok-4", "My x.ai"}) EXPECT_TRUE(is_xai_provider(id)) << id;
    for (auto id : {"x-ai", "openai", "OpenRouter", ""}) EXPECT_FALSE(is_xai_provider(id)) << id;
}

TEST(ProviderConnectionUtilities, ShowsAddressesWithoutQueryOrCredentials) {
    struct Case {
        const char* url;
        const char* shown;
    };
    // Port 443 is the https default and is dropped, while 8443 stays. User info, query and
    // fragment are removed.
    const Case cases[] = {
        {"https://auth.example.com:443/oauth/authorize?state=s&code_challenge=c", "https://auth.example.com/oauth/authorize"},
        {"https://auth.example.com:8443/a#frag", "https://auth.example.com:8443/a"},
        {"http://user:pw@127.0.0.1:1455/auth/callback?code=x", "http://127.0.0.1:1455/auth/callback"},
        {"not a url", "invalid URL"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_origin_and_path(c.url), c.shown) << c.url;
}

TEST(ProviderConnectionUtilities, MarksOAuthErrorKeepingOwnerAndRevision) {
    ProviderState state = default_provider_state_for_owner(7);
    state.configured = true;
    state.provider = "OpenAI";
    state.method = "oauth";
    state.credential_ref = "account:7:provider:openai:oauth-token:s";
    state.state_revision = 4;
    state.assistant_available = true;
    // The last argument chooses whether the credential reference is cleared: false keeps it, true
    // drops it.
    auto kept = mark_provider_oauth_error(state, "failed", false);
    EXPECT_EQ(kept.status, "oauth_error");
    EXPECT_FALSE(kept.configured);
    EXPECT_FALSE(kept.assistant_available);
    EXPECT_EQ(kept.credential_ref, state.credential_ref);
    EXPECT_EQ(kept.state_revision, 4);
    EXPECT_EQ(kept.owner_account_id, 7);
    EXPECT_FALSE(mark_provider_oauth_error(state, "failed", true).credential_ref);
}

TEST(ProviderConnectionUtilities, OneCompletionClaimWinsARace) {
    const auto login = testing::sample_pending(99, "race-state", "OpenAI");
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            if (claim_provider_oauth_completion(login).value()) ++winners;
        });
    // Joining first makes the count final and keeps the captured locals alive while threads use
    // them.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_FALSE(claim_provider_oauth_completion(login).value());
    // Owner and provider are the same, so the differing state alone makes this a separate claim.
    EXPECT_TRUE(claim_provider_oauth_completion(testing::sample_pending(99, "other-state", "OpenAI")).value());
}

}  // namespace
}  // namespace orvel
