/*
 * Runs a trivial operation through run_vault_command and checks which gate, if any, stops it. The
 * gates covered are a missing database, a malformed or outdated account intent, and a vault still
 * locked for the manage and reveal classes. Outcomes are compared as plain strings, where "ok"
 * means the operation itself ran. Apart from the case without a database, each test gets its own
 * workspace and signs in before taking the intent it sends.
 */
#include "vault/vault_command_frame.h"

#include <gtest/gtest.h>

#include <thread>

#include "vault/vault_results.h"
#include "vault_test_support.h"

namespace orvel {
namespace {

constexpr std::string_view kUnavailable = "vault_authority_unavailable: initialize and sign in before opening the Vault";

VaultOperation answer_ok() {
    return [](VaultCommandContext&) -> Result<std::string> { return std::string("ok"); };
}

// Folds value and error into one string, so a single comparison covers both; this works because no
// error text expected here is "ok".
std::string outcome(const Result<std::string>& result) { return result ? *result : result.error(); }

class VaultCommandFrame : public ::testing::Test {
protected:
    testing::VaultWorkspace workspace_;
};

// Does without the fixture because the root must start empty and still be empty afterwards.
TEST(VaultCommandFrameWithoutDatabase, RefusesAndCreatesNothing) {
    testing::TempFolder root("orvel-vault-no-db");
    bool initialized = false;
    VaultFrameServices services{.resolve_root = [&]() -> Result<std::filesystem::path> { return root.path(); },
                                .initialize_workspace = [&](const std::filesystem::path&) -> Status {
                                    initialized = true;
                                    return {};
                                }};
    EXPECT_EQ(outcome(run_vault_command(services, {"account.42", 1}, VaultLockClass::none, answer_ok())), kUnavailable);
    EXPECT_FALSE(initialized);
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST_F(VaultCommandFrame, ChecksTheIntentAgainstTheSignedInAuthority) {
    const auto signed_out = run_vault_command(workspace_.services(), {"account.42", 1}, VaultLockClass::none, answer_ok());
    EXPECT_EQ(outcome(signed_out), kAccountAuthoritySignInRequired);

    workspace_.sign_in(42);
    const auto current = workspace_.intent();
    // The middle cases are malformed whoever is signed in: a revision below 1, a leading zero,
    // account number 0, a capital letter, an empty reference. The last two are well formed but do
    // not match the current authority, so they get the retry error. The final one needs a current
    // revision of at least 2, as 1 - 1 = 0 would count as malformed.
    const std::pair<VaultAuthorityIntent, std::string> cases[] = {
        {current, "ok"},
        {{current.expected_account_ref, 0}, "vault_authority_intent_invalid"},
        {{current.expected_account_ref, -1}, "vault_authority_intent_invalid"},
        {{"account.042", current.expected_authority_revision}, "vault_authority_intent_invalid"},
        {{"account.0", current.expected_authority_revision}, "vault_authority_intent_invalid"},
        {{"Account.42", current.expected_authority_revision}, "vault_authority_intent_invalid"},
        {{"", current.expected_authority_revision}, "vault_authority_intent_invalid"},
        {{"account.43", current.expected_authority_revision}, std::string(kAccountAuthorityChangedRetry)},
        {{current.expected_account_ref, current.expected_authority_revision - 1},
         std::string(kAccountAuthorityChangedRetry)},
    };
    for (const auto& [intent, expected] : cases)
        EXPECT_EQ(outcome(run_vault_command(workspace_.services(), intent, VaultLockClass::none, answer_ok())), expected)
            << intent.expected_account_ref << ":" << intent.expected_authority_revision;
}

TEST_F(VaultCommandFrame, LockClassesGateManageAndReveal) {
    workspace_.sign_in(42);
    const auto intent = workspace_.intent();
    EXPECT_EQ(outcome(run_vault_command(workspace_.services(), intent, VaultLockClass::manage, answer_ok())),
              kVaultLockedToManage);

    // Reveal is refused before the root is resolved or the transition lock is waited for.
    auto held = lock_account_authority_transition().value();
    // Resolving the root first would give "no root" here instead of the locked message.
    VaultFrameServices unreachable{.resolve_root = []() -> Result<std::filesystem::path> { return fail("no root"); }};
    EXPECT_EQ(outcome(run_vault_command(unreachable, intent, VaultLockClass::reveal, answer_ok())), kVaultLockedToReveal);
    { auto released = std::move(held); }

    // One unlock, tied to this account and revision, opens both classes.
    ASSERT_TRUE(set_vault_owner_unlocked(intent.expected_account_ref, intent.expected_authority_revision, true).has_value());
    EXPECT_EQ(outcome(run_vault_command(workspace_.services(), intent, VaultLockClass::manage, answer_ok())), "ok");
    EXPECT_EQ(outcome(run_vault_command(workspace_.services(), intent, VaultLockClass::reveal, answer_ok())), "ok");
}

TEST_F(VaultCommandFrame, AnotherConnectionsCommitInTheWalDoesNotBlockTheVault) {
    workspace_.sign_in(42);
    auto other = open_workspace_db(workspace_.root()).value();
    // Turning off automatic checkpoints keeps the commit in the WAL, and the connection stays open
    // because closing it could checkpoint as well.
    ASSERT_TRUE(other.execute("PRAGMA wal_autocheckpoint = 0; CREATE TABLE IF NOT EXISTS scratch (x); "
                              "INSERT INTO scratch VALUES (1)")
                    .has_value());
    const auto wal = workspace_.root() / "system" / "orvel.db-wal";
    // Confirms the setup: with an empty WAL the check below would prove nothing.
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    EXPECT_EQ(outcome(run_vault_command(workspace_.services(), workspace_.intent(), VaultLockClass::none, answer_ok())),
              "ok");
}

}  // namespace
}  // namespace orvel
