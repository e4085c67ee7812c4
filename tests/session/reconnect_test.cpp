/*
 * Runs `reconnect_account` through the command dispatcher and checks what it takes down, what it
 * keeps and what it queues. Each test seeds the credential store, the account row and the memory
 * state through `sign_in`, adds a provider row with `write_provider` where one matters, then calls
 * `reconnect` and reads the same stores back. Revocation of the server session happens apart from
 * the command, through a clean-up row that a worker picks up, so tests wait for that worker to be
 * idle before they run it by hand or sign in again.
 */
#include <gtest/gtest.h>

#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/pending_provider_oauth.h"
#include "providers/provider_api_secret.h"
#include "providers/provider_credential_ref.h"
#include "session/account_change_test_support.h"
#include "session/reconnect.h"

namespace orvel::testing {
namespace {

// Adds to the base fixture the seeding and the command call these tests share; its `sign_in`
// writes the state directly, without going through the sign-in command.
class Reconnect : public AccountChangeTest {
protected:
    // Signed in as the account, with an e-mail address or without, and a live session.
    AccountSessionSecret sign_in(std::int64_t account_id, std::optional<std::string> email) {
        // The credential entry, the account row and the memory state have to name the same
        // account. The row is read back and rewritten so that only the e-mail changes; passing
        // nullopt clears it.
        AccountSessionSecret session = store_live_session(account_id);
        ws.sign_in(account_id);
        AccountState state = read_account_state(ws.db()).value();
        state.email = std::move(email);
        EXPECT_TRUE(write_account_state(ws.db(), state));
        EXPECT_TRUE(switch_memory_account_session(*memory, account_id));
        return session;
    }

    ProviderState write_provider(std::int64_t owner, std::string status, std::string method,
                                 std::string credential_ref) {
        ProviderState state = default_provider_state_for_owner(owner);
        // Any status but "oauth_pending" counts as configured here, which separates a credential
        // to keep from a login to abandon.
        state.configured = status != "oauth_pending";
        state.provider = "openai";
        state.method = std::move(method);
        state.status = std::move(status);
        state.credential_ref = std::move(credential_ref);
        // A revision above zero lets a test tell a bumped row, 4 to 5, from one written afresh.
        state.state_revision = 4;
        EXPECT_TRUE(write_provider_state(ws.db(), state));
        return state;
    }

    // A rejected command comes back as a failed Result holding its rejection text, so a test can
    // compare `error()` directly.
    Result<nlohmann::json> reconnect() {
        CommandReply reply = harness.call("reconnect_account");
        if (reply.is_error) return fail(rejection_text(reply));
        return nlohmann::json::parse(reply.json);
    }
};

TEST_F(Reconnect, SignsOutLocallyKeepsTheProviderAndQueuesTheRevocation) {
    // The session is kept because its access token is needed below, after the stored entry is
    // gone, to work out the clean-up row's reference.
    const AccountSessionSecret session = sign_in(7, "ada@example.test");
    const std::string reference = format_provider_secret_credential_ref("openai", 7);
    ASSERT_TRUE(store_provider_api_secret(reference, "sk-kept"));
    const ProviderState provider = write_provider(7, "stored_unverified", "api_key", reference);

    auto snapshot = reconnect();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE((*snapshot)["account"]["signedIn"].get<bool>());
    EXPECT_EQ((*snapshot)["account"]["message"].get<std::string>(), kDefaultAccountMessage);
    EXPECT_FALSE(has_session_entry());
    EXPECT_EQ(memory_account(), std::nullopt);
    EXPECT_EQ(read_current_account_authority(ws.db()).value(), std::nullopt);
    // Configured provider credentials stay, untouched and without a clean-up record.
    EXPECT_EQ(read_provider_state(ws.db(), 7).value(), provider);
    EXPECT_TRUE(ws.credentials().contains(kProviderSecretService, reference));
    EXPECT_EQ(ws.count_rows("provider_cleanup_status"), 0);

    auto receipts = ws.receipts(std::string(kReconnectReceiptAction));
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(receipts[0].id.starts_with("receipt")) << receipts[0].id;
    // Twenty characters is the length of a UTC time in whole seconds, such as
    // 2030-01-01T00:00:00Z; fractional seconds would fail here.
    EXPECT_EQ(receipts[0].timestamp.size(), 20u);
    EXPECT_EQ(receipts[0].target, "ada@example.test");
    EXPECT_EQ(receipts[0].result, "sign_in_required");
    EXPECT_EQ(receipts[0].proof,
              "cleared=local account session, pending account login authority, pending provider login\n"
              "preserved=workspace files, memory records, ORVEL Node records, configured provider credentials, "
              "phone data\nserver_session_cleanup=queued\nraw_secrets_logged=false");

    const std::string ref = bound_ref(7, session.access_token);
    ASSERT_TRUE(ws.row(7, ref));
    EXPECT_EQ(ws.row(7, ref)->reason, "reconnect_account");
    // A background pass is left to finish before one is run on this thread, so the row's status is
    // read with no pass still at work.
    wait_until_worker_idle();
    (void)run_account_session_cleanup_worker(ws.root());
    EXPECT_FALSE(service.is_live(session.access_token));
    EXPECT_EQ(ws.row(7, ref)->status, "cleaned");
}

TEST_F(Reconnect, TheReceiptNamesTheAccountOrFallsBack) {
    // With no e-mail to name, the receipt's target falls back to a fixed label.
    sign_in(7, std::nullopt);
    ASSERT_TRUE(reconnect());
    auto receipts = ws.receipts(std::string(kReconnectReceiptAction));
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].target, "Vaskerune account");
}

TEST_F(Reconnect, APendingProviderLoginIsReplacedByTheUnconfiguredState) {
    sign_in(7, "ada@example.test");
    const ProviderState pending =
        write_provider(7, "oauth_pending", "oauth", format_pending_oauth_credential_ref("openai", 7, "state-1"));
    // The login's loopback listener waits on this signal.
    const std::string login_key = provider_oauth_completion_claim_key("openai", 7, "state-1");
    // Shared ownership lets the test still read the flag after the command has erased the map
    // entry that also held it.
    auto listener_stop = std::make_shared<std::atomic<bool>>(false);
    (*pending_provider_oauth_logins().lock())->emplace(login_key, listener_stop);

    auto snapshot = reconnect();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(listener_stop->load());
    EXPECT_FALSE((*pending_provider_oauth_logins().lock())->contains(login_key));
    const ProviderState replaced = read_provider_state(ws.db(), 7).value();
    EXPECT_EQ(replaced.status, "not_configured");
    EXPECT_FALSE(replaced.configured);
    EXPECT_EQ(replaced.credential_ref, std::nullopt);
    EXPECT_EQ(replaced.owner_account_id, 7);
    // The replacement continues the row's revision, 4 to 5, instead of starting over.
    EXPECT_EQ(replaced.state_revision, pending.state_revision + 1);
    // The pending login's secrets went through the staged provider clean-up, whose
    // outcome gives the number of steps the account message counts.
    const std::string outcome =
        ws.db()
            .query_scalar<std::string>("SELECT status || '/' || detail FROM provider_cleanup_status "
                                       "WHERE owner_account_id = 7")
            .value();
    const std::string message = (*snapshot)["account"]["message"];
    // Either outcome passes; what is checked is that the message agrees with the clean-up record.
    // A detail ending in "steps=2" must give "2 local cleanup step(s)".
    if (outcome == "cleaned/account_scoped_cleanup_complete") {
        EXPECT_EQ(message, kDefaultAccountMessage);
    } else {
        const std::string prefix = "cleanup_failed/account_scoped_cleanup_failed_steps=";
        ASSERT_TRUE(outcome.starts_with(prefix)) << outcome;
        EXPECT_EQ(message, "Account is ready to reconnect, but " + outcome.substr(prefix.size()) +
                               " local cleanup step(s) need attention.");
    }
}

TEST_F(Reconnect, CountsTheCleanupStepsThatNeedAttention) {
    sign_in(7, "ada@example.test");
    write_provider(7, "oauth_pending", "oauth", format_pending_oauth_credential_ref("openai", 7, "state-2"));
    // Every removal from the credential store now fails, which hits both the session entry and the
    // pending login's secrets.
    ws.credentials().inject_failure(platform::CredentialOperation::remove,
                                    {platform::CredentialErrorKind::delete_failed, "keyring is read-only"});
    auto snapshot = reconnect();
    // Cleared before the first ASSERT, so an early return cannot leave the failure armed during
    // teardown.
    ws.credentials().clear_failures();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE((*snapshot)["account"]["signedIn"].get<bool>());
    // The session entry that stayed, plus each failed step of the provider clean-up.
    const std::string outcome =
        ws.db()
            .query_scalar<std::string>("SELECT detail FROM provider_cleanup_status WHERE owner_account_id = 7")
            .value();
    const std::string prefix = "account_scoped_cleanup_failed_steps=";
    ASSERT_TRUE(outcome.starts_with(prefix)) << outcome;
    // The provider record counts only its own steps, so the session entry that could not be
    // removed adds one: "steps=1" gives 2 in the message.
    const int failed_steps = 1 + std::stoi(outcome.substr(prefix.size()));
    EXPECT_GE(failed_steps, 2);
    EXPECT_EQ((*snapshot)["account"]["message"].get<std::string>(),
              "Account is ready to reconnect, but " + std::to_string(failed_steps) +
                  " local cleanup step(s) need attention.");
    // The account is signed out even though its entry could not be deleted; the failure is
    // reported, not turned into a refusal.
    EXPECT_TRUE(has_session_entry());
}

TEST_F(Reconnect, WorksWithAnExpiredOrMissingSession) {
    AccountSessionSecret expired = sign_in(7, "ada@example.test");
    expired.refresh_expires_at = "2020-01-01T00:00:00Z";
    ASSERT_TRUE(store_account_session_secret(expired));
    // Confirms the setup: with its refresh time in the past, the session no longer authorizes
    // memory access, yet the reconnect below must still succeed.
    ASSERT_FALSE(require_memory_authorization("account.7"));
    auto first = reconnect();
    ASSERT_TRUE(first) << first.error();
    // An expired session is queued for revocation all the same.
    EXPECT_TRUE(ws.row(7, bound_ref(7, expired.access_token)));
    wait_until_worker_idle();

    // Second half, in the same workspace: account 8 is signed in but has no stored session at all.
    // The receipt count of 2 at the end covers both reconnects.
    sign_in(8, "bo@example.test");
    ASSERT_TRUE(delete_account_session_secret());
    auto second = reconnect();
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE((*second)["account"]["signedIn"].get<bool>());
    EXPECT_EQ(ws.receipts(std::string(kReconnectReceiptAction)).size(), 2u);
}

TEST_F(Reconnect, AFailedCommitRestoresEverythingAndLeavesNoReceipt) {
    const AccountSessionSecret session = sign_in(7, "ada@example.test");
    // The trigger aborts only the reconnect's own receipt, so the command fails while committing
    // and has to put back what it had already taken down.
    ASSERT_TRUE(ws.db().execute(
        "CREATE TRIGGER refuse_receipt BEFORE INSERT ON receipts WHEN NEW.action = 'Reconnect Vaskerune Account' "
        "BEGIN SELECT RAISE(ABORT, 'receipts are read-only'); END;"));
    auto snapshot = reconnect();
    ASSERT_FALSE(snapshot);
    EXPECT_NE(snapshot.error().find("receipts are read-only"), std::string::npos) << snapshot.error();
    // The error must carry the original cause alone; a "restoration failed" part would mean the
    // roll-back broke too.
    EXPECT_EQ(snapshot.error().find("restoration failed"), std::string::npos) << snapshot.error();
    EXPECT_TRUE(read_account_state(ws.db())->signed_in);
    EXPECT_EQ(load_account_session_secret().value(), session);
    EXPECT_EQ(memory_account(), 7);
    // The queued revocation has to go as well: a row left behind would have the worker revoke a
    // session that is still in use.
    EXPECT_EQ(ws.count_rows("account_session_cleanup_status"), 0);
}

// A sign-in refuses this state and says to sign out; a reconnect, a sign-out and
// then a sign-in, takes it down as the sign-out does, the session in the entry revoked.
TEST_F(Reconnect, TakesDownTheSessionOfAnotherAccountAndQueuesItsRevocation) {
    // The entry holds one session, so the second store replaces account 7's: the row then says 7
    // while the entry belongs to 8.
    sign_in(7, "ada@example.test");
    const auto other = cleanup_session(8, "access-of-8");
    ASSERT_TRUE(store_account_session_secret(other));
    auto snapshot = reconnect();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE((*snapshot)["account"]["signedIn"].get<bool>());
    EXPECT_FALSE(read_account_state(ws.db())->signed_in);
    EXPECT_FALSE(has_session_entry());
    // The revocation is filed under account 8, the owner of the token, not under 7, which was
    // signed in.
    const auto row = ws.row(8, bound_ref(8, other.access_token));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->reason, "reconnect_account");
}

TEST_F(Reconnect, IsRefusedUntilTheWorkspaceIsReady) {
    sign_in(7, "ada@example.test");
    // Lowered only after the sign-in, so there is a session to lose; finding the entry still there
    // shows the refusal came before any take-down.
    workspace_ready.store(false);
    auto snapshot = reconnect();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), kAccountCommandsDisabled);
    EXPECT_TRUE(has_session_entry());
}

}  // namespace
}  // namespace orvel::testing
