/*
 * Runs the sign-in command against a local fake service and a temporary workspace, partly through
 * the dispatcher and partly by a direct call. After each sign-in the tests compare the places it
 * touches: the stored session, the account row, the memory account, the staging area, the clean-up
 * rows and the server's live sessions. Failures are provoked by queued server answers, SQL
 * triggers, changed environment variables and replaced entries in services. Server sessions left
 * over from a switch or an abort are revoked by a background worker, so a test must wait for it
 * before judging whether such a session is still live.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fixtures/temp_folder.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_turns.h"
#include "session/pending_pairing_support.h"
#include "session/sign_in/sign_in_candidate.h"
#include "session/sign_in/sign_in_test_support.h"
#include "user_profiles/user_profile_registry.h"
#include "workspace/active_user_profile_id.h"
#include "workspace/workspace_paths.h"

namespace orvel::testing {
namespace {

// Finds the clean-up row by owner and by the reference derived from the access token, and joins
// its status and reason, as in "cleaned/superseded_session". A missing row gives "none", so one
// comparison covers both cases.
std::string cleanup_status(CleanupWorkspace& ws, std::int64_t owner, const std::string& access_token) {
    auto row = ws.row(owner, bound_ref(owner, access_token));
    return row ? row->status + "/" + row->reason : "none";
}

TEST_F(SignInTest, SignsInThroughTheDispatcherWithAnAdvancedRevision) {
    // Read before the sign-in, because the revision only has to grow; by how much is left open.
    const auto before = ws.stored_revision();
    // The blanks around the email must be gone from both the snapshot and the receipt target
    // below.
    const auto snapshot = signed_in_snapshot("  seven@example.test ", " pw-7\t");

    const auto& account = snapshot.at("account");
    EXPECT_EQ(account.at("status"), "active");
    EXPECT_EQ(account.at("accountId"), 7);
    EXPECT_EQ(account.at("email"), "seven@example.test");
    EXPECT_EQ(account.at("displayName"), "seven");
    EXPECT_TRUE(account.at("signedIn").get<bool>());
    EXPECT_GT(account.at("authorityRevision").get<std::int64_t>(), before);
    EXPECT_EQ(account.at("message"), kSignedInAccountMessage);  // no warnings

    const auto stored = local_session();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->account_id, 7);
    // One live session whose token equals the stored one means the sign-in left no second session
    // open on the server.
    ASSERT_EQ(service.live_sessions().size(), 1u);
    EXPECT_EQ(service.live_sessions()[0].access_token, stored->access_token);
    EXPECT_EQ(memory_account(), 7);
    EXPECT_TRUE(staging_is_empty());
    EXPECT_TRUE(sign_in_candidate_cleanup_refs().lock().value()->empty());

    const auto receipts = ws.receipts(std::string(kSignInReceiptAction));
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].target, "seven@example.test");
    EXPECT_EQ(receipts[0].result, "active");
    // The whole proof is compared, so an extra line, such as one holding a token, would fail here.
    EXPECT_EQ(receipts[0].proof,
              "base_url=" + service.base_url() + "\nlogin_endpoint=/api/v1/auth/login\nraw_tokens_logged=false");
    // The published files carry the same account.
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(ws.root() / "system" / "account.json")).at("accountId"), 7);
    // There was no earlier session to supersede, so no clean-up may have been recorded.
    EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status"), 0);
}

// A fresh workspace's Quarn store holds only its seed rows, put aside for an
// account to claim; the first sign-in's opening finds nothing worth claiming,
// and none of them is left waiting for an account that already signed in.
TEST_F(SignInTest, TheFirstSignInLeavesNoQuarnRowWaitingForAnAccount) {
    // Counts by reason, and is run before and after the sign-in to show the rows leaving this
    // reason.
    const std::string pending =
        "SELECT count(*) FROM quarn_account_quarantine WHERE reason = 'legacy_owner_pending_authentication'";
    ASSERT_EQ(count(pending), 6) << "a fresh store puts its six seed rows aside";
    ASSERT_EQ(count("SELECT count(*) FROM quarn_legacy_account_claims WHERE status = 'no_data'"), 1);

    signed_in_snapshot("seven@example.test", "pw-7");
    EXPECT_EQ(count(pending), 0);
    // The rows are kept and given another reason: six pending and none claimed becomes none
    // pending and six claimed.
    EXPECT_EQ(count("SELECT count(*) FROM quarn_account_quarantine WHERE reason = 'claimed_by_authenticated_account'"),
              6);
    // Nothing was claimed: the account's own rows are the ones its opening seeded.
    EXPECT_EQ(count("SELECT count(*) FROM quarn_legacy_account_claims WHERE status = 'no_data'"), 1);
    // The owner reference is the account id behind "account.", and the opening must leave exactly
    // one identity row with a ciphertext for it.
    EXPECT_EQ(count("SELECT count(*) FROM quarn_identity WHERE owner_account_ref = 'account.7' AND "
                    "presentation_ciphertext IS NOT NULL"),
              1);
}

// A session is superseded only when its token differs. If the same token were recorded for
// clean-up, the worker would revoke the session that has just been stored.
TEST_F(SignInTest, SigningInAgainWithTheSameTokenSupersedesNothing) {
    signed_in_snapshot("seven@example.test", "pw-7");
    const auto first = *local_session();
    const auto revision = ws.stored_revision();
    // The service answers with the session already held.
    service.server().enqueue(
        "POST", kFakeLoginPath,
        LoopbackResponse::json(200, nlohmann::json{{"access_token", first.access_token},
                                                   {"refresh_token", first.refresh_token},
                                                   {"token_type", "Bearer"},
                                                   {"expires_in", 900},
                                                   {"refresh_expires_in", 2592000},
                                                   {"account", {{"id", 7}, {"email", "seven@example.test"}}}}
                                        .dump()));

    const auto snapshot = signed_in_snapshot("seven@example.test", "pw-7");
    // The revision moves on even though account and tokens are unchanged.
    EXPECT_GT(snapshot.at("account").at("authorityRevision").get<std::int64_t>(), revision);
    EXPECT_EQ(count("SELECT count(*) FROM account_session_cleanup_status"), 0);
    EXPECT_EQ(local_session()->access_token, first.access_token);
    EXPECT_TRUE(service.is_live(first.access_token));
    EXPECT_TRUE(staging_is_empty());
}

TEST_F(SignInTest, ASecondAccountArmsTheSupersededSessionForTheWorker) {
    signed_in_snapshot("seven@example.test", "pw-7");
    // Copied now, because after the next sign-in local_session() returns account 8's session and
    // the old token could no longer be looked up.
    const auto first = *local_session();

    const auto snapshot = signed_in_snapshot("eight@example.test", "pw-8");
    EXPECT_EQ(snapshot.at("account").at("accountId"), 8);
    EXPECT_EQ(memory_account(), 8);
    const auto second = *local_session();
    EXPECT_EQ(second.account_id, 8);

    // The sign-in itself never revokes: the worker it started does, later.
    wait_for_cleanup_worker();
    EXPECT_FALSE(service.is_live(first.access_token));
    EXPECT_TRUE(service.is_live(second.access_token));
    // The row stays behind as a record of the finished clean-up, while the secret kept for
    // retrying the revocation must be gone.
    EXPECT_EQ(cleanup_status(ws, 7, first.access_token), "cleaned/superseded_session");
    EXPECT_FALSE(ws.has_retry_secret(bound_ref(7, first.access_token)));
    EXPECT_TRUE(staging_is_empty());
}

// Signing in again as the same account leaves its pairing alone; another account
// taking over retires the leaving account's pairing.
TEST_F(SignInTest, AnotherAccountSigningInRetiresTheLeavingAccountsPairing) {
    signed_in_snapshot("seven@example.test", "pw-7");
    start_pairing(ws.db(), "account.7");
    signed_in_snapshot("seven@example.test", "pw-7");
    // The second sign-in was for the same account, so the pairing is still pending and cached;
    // only the switch to account 8 below expires and drops it.
    EXPECT_EQ(pairing_state(ws.db(), "account.7"), "pending|pairing|1|cached");
    signed_in_snapshot("eight@example.test", "pw-8");
    EXPECT_EQ(pairing_state(ws.db(), "account.7"), "expired|expired|0|dropped");
    // The switch superseded account 7's session, so its worker is allowed to finish before the
    // test ends.
    wait_for_cleanup_worker();
}

// Another account taking over asks the leaving account's runs to stop; the same
// account signing in again leaves them running.
TEST_F(SignInTest, AnotherAccountSigningInCancelsTheLeavingAccountsQuarnRuns) {
    signed_in_snapshot("seven@example.test", "pw-7");
    // Opens the store under whichever account is signed in at that moment, so it must be called
    // while account 7 is current. The store is closed again when the lambda returns, before the
    // next sign-in starts.
    const auto queue = [&](std::string request_id) {
        auto store = open_quarn_store(*make_quarn_shared_state(ws.root()),
                                      read_current_account_authority(ws.db()).value().value())
                         .value();
        QuarnTurnInput input;
        input.request_id = std::move(request_id);
        input.content = "Later";
        return accept_quarn_turn(store, input).value().run().run_id;
    };
    const std::string run_id = queue("request-7");
    // Packs three facts into one string: the run's status, its cancellation flag and the number of
    // cancelled receipts for it. "queued|0|0" is an untouched run; "cancelled|1|1" also shows that
    // the cancellation wrote exactly one receipt.
    const auto status = [&] {
        return ws.db()
            .query_scalar<std::string>(
                "SELECT status || '|' || cancellation_requested || '|' || (SELECT COUNT(*) FROM quarn_receipts r "
                "WHERE r.run_id = quarn_runs.run_id AND r.kind = 'run' AND r.status = 'cancelled') FROM quarn_runs "
                "WHERE run_id = ?1",
                run_id)
            .value();
    };
    signed_in_snapshot("seven@example.test", "pw-7");
    EXPECT_EQ(status(), "queued|0|0");
    signed_in_snapshot("eight@example.test", "pw-8");
    EXPECT_EQ(status(), "cancelled|1|1");
    wait_for_cleanup_worker();
}

TEST_F(SignInTest, AnExpiredPreviousSessionDoesNotKeepAnotherAccountOut) {
    // The leaving account's session no longer proves memory access; replacing the
    // account must not depend on it.
    const FakeSession old = service.issue_session(7);
    // The access token is one the service really issued, so its revocation can be observed at the
    // end; only the local expiry date is set in the past.
    AccountSessionSecret expired = cleanup_session(7, old.access_token);
    expired.refresh_token = old.refresh_token;
    expired.refresh_expires_at = "2020-01-01T00:00:00Z";
    ASSERT_TRUE(store_account_session_secret(expired));
    // Marks account 7 as signed in without using the command, which would have stored a fresh
    // session over the expired one.
    ws.sign_in(7);
    std::string queued;
    {
        // The store lives only in this inner block, so it is closed before the other account signs
        // in; the run id is carried out in queued.
        auto store = open_quarn_store(*make_quarn_shared_state(ws.root()),
                                      read_current_account_authority(ws.db()).value().value())
                         .value();
        QuarnTurnInput input;
        input.request_id = "request-7";
        input.content = "Later";
        queued = accept_quarn_turn(store, input).value().run().run_id;
    }

    const auto snapshot = signed_in_snapshot("eight@example.test", "pw-8");
    EXPECT_EQ(snapshot.at("account").at("accountId"), 8);
    // Nor is its Quarn store opened without that proof: its queued run is not touched.
    EXPECT_EQ(ws.db()
                  .query_scalar<std::string>("SELECT status || '|' || cancellation_requested FROM quarn_runs "
                                             "WHERE run_id = ?1",
                                             queued)
                  .value(),
              "queued|0");
    wait_for_cleanup_worker();
    // The local expiry does not spare the server session: it is still revoked as superseded.
    EXPECT_FALSE(service.is_live(old.access_token));
}

// Once the commit fails, the session, the memory account and the account state must all be those
// of account 7 again, and the revocation prepared for its session must be withdrawn.
TEST_F(SignInTest, AFailedCommitRestoresTheSessionAndMemoryAndCancelsTheCleanup) {
    signed_in_snapshot("seven@example.test", "pw-7");
    const auto first = *local_session();
    const auto state_before = account_state();
    // The trigger fires only on an update of account_state, so the sign-in gets past its login and
    // its preparations first. The cancel receipt checked below shows that a revocation had already
    // been prepared by then.
    ASSERT_TRUE(ws.db().execute("CREATE TRIGGER refuse_sign_in BEFORE UPDATE ON account_state "
                                "BEGIN SELECT RAISE(ABORT, 'injected commit failure'); END"));

    const auto reply = sign_in("eight@example.test", "pw-8");
    ASSERT_TRUE(reply.is_error);
    EXPECT_EQ(nlohmann::json::parse(reply.json), "injected commit failure");

    EXPECT_EQ(*local_session(), first);
    EXPECT_EQ(memory_account(), 7);
    EXPECT_EQ(account_state(), state_before);
    // Row, retry secret and backup must all be gone. Anything left of them could lead a later
    // clean-up to revoke the session that was just restored.
    EXPECT_EQ(cleanup_status(ws, 7, first.access_token), "none");
    EXPECT_FALSE(ws.has_retry_secret(bound_ref(7, first.access_token)));
    EXPECT_FALSE(ws.has_backup(bound_ref(7, first.access_token)));
    EXPECT_EQ(ws.receipts("Cancel Prepared Account Session Revocation").size(), 1u);

    // The new server session was handed to the clean-up and is revoked; the old stays.
    wait_for_cleanup_worker();
    EXPECT_TRUE(service.is_live(first.access_token));
    // Two sessions were issued, one for each account. One live session, together with the check
    // above, means that only the new one was revoked.
    ASSERT_EQ(service.live_sessions().size(), 1u);
    EXPECT_TRUE(staging_is_empty());
}

TEST_F(SignInTest, FailureTextsNeverShowTheNewTokens) {
    signed_in_snapshot("seven@example.test", "pw-7");
    // The database refuses the commit with a text that quotes both new tokens.
    ASSERT_TRUE(ws.db().execute("CREATE TRIGGER refuse_sign_in BEFORE UPDATE ON account_state BEGIN "
                                "SELECT RAISE(ABORT, 'bad tok-A-123 and tok-R-456 and tok-A-123'); END"));
    // The queued answer replaces the service's own login reply, so the test knows the tokens in
    // advance and can quote them in the trigger's text.
    service.server().enqueue("POST", kFakeLoginPath,
                             LoopbackResponse::json(200, nlohmann::json{{"access_token", "tok-A-123"},
                                                                        {"refresh_token", "tok-R-456"},
                                                                        {"account", {{"id", 8}}}}
                                                             .dump()));
    const auto reply = sign_in("eight@example.test", "pw-8");
    ASSERT_TRUE(reply.is_error);
    // The access token occurs twice in the text and the refresh token once, so three replacements
    // show that both tokens are covered and that the search goes on after its first match.
    EXPECT_EQ(nlohmann::json::parse(reply.json), "bad [redacted] and [redacted] and [redacted]");

    // The paths themselves, with the token twice and a bound-token abort whose
    // refresh token the answer carries.
    EXPECT_EQ(redact_token("x tok y tok", "tok"), "x [redacted] y [redacted]");
    // An empty token has to be passed over, since an empty search text would match at each
    // position.
    EXPECT_EQ(redact_token("unchanged", ""), "unchanged");
    EXPECT_EQ(abort_sign_in_with_bound_token(ws.root(), 8, "tok-B", "failed tok-B tok-B"),
              "failed [redacted] [redacted]");
}

TEST_F(SignInTest, TheCommitWaitsForAnotherWriterInsteadOfFailing) {
    // Another connection holds the write lock when the sign-in's commit begins and
    // commits a change of its own; the commit must wait for it, not fail.
    std::thread writer;
    std::atomic<bool> holding{false};
    // Keeps the runner before services.run_blocking is replaced; calling it through services from
    // inside the new function would recurse without end.
    auto run = services.run_blocking;
    services.run_blocking = [&](std::function<void()> job) -> Status {
        // The job is finished before the writer starts, so the lock is taken after the login
        // request and ahead of the commit. The wrapper counts on being called once in this
        // sign-in: assigning to a std::thread that is still joinable ends the process.
        auto status = run(std::move(job));
        writer = std::thread([root = ws.root(), &holding] {
            // The writer needs a connection of its own, because the lock works between
            // connections. An immediate transaction takes the write lock when it begins and not at
            // its first write.
            auto other = open_workspace_db(root).value();
            auto transaction = db::Transaction::immediate(other).value();
            EXPECT_TRUE(insert_receipt(other, Receipt{"receipt-other", "2026-01-01T00:00:00Z", "Other", "t", "r", "p"}));
            // Set only after the transaction is open and has written, so whoever sees true knows
            // that the lock is held.
            holding = true;
            // Keeps the lock long enough for the sign-in's commit to run into it.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            EXPECT_TRUE(transaction.commit());
        });
        // The commit begins only once the other writer holds the lock.
        wait_until([&] { return holding.load(); });
        return status;
    };
    auto snapshot = sign_in_directly("seven@example.test", "pw-7");
    // Joined before the assertion, because a failing ASSERT leaves the test at once and destroying
    // a joinable thread ends the process.
    writer.join();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_TRUE(account_state().signed_in);
}

TEST_F(SignInTest, AnEscrowThatCannotBeMadeRevokesTheNewSessionAtOnce) {
    // The staging folder's base is a file, so the staging database cannot be created.
    const auto blocker = ws.root() / "not-a-folder";
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the variable points to it.
    std::ofstream(blocker) << "x";
    ScopedEnvironment staging_base("LOCALAPPDATA", blocker.string());

    auto result = sign_in_directly("seven@example.test", "pw-7");
    ASSERT_FALSE(result.has_value());
    // The error is built from three parts in order: the cause, the notice that the escrow failed,
    // and the outcome of the rollback.
    EXPECT_EQ(result.error(), "account_session_cleanup_staging_coordination_unavailable" +
                                  std::string(kEscrowFailedNotice) + std::string(kRollbackConfirmed));
    // One session issued and none live shows that the login did reach the server and was undone.
    // No worker is waited for, because the revocation has to be complete when the call returns.
    EXPECT_EQ(service.sessions().size(), 1u);
    EXPECT_TRUE(service.live_sessions().empty());
    EXPECT_FALSE(account_state().signed_in);
    EXPECT_FALSE(local_session());
}

// The rollback's revocation runs on the blocking pool and its failure reaches the
// answer: a server that refuses it leaves the session live and the answer says so.
TEST_F(SignInTest, ARollbackTheServerRefusesIsSaidUnconfirmed) {
    const auto blocker = ws.root() / "not-a-folder";
    std::ofstream(blocker) << "x";
    ScopedEnvironment staging_base("LOCALAPPDATA", blocker.string());
    // Takes the place of the service's own logout handling, so the session is not ended and the
    // rollback gets an error.
    service.server().enqueue("POST", kFakeLogoutPath, LoopbackResponse::json(500, R"({"error":"Try later."})"));

    auto result = sign_in_directly("seven@example.test", "pw-7");
    ASSERT_FALSE(result.has_value());
    // Cause and notice are the same as in the test above; only the last part changes with the
    // server's answer.
    EXPECT_EQ(result.error(), "account_session_cleanup_staging_coordination_unavailable" +
                                  std::string(kEscrowFailedNotice) + std::string(kRollbackUnconfirmed));
    EXPECT_EQ(service.live_sessions().size(), 1u);
    EXPECT_FALSE(account_state().signed_in);
    EXPECT_FALSE(local_session());
}

TEST_F(SignInTest, AnswersWithoutAStableAccountIdEndInTheUnboundAbort) {
    // Only a positive whole number counts as an id. 12.0 is refused because JSON keeps it as a
    // floating-point value, "12" because it is text, and null stands for an answer without the id
    // key, which the loop leaves out.
    const nlohmann::json ids[] = {0, -5, 12.0, "12", nullptr};
    int n = 0;
    for (const auto& id : ids) {
        // Each round needs its own token, "unbound-access-1" and so on, because the clean-up
        // reference is derived from it. With a shared token, the row of an earlier round would
        // satisfy the check for a later one.
        const std::string token = "unbound-access-" + std::to_string(++n);
        nlohmann::json account = nlohmann::json::object();
        if (!id.is_null()) account["id"] = id;
        service.server().enqueue("POST", kFakeLoginPath,
                                 LoopbackResponse::json(200, nlohmann::json{{"access_token", token},
                                                                            {"refresh_token", "unbound-refresh"},
                                                                            {"account", account}}
                                                                 .dump()));
        auto result = sign_in_directly("seven@example.test", "pw-7");
        ASSERT_FALSE(result.has_value()) << id.dump();
        EXPECT_EQ(result.error(), kSignInNoStableAccountId) << id.dump();
        // No account id means no owner to file the session under, so its clean-up row is found by
        // a reference made from the token alone.
        EXPECT_TRUE(ws.unbound_row(derive_unbound_cleanup_ref(token).value())) << id.dump();
    }
    EXPECT_FALSE(account_state().signed_in);
    EXPECT_FALSE(local_session());
    EXPECT_TRUE(staging_is_empty());
}

TEST_F(SignInTest, AProviderSetupSavedDuringTheRequestEndsInThePostLoginAbort) {
    signed_in_snapshot("seven@example.test", "pw-7");
    const auto first = *local_session();
    auto run = services.run_blocking;
    services.run_blocking = [&](std::function<void()> job) -> Status {
        auto db = open_workspace_db(ws.root()).value();
        // Raises account 7's provider revision by one just before the request runs. The sign-in
        // then finds a different revision from the one it started with and must give up, although
        // the login itself succeeds.
        auto state = read_provider_state(db, 7).value();
        state.state_revision += 1;
        EXPECT_TRUE(write_provider_state(db, state));
        return run(std::move(job));
    };
    auto result = sign_in_directly("eight@example.test", "pw-8");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kSignInProviderStateChanged);
    // The abort must leave the local side on account 7, with its session unchanged.
    EXPECT_EQ(local_session(), first);
    EXPECT_EQ(account_state().account_id, 7);

    wait_for_cleanup_worker();
    EXPECT_TRUE(service.is_live(first.access_token));
    // The session issued for account 8 has been revoked by now, so the one left is account 7's.
    EXPECT_EQ(service.live_sessions().size(), 1u);
}

TEST_F(SignInTest, AnAccountOfAnotherUserProfileIsRefusedAndItsSessionRevoked) {
    const auto app_data = ws.root() / "app-data";
    // Moves the app data folder into the workspace, and must be set before the folder is resolved
    // on the next line, or the registry would be written elsewhere.
    ScopedEnvironment data_home("XDG_DATA_HOME", app_data.string());
    const auto app_data_dir = resolve_app_data_dir().value();
    // Two profiles are set up: "default", which holds no account, and a second one that already
    // holds account 8 under the label "Eight". With "default" active, signing in as 8 would put
    // the same account into two profiles.
    ASSERT_TRUE(save_profile_registry(
        app_data_dir, ProfileRegistry{1, "default",
                                      {UserProfile{"default", {}, {}, {}, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
                                       UserProfile{"user-0123456789abcdef", "account.8", 8, "Eight",
                                                   "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}}}));
    set_active_user_profile_id_for_testing("default");

    auto refused = sign_in_directly("eight@example.test", "pw-8");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "This Vaskerune account already has a workspace on this computer (Eight). Open it from Users instead of "
              "adding it again.");
    wait_for_cleanup_worker();
    // The account id comes with the login answer, so a session existed by the time of the refusal
    // and had to be revoked.
    EXPECT_TRUE(service.live_sessions().empty());

    // An account no other profile holds signs in and claims the active profile.
    ASSERT_TRUE(sign_in_directly("seven@example.test", "pw-7").has_value());
    const auto registry = load_profile_registry(app_data_dir).value().value();
    // The claim fills in the existing "default" entry, still the first in the list, and takes the
    // email as its label.
    EXPECT_EQ(registry.profiles[0].account_id, 7);
    EXPECT_EQ(registry.profiles[0].account_ref, "account.7");
    EXPECT_EQ(registry.profiles[0].label, "seven@example.test");
}

TEST_F(SignInTest, RefusalsBeforeAnyRequest) {
    {
        // The scope ends the not-ready setting, so the cases after it are refused for their own
        // reasons.
        ScopedWorkspaceReady not_ready(false);
        const auto reply = sign_in("seven@example.test", "pw-7");
        EXPECT_EQ(nlohmann::json::parse(reply.json), kAccountCommandsDisabled);
    }
    // A password of blanks only counts as missing, just like the empty email on the next line.
    EXPECT_EQ(nlohmann::json::parse(sign_in("seven@example.test", "  \t").json), kSignInCredentialsRequired);
    EXPECT_EQ(nlohmann::json::parse(sign_in("", "pw-7").json), kSignInCredentialsRequired);
    // A stored session of a signed-in account that lost it cannot be carried over.
    ws.sign_in(7);
    // Account 7 is marked as signed in but has no stored session. This case comes last because
    // that state would stay in place for anything after it.
    EXPECT_EQ(nlohmann::json::parse(sign_in("seven@example.test", "pw-7").json),
              "Existing signed-in account session is unavailable. Repair or sign out before signing in again.");
    // Covers all the refusals above: none may contact the service, so no server session can be
    // left over.
    EXPECT_TRUE(service.server().requests().empty());
}

TEST_F(SignInTest, AWarningOfAFollowUpStepReachesOnlyTheAccountMessage) {
    // A worker that cannot start for the superseded session.
    signed_in_snapshot("seven@example.test", "pw-7");
    // The replacement starts nothing and returns a text, which the sign-in treats as a warning and
    // not as a failure.
    services.start_cleanup_worker_after_sign_in = [](bool, const std::filesystem::path&) {
        return std::optional<std::string>("account_session_cleanup_retry_worker_unavailable");
    };
    auto snapshot = sign_in_directly("eight@example.test", "pw-8");
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    // The parts appear in a fixed order: the normal message, the notice about earlier data, then
    // the worker's text behind its prefix. The stored message checked below has only the first
    // part, so the warnings last no longer than this answer.
    EXPECT_EQ(snapshot->account.message,
              std::string(kSignedInAccountMessage) + std::string(kLegacyDataPendingRepair) +
                  "Previous server session cleanup requires attention: "
                  "account_session_cleanup_retry_worker_unavailable");
    EXPECT_EQ(account_state().message, kSignedInAccountMessage);
    // As no worker was started, the clean-up is run here on the test's own thread, which deals
    // with the superseded session before the test ends.
    run_account_session_cleanup_worker(ws.root());
}

TEST_F(SignInTest, CommandDecodingComesBeforeAnyStateLookup) {
    // The input key is missing, so decoding fails before any state is needed.
    EXPECT_EQ(nlohmann::json::parse(harness.call("sign_in_account", "{}").json),
              "invalid args `input` for command `sign_in_account`: command sign_in_account missing required key input");
    // This harness has the account states but no quarnState. Valid input gets through decoding, so
    // the error now names the missing state, which shows the order of the two checks.
    CommandHarness without_quarn;
    register_account_states(without_quarn.states, ws.root(), false);
    EXPECT_EQ(nlohmann::json::parse(without_quarn.call("sign_in_account", input("a", "b")).json),
              state_not_managed_text("sign_in_account", "quarnState"));
    EXPECT_TRUE(service.server().requests().empty());
}

// Needs no fixture: these helpers are called directly, and the registry part brings its own
// temporary folder.
TEST(SignInCommandOperations, SmallOperationsFollowTheirRules) {
    // A failure gets the prefix in front of its text, while a value passes through unchanged.
    EXPECT_EQ(wrap_sign_in_authority_capture_error(Result<int>(fail("T"))).error(),
              "Unable to capture account sign-in authority: T");
    EXPECT_EQ(wrap_sign_in_authority_capture_error(Result<int>(5)).value(), 5);

    const UserProfile profile{"p", "account.1", 1, {}, "t", "t"};
    // A failed first lookup gives way to the second one's answer. On the next line the first has
    // found a profile, so the second one's failure is dropped.
    EXPECT_EQ(profile_lookup_or_default(fail("unreadable"), std::optional<UserProfile>()).value(), std::nullopt);
    EXPECT_EQ(profile_lookup_or_default(std::optional<UserProfile>(profile), fail("dropped")).value(), profile);
    // Here the failure to find the folder is passed on and not turned into "no profile".
    EXPECT_EQ(find_profile_claimed_by_account(fail("no folder"), 1).error(), "no folder");

    // With false there is nothing to clean up, so no worker starts and the path, which does not
    // exist, does no harm.
    EXPECT_TRUE(start_cleanup_worker_after_sign_in(false, "/nonexistent"));
    EXPECT_FALSE(is_account_session_cleanup_worker_running_for_testing());

    TempFolder data;
    ScopedEnvironment data_home("XDG_DATA_HOME", data.path().string());
    const auto app_data_dir = resolve_app_data_dir().value();
    // Without an active profile the claim succeeds and does nothing; the next line shows that it
    // does not even create the folder.
    EXPECT_TRUE(claim_active_profile_for_account(std::nullopt, 9, "e@x", {}));
    EXPECT_FALSE(std::filesystem::exists(app_data_dir));
    ASSERT_TRUE(save_profile_registry(app_data_dir, ProfileRegistry{1, "default", {UserProfile{"default", {}, {}, {}, "t", "t"}}}));
    // No email is given, so the label comes from the last argument.
    ASSERT_TRUE(claim_active_profile_for_account("default", 9, std::nullopt, "nine"));
    EXPECT_EQ(load_profile_registry(app_data_dir).value()->profiles[0].label, "nine");
    // An id of 0 is refused even though the profile exists, because a claim needs a positive id.
    EXPECT_EQ(claim_active_profile_for_account("default", 0, {}, {}).error(), kUserProfileClaimRequiresPositiveId);
}

}  // namespace
}  // namespace orvel::testing
