/*
 * Tests the rules for storing one provider state per account. A commit takes a state that was read
 * together with the signed-in account's authority, compares it with what is current, and stores
 * the next revision along with a receipt. Plain reads and writes by owner skip that comparison, so
 * the tests use them to set up rows and inspect results.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/ids.h"
#include "provider_test_workspace.h"
#include "workspace/receipts.h"

namespace orvel {
namespace {

using testing::ProviderWorkspace;

// The id is new on each call, so two commits in one test do not clash over it. "Test" is the
// action that receipt_count looks for.
Receipt test_receipt() { return Receipt{new_prefixed_id("receipt"), "2026-01-01T00:00:00Z", "Test", "t", "r", "p"}; }

ProviderState skipped_for(std::int64_t owner) {
    auto state = default_provider_state_for_owner(owner);
    state.status = "skipped";
    return state;
}

// Revision 0 stands for an account with nothing stored yet. Reading creates no row; the first
// commit moves the revision from 0 to 1.
TEST(ProviderState, AccountWithoutRowReadsUnconfiguredAndFirstCommitStoresRevisionOne) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto bound = read_authorized_provider_state(workspace.db()).value();
    EXPECT_EQ(bound.state.status, "not_configured");
    EXPECT_EQ(bound.state.state_revision, 0);
    EXPECT_EQ(bound.state.owner_account_id, 7);
    EXPECT_EQ(bound.authority.active_account_ref, "account.7");

    auto committed = commit_provider_state_with_receipt(workspace.db(), bound, skipped_for(7), test_receipt());
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(committed->state_revision, 1);
    EXPECT_EQ(workspace.stored(7).state_revision, 1);
    EXPECT_EQ(workspace.stored(7).status, "skipped");
    EXPECT_EQ(workspace.receipt_count("Test"), 1);
}

TEST(ProviderState, RevisionAtTheLargestValueIsExhaustedAndTheRowStays) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto state = skipped_for(7);
    // A plain write keeps a nonzero revision as given, which is how the row gets to the largest
    // value without counting up to it.
    state.state_revision = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(write_provider_state(workspace.db(), state));
    auto bound = read_authorized_provider_state(workspace.db()).value();
    auto next = skipped_for(7);
    // The new status differs from the stored one, so a row that was overwritten by mistake would
    // show below.
    next.status = "not_configured";
    auto committed = commit_provider_state_with_receipt(workspace.db(), bound, next, test_receipt());
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), kProviderStateRevisionExhausted);
    EXPECT_EQ(workspace.stored(7).status, "skipped");
    // The refused commit leaves no receipt either, so receipts and state changes stay in step.
    EXPECT_EQ(workspace.receipt_count("Test"), 0);
    EXPECT_FALSE(next_provider_state_revision(-1));
    // One below the largest value is the last revision that can still be raised.
    EXPECT_EQ(next_provider_state_revision(std::numeric_limits<std::int64_t>::max() - 1).value(),
              std::numeric_limits<std::int64_t>::max());
}

TEST(ProviderState, WriteStoresRevisionOneForZeroAndKeepsOthers) {
    ProviderWorkspace workspace;
    auto state = skipped_for(3);
    ASSERT_TRUE(write_provider_state(workspace.db(), state));
    EXPECT_EQ(workspace.stored(3).state_revision, 1);
    state.state_revision = 5;
    ASSERT_TRUE(write_provider_state(workspace.db(), state));
    EXPECT_EQ(workspace.stored(3).state_revision, 5);
    // Without an owner there is no row to address, so the write is refused instead of falling back
    // to some default account.
    state.owner_account_id.reset();
    EXPECT_EQ(write_provider_state(workspace.db(), state).error(),
              "provider_state_authority_denied: provider state requires an exact account owner");
    EXPECT_EQ(read_provider_state(workspace.db(), 0).error(),
              "provider_state_authority_denied: account owner must be positive");
}

TEST(ProviderState, TwoAccountsKeepIndependentRows) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto seven = read_authorized_provider_state(workspace.db()).value();
    ASSERT_TRUE(commit_provider_state_with_receipt(workspace.db(), seven, skipped_for(7), test_receipt()));
    workspace.sign_in(8);
    auto eight = read_authorized_provider_state(workspace.db()).value();
    EXPECT_EQ(eight.state.status, "not_configured") << "account 8 never sees account 7's row";
    EXPECT_EQ(eight.state.owner_account_id, 8);
    // A state of another owner is refused before any write.
    EXPECT_EQ(commit_provider_state_with_receipt(workspace.db(), eight, skipped_for(7), test_receipt()).error(),
              kProviderStateOtherAccount);
    // Account 7's expectation is stale once account 8 is the authority.
    EXPECT_FALSE(commit_provider_state_with_receipt(workspace.db(), seven, skipped_for(7), test_receipt()));
    EXPECT_EQ(workspace.stored(7).state_revision, 1);
    // The one row belongs to account 7: neither reading as account 8 nor the refused commits added
    // another.
    EXPECT_EQ(workspace.db().query_scalar<std::int64_t>("SELECT count(*) FROM provider_state").value(), 1);
}

// The first commit moves the stored revision from 0 to 1, so an expectation read at 0 is out of
// date. Without this refusal the later of two concurrent changes would silently overwrite the
// earlier one.
TEST(ProviderState, SecondCommitFromTheSameExpectedStateIsRefused) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto expected = read_authorized_provider_state(workspace.db()).value();
    ASSERT_TRUE(commit_provider_state_with_receipt(workspace.db(), expected, skipped_for(7), test_receipt()));
    auto second = commit_provider_state_with_receipt(workspace.db(), expected, skipped_for(7), test_receipt());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kProviderStateChanged);
    EXPECT_EQ(workspace.stored(7).state_revision, 1);
    EXPECT_EQ(workspace.receipt_count("Test"), 1);
}

TEST(ProviderState, NobodySignedInIsDenied) {
    ProviderWorkspace workspace;
    // With nobody signed in the read is an error, not the unconfigured state that an account
    // without a row gets.
    EXPECT_EQ(read_authorized_provider_state(workspace.db()).error(), kAccountAuthoritySignInRequired);
}

TEST(ProviderState, UnreadableScopesReadAsEmpty) {
    ProviderWorkspace workspace;
    ASSERT_TRUE(write_provider_state(workspace.db(), skipped_for(4)));
    // One bad element empties the whole list: ["x", null] reads as no scopes, not as "x" alone.
    for (const char* text : {"not json", "{\"a\":1}", "[1,2]", "[\"x\", null]"}) {
        ASSERT_TRUE(workspace.db().run("UPDATE provider_state SET oauth_scopes_json = ?", std::string(text)));
        auto state = read_provider_state(workspace.db(), 4);
        // Damaged scopes must not make the rest of the state unreadable, so the read itself still
        // succeeds.
        ASSERT_TRUE(state) << text;
        EXPECT_TRUE(state->oauth_scopes.empty()) << text;
    }
    ASSERT_TRUE(workspace.db().run("UPDATE provider_state SET oauth_scopes_json = '[\"a\",\"b\"]'"));
    EXPECT_EQ(read_provider_state(workspace.db(), 4)->oauth_scopes, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace orvel
