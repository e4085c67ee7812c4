/*
 * Exercises the claim that lets one caller complete an OAuth login, and the discard that gives the
 * claim up again. A claim answers true to its first taker and false to later ones until a discard
 * names the same provider, owner and state. The claim functions take no store or fixture, so the
 * tests keep apart by using owners 21, 22 and 23.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/pending_provider_oauth.h"
#include "providers/oauth_records/oauth_records_test_support.h"

namespace orvel {
namespace {

using testing::sample_pending;

TEST(ProviderOAuthCompletionClaim, OneClaimPerLoginUntilDiscarded) {
    const auto login = sample_pending(21, "claim-a", "OpenAI");
    EXPECT_FALSE(is_provider_oauth_completion_claimed(login));
    EXPECT_TRUE(claim_provider_oauth_completion(login).value());
    EXPECT_FALSE(claim_provider_oauth_completion(login).value());
    EXPECT_TRUE(is_provider_oauth_completion_claimed(login));

    // Another login of the same owner and provider is unaffected by the discard.
    const auto other = sample_pending(21, "claim-b", "OpenAI");
    EXPECT_TRUE(claim_provider_oauth_completion(other).value());
    // The provider id is reduced to its slug.
    discard_pending_provider_oauth("OPENAI", 21, "claim-a");
    EXPECT_FALSE(is_provider_oauth_completion_claimed(login));
    EXPECT_TRUE(is_provider_oauth_completion_claimed(other));
    // Claiming again must succeed, because a discard frees the login instead of marking it as
    // finished.
    EXPECT_TRUE(claim_provider_oauth_completion(login).value());

    // A repeated discard and one for an unclaimed state have to be tolerated: the last call must
    // still release claim-b.
    discard_pending_provider_oauth("openai", 21, "claim-a");
    discard_pending_provider_oauth("openai", 21, "claim-a");
    discard_pending_provider_oauth("openai", 21, "never-claimed");
    discard_pending_provider_oauth("openai", 21, "claim-b");
    EXPECT_FALSE(is_provider_oauth_completion_claimed(other));
}

TEST(ProviderOAuthCompletionClaim, ExactlyOneOfSixteenRacingClaimsWins) {
    const auto login = sample_pending(22, "race");
    std::atomic<int> winners = 0;
    // Holds the threads back until all sixteen exist. Without it the early ones could finish
    // before the later ones start, and the claims would hardly overlap.
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            if (claim_provider_oauth_completion(login).value()) ++winners;
        });
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
    discard_pending_provider_oauth(login.provider, login.owner_account_id, login.state);
}

TEST(ProviderOAuthCompletionClaim, DiscardStopsARegisteredListener) {
    const auto key = provider_oauth_completion_claim_key("openai", 23, "listen");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The guard is a temporary that ends with this statement, so the map is unlocked again before
    // the discard needs it. The shared pointer keeps the flag readable after its entry is erased.
    pending_provider_oauth_logins().lock().value()->emplace(key, stop);
    discard_pending_provider_oauth("OpenAI", 23, "listen");
    EXPECT_TRUE(stop->load());
    EXPECT_FALSE(pending_provider_oauth_logins().lock().value()->contains(key));
}

}  // namespace
}  // namespace orvel
