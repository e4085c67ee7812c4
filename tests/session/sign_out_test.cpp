/*
 * Drives the sign_out_account command through the dispatcher and checks what it leaves in the
 * database, the credential store, the memory state and the fake account service. Apart from the
 * case where nobody is signed in, a test starts with sign_in, disturbs one thing, calls sign_out
 * and reads the result back. Revoking the session at the service is a separate step that a
 * background worker takes after the command has answered, so tests that look at it first wait for
 * the worker to be idle. The queued revocation is followed by its row, which these tests see as
 * prepared, pending or cleaned.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "account/account_service_client.h"
#include "fixtures/wait_until.h"
#include "providers/provider_api_secret.h"
#include "providers/provider_credential_ref.h"
#include "session/account_change_test_support.h"
#include "session/pending_pairing_support.h"
#include "session/sign_out.h"

namespace orvel::testing {
namespace {

// Holds the retry worker's revocation until the test has looked at what the
// sign-out itself left behind, then refuses it.
struct HeldRefusal {
    // Runs on the server's side while the test thread goes on. The wait is bounded by kPatience,
    // so a test that stops at an ASSERT before calling release does not hold the request forever;
    // the answer is 503 in both cases.
    LoopbackResponse answer() {
        std::unique_lock lock(mutex);
        released.wait_for(lock, kPatience, [&] { return open; });
        return LoopbackResponse::json(503, R"({"ok":false,"error":"busy"})");
    }
    void release() {
        {
            // The flag changes under the mutex: otherwise a waiter that had just found it false
            // could miss the notification and sleep until its patience ran out.
            std::lock_guard lock(mutex);
            open = true;
        }
        released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable released;
    // Stays true once set, so an attempt that arrives after the release is refused without
    // waiting.
    bool open = false;
};

class SignOut : public AccountChangeTest {
protected:
    // Signed in as the account with a live session issued by the fake service.
    AccountSessionSecret sign_in(std::int64_t account_id) {
        // A sign-in lives in three places, the credential store entry, the account state in the
        // database and the active account in memory. All three are set up here, because the
        // sign-out has to take down each of them and a failed one has to bring each back.
        AccountSessionSecret session = store_live_session(account_id);
        ws.sign_in(account_id);
        EXPECT_TRUE(switch_memory_account_session(*memory, account_id));
        return session;
    }

    // An API-key provider set up for the account, its key in the credential store.
    ProviderState configure_provider(std::int64_t owner) {
        ProviderState state = default_provider_state_for_owner(owner);
        state.configured = true;
        state.provider = "openai";
        state.method = "api_key";
        state.status = "stored_unverified";
        // The reference is derived from the provider name and the owner, and the key is stored
        // under that same reference below. The returned state carries it, so a test can look the
        // key up again after the sign-out.
        state.credential_ref = format_provider_secret_credential_ref("openai", owner);
        state.state_revision = 3;
        EXPECT_TRUE(write_provider_state(ws.db(), state));
        EXPECT_TRUE(store_provider_api_secret(*state.credential_ref, "sk-test-key"));
        return state;
    }

    // Through the dispatcher, as the front end calls it: the snapshot's JSON or the error text.
    Result<nlohmann::json> sign_out() {
        CommandReply reply = harness.call("sign_out_account");
        if (reply.is_error) return fail(rejection_text(reply));
        return nlohmann::json::parse(reply.json);
    }

    std::int64_t count(const std::string& sql) { return ws.db().query_scalar<std::int64_t>(sql).value(); }

    // Makes every later commit that touched account_state fail, as a full disk would.
    void block_commits_of_account_state() {
        // The guard row points at parent 1, which is never created. As the foreign key is
        // deferred, the statement on account_state itself succeeds and the violation only surfaces
        // at COMMIT, when the sign-out has already done its earlier steps and must undo them. An
        // immediate key would fail the statement instead and miss that path. Both triggers are
        // needed, as the state may be written by an update or an insert.
        ASSERT_TRUE(ws.db().execute(R"sql(
            CREATE TABLE commit_guard_parent (id INTEGER PRIMARY KEY);
            CREATE TABLE commit_guard (parent INTEGER REFERENCES commit_guard_parent(id) DEFERRABLE INITIALLY DEFERRED);
            CREATE TRIGGER commit_guard_update AFTER UPDATE ON account_state BEGIN INSERT INTO commit_guard VALUES (1); END;
            CREATE TRIGGER commit_guard_insert AFTER INSERT ON account_state BEGIN INSERT INTO commit_guard VALUES (1); END;
        )sql"));
    }
};

TEST_F(SignOut, LeavesAPendingRevocationThatTheWorkerCarriesOut) {
    const AccountSessionSecret session = sign_in(7);
    // The reference is built from the account id and the access token; it names the row as well as
    // the retry secret and the backup kept for the session.
    const std::string ref = bound_ref(7, session.access_token);
    // The first revocation attempt is held at a gate, so the row is seen as the sign-out left it.
    HeldRefusal held;
    // Declared after held, so it is destroyed first: its handler keeps a reference to held.
    LoopbackHttpServer gate;
    gate.on("POST", kFakeLogoutPath, [&held](const RecordedRequest&) { return held.answer(); });
    // Must be in place before the sign-out, which sets the worker going; otherwise the first
    // attempt could reach the fake service and revoke the session before the row is checked.
    ScopedEnvironment gated{"ORVEL_ACCOUNT_SERVICE_URL", gate.base_url()};

    auto snapshot = sign_out();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE((*snapshot)["account"]["signedIn"].get<bool>());
    EXPECT_EQ((*snapshot)["account"]["message"].get<std::string>(), kDefaultAccountMessage);
    EXPECT_FALSE(has_session_entry());
    EXPECT_EQ(memory_account(), std::nullopt);
    EXPECT_EQ(read_current_account_authority(ws.db()).value(), std::nullopt);
    EXPECT_EQ(ws.row(7, ref)->status, "pending");
    EXPECT_EQ(ws.row(7, ref)->reason, "sign_out");
    EXPECT_TRUE(ws.has_retry_secret(ref));
    // Sign-out itself never called the account service.
    EXPECT_TRUE(service.is_live(session.access_token));

    // The order matters: the held attempt has to end with its 503 at the gate before the address
    // changes. The refusal leaves the row for another attempt, and the explicit pass below then
    // reaches the fake service and takes it from pending to cleaned.
    held.release();
    wait_until_worker_idle();
    gated.set("ORVEL_ACCOUNT_SERVICE_URL", service.base_url());
    EXPECT_TRUE(run_account_session_cleanup_worker(ws.root()).empty());
    EXPECT_FALSE(service.is_live(session.access_token));
    EXPECT_EQ(ws.row(7, ref)->status, "cleaned");
}

TEST_F(SignOut, RemovesTheProviderStateAndItsCredentials) {
    sign_in(7);
    const ProviderState provider = configure_provider(7);
    auto snapshot = sign_out();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ((*snapshot)["account"]["message"].get<std::string>(), kDefaultAccountMessage);
    // Checked without waiting for the worker: unlike the session's revocation, the provider's
    // clean-up must be complete when the command answers.
    EXPECT_EQ(count("SELECT count(*) FROM provider_state WHERE owner_account_id = 7"), 0);
    EXPECT_FALSE(ws.credentials().contains(kProviderSecretService, *provider.credential_ref));
    EXPECT_EQ(ws.db()
                  .query_scalar<std::string>("SELECT status FROM provider_cleanup_status WHERE owner_account_id = 7")
                  .value(),
              "cleaned");
    EXPECT_FALSE((*snapshot)["provider"]["configured"].get<bool>());
}

// The leaving account keeps no way for a phone to finish pairing: its bootstrap is
// expired, its legacy pairing row scrubbed and its setup code dropped from memory.
TEST_F(SignOut, EndsTheAccountsPendingPairing) {
    sign_in(7);
    start_pairing(ws.db(), "account.7");
    // Proves that there was a live pairing to end, so the check after the sign-out cannot pass
    // merely because nothing was set up.
    ASSERT_EQ(pairing_state(ws.db(), "account.7"), "pending|pairing|1|cached");
    auto snapshot = sign_out();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(pairing_state(ws.db(), "account.7"), "expired|expired|0|dropped");
}

// However the stored session stands, the account can leave this computer.
TEST_F(SignOut, SignsOutWhateverStateTheStoredSessionIsIn) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas capture nothing and get what they change as
        // arguments. An ASSERT that fails inside one ends only that lambda, not the test.
        void (*spoil)(AccountSessionSecret&, FakeAccountService&, platform::MemoryCredentialStore&);
        // False only where the entry is gone: without a stored token the sign-out has nothing to
        // queue. Expired or incomplete sessions still have an access token to revoke.
        bool queues_revocation;
    };
    const Case cases[] = {
        {"refresh token expired",
         [](AccountSessionSecret& s, FakeAccountService&, platform::MemoryCredentialStore&) {
             s.refresh_expires_at = "2020-01-01T00:00:00Z";
             ASSERT_TRUE(store_account_session_secret(s));
         },
         true},
        {"access token expired at the service too",
         [](AccountSessionSecret& s, FakeAccountService& service, platform::MemoryCredentialStore&) {
             s.expires_at = "2020-01-01T00:00:00Z";
             s.refresh_expires_at = "2020-01-02T00:00:00Z";
             service.expire_access_token(s.access_token);
             ASSERT_TRUE(store_account_session_secret(s));
         },
         true},
        {"no refresh token",
         [](AccountSessionSecret& s, FakeAccountService&, platform::MemoryCredentialStore&) {
             s.refresh_token = "";
             ASSERT_TRUE(store_account_session_secret(s));
         },
         true},
        {"missing from the credential store",
         [](AccountSessionSecret&, FakeAccountService&, platform::MemoryCredentialStore& store) {
             ASSERT_TRUE(store.remove(kAccountSessionService, account_session_keyring_user()));
         },
         false},
    };
    std::int64_t account_id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an account of its own, 11 to 14, so a row left by an earlier case cannot
        // be taken for this one's.
        AccountSessionSecret session = sign_in(++account_id);
        c.spoil(session, service, ws.credentials());
        // The session no longer proves memory access, which the sign-out must not need.
        ASSERT_FALSE(require_memory_authorization("account." + std::to_string(account_id)));

        auto snapshot = sign_out();
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_FALSE((*snapshot)["account"]["signedIn"].get<bool>());
        EXPECT_FALSE(has_session_entry());
        // Built from the test's own copy of the session, whose access token no case alters, so the
        // row can be looked for even when the stored entry was removed.
        const std::string ref = bound_ref(account_id, session.access_token);
        EXPECT_EQ(ws.row(account_id, ref).has_value(), c.queues_revocation);
        // Keeps the worker of this case from running into the next case's sign-in.
        wait_until_worker_idle();
    }
}

TEST_F(SignOut, TheWorkerRevokesASessionWhoseAccessTokenExpired) {
    AccountSessionSecret session = sign_in(7);
    service.expire_access_token(session.access_token);
    session.refresh_expires_at = "2020-01-01T00:00:00Z";
    ASSERT_TRUE(store_account_session_secret(session));
    ASSERT_TRUE(sign_out());
    // The worker started by the sign-out may already have revoked the session, so the result of
    // the extra pass is ignored and only the service's record counts.
    wait_until_worker_idle();
    (void)run_account_session_cleanup_worker(ws.root());
    auto issued = service.session_for_access_token(session.access_token);
    ASSERT_TRUE(issued);
    // Reads the revoked flag rather than liveness, since an expired token need not count as live
    // even if nobody revoked it.
    EXPECT_TRUE(issued->revoked);
}

// A sign-in refuses this state and says to sign out: the sign-out takes it down,
// and the session standing in the workspace's entry is revoked with it.
TEST_F(SignOut, ASessionOfAnotherAccountLeavesWithTheSignOutAndIsRevoked) {
    sign_in(7);
    const auto other = cleanup_session(8, "access-of-8");
    // Overwrites the entry of account 7, so the database names one account and the credential
    // store holds another's session.
    ASSERT_TRUE(store_account_session_secret(other));
    const auto refused = check_existing_account_session_for_sign_in(read_account_state(ws.db()).value());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Repair or sign out before signing in again."), std::string::npos);
    auto snapshot = sign_out();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE((*snapshot)["account"]["signedIn"].get<bool>());
    EXPECT_FALSE(read_account_state(ws.db())->signed_in);
    EXPECT_FALSE(has_session_entry());
    // The revocation is filed under account 8, the owner of the session found, not under account 7
    // that signed out.
    EXPECT_TRUE(ws.row(8, bound_ref(8, other.access_token)).has_value());
    EXPECT_TRUE(check_existing_account_session_for_sign_in(read_account_state(ws.db()).value()));
    wait_until_worker_idle();
}

// Nobody signed in, there is no provider of an account to clear: the sign-out
// answers with the signed-out snapshot.
TEST_F(SignOut, WhileNobodyIsSignedInAnswersSignedOut) {
    auto snapshot = sign_out();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE((*snapshot)["account"]["signedIn"].get<bool>());
    EXPECT_FALSE(has_session_entry());
    EXPECT_EQ(ws.count_rows("account_session_cleanup_status"), 0);
}

TEST_F(SignOut, AFailedCommitRestoresTheSessionAndMemoryAndCancelsTheRevocation) {
    const AccountSessionSecret session = sign_in(7);
    // Comes after sign_in, whose own change to the account must still commit.
    block_commits_of_account_state();
    auto snapshot = sign_out();
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(snapshot.error().starts_with("Unable to commit account sign-out state: ")) << snapshot.error();
    EXPECT_EQ(snapshot.error().find("restoration failed"), std::string::npos) << snapshot.error();
    EXPECT_EQ(load_account_session_secret().value(), session);
    EXPECT_EQ(memory_account(), 7);
    EXPECT_TRUE(read_account_state(ws.db())->signed_in);
    // Row, retry secret and backup must all be gone: a revocation left behind could later end the
    // session that was just restored.
    EXPECT_EQ(ws.count_rows("account_session_cleanup_status"), 0);
    EXPECT_FALSE(ws.has_retry_secret(bound_ref(7, session.access_token)));
    EXPECT_FALSE(ws.has_backup(bound_ref(7, session.access_token)));
}

TEST_F(SignOut, AFailedRestorationIsCountedAndKeepsThePreparedRevocation) {
    const AccountSessionSecret session = sign_in(7);
    block_commits_of_account_state();
    // The empty deleter makes this a non-owning pointer; the store belongs to ws.
    auto inner = std::shared_ptr<platform::CredentialStore>(&ws.credentials(), [](auto*) {});
    platform::ScopedCredentialStoreForTesting failing(
        std::make_shared<FailingServiceStore>(inner, std::string(kAccountSessionService)));
    auto snapshot = sign_out();
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(snapshot.error().starts_with("Unable to commit account sign-out state: ")) << snapshot.error();
    // Only the session's service is made to fail, so putting its entry back is the one step
    // counted.
    EXPECT_TRUE(snapshot.error().ends_with(" Previous local account authority restoration failed in 1 step(s)."))
        << snapshot.error();
    // Left prepared for the start-up reconcile, which knows the session from its backup.
    EXPECT_EQ(ws.row(7, bound_ref(7, session.access_token))->status, "prepared");
    EXPECT_TRUE(ws.has_backup(bound_ref(7, session.access_token)));
}

TEST_F(SignOut, AFailureTextNeverCarriesTheSessionTokens) {
    const AccountSessionSecret session = sign_in(7);
    // A failure whose cause quotes the token, however unlikely that is.
    ASSERT_TRUE(ws.db().execute("CREATE TRIGGER leak AFTER UPDATE ON account_state BEGIN SELECT RAISE(ABORT, '" +
                                session.access_token + " " + session.refresh_token + "'); END;"));
    auto snapshot = sign_out();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().find(session.access_token), std::string::npos) << snapshot.error();
    EXPECT_EQ(snapshot.error().find(session.refresh_token), std::string::npos) << snapshot.error();
    // The trigger quotes both tokens with a space between them. Finding two markers in their place
    // shows that the cause did reach the text and was scrubbed, not that it was left out.
    EXPECT_NE(snapshot.error().find("[redacted] [redacted]"), std::string::npos) << snapshot.error();
}

TEST_F(SignOut, CleanupFailuresAfterTheCommitBecomeTheAccountMessage) {
    sign_in(7);
    configure_provider(7);
    // Injected after the set-up and for removals in general, so it hits both the session entry and
    // the provider key.
    ws.credentials().inject_failure(platform::CredentialOperation::remove,
                                    {platform::CredentialErrorKind::delete_failed, "keyring is read-only"});
    auto snapshot = sign_out();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE((*snapshot)["account"]["signedIn"].get<bool>());
    // The session first, the provider credential last, joined by "; ".
    const std::string message = (*snapshot)["account"]["message"];
    EXPECT_TRUE(message.starts_with(std::string(kSignOutAttentionPrefix) +
                                    "Unable to delete account session from OS credential store: keyring is read-only; "))
        << message;
    EXPECT_TRUE(message.ends_with("keyring is read-only")) << message;
    // The attention text is only in the reply's snapshot; the stored state keeps the default
    // message.
    EXPECT_EQ(read_account_state(ws.db())->message, kDefaultAccountMessage);
    ws.credentials().clear_failures();
}

// A memory read that throws changed nothing: the process-wide account lock it
// held shared stays usable for Quarn and for the sign-out.
TEST_F(SignOut, AMemoryReadThatThrowsLeavesTheAccountLockUsable) {
    sign_in(7);
    // Makes the memory read take the process-wide lock, so the exception below has to release it
    // while unwinding.
    memory->lock_authority_for_reading = lock_account_authority_for_reading;
    const auto exploding = [](db::Connection&, const ActiveMemorySession&) -> Status {
        throw std::runtime_error("reader exploded");
    };
    EXPECT_THROW((void)with_active_memory_session_reading(*memory, exploding), std::runtime_error);

    // One more reader, then a sign-out that changes the account: both have to get past the lock
    // after the throw.
    const CommandReply quarn_read = harness.call("read_quarn_runtime_snapshot");
    EXPECT_FALSE(quarn_read.is_error) << quarn_read.json;
    auto snapshot = sign_out();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE((*snapshot)["account"]["signedIn"].get<bool>());
}

TEST_F(SignOut, IsRefusedUntilTheWorkspaceIsReady) {
    sign_in(7);
    workspace_ready.store(false);
    auto snapshot = sign_out();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), kAccountCommandsDisabled);
    // The refusal comes before any step is taken, so the session entry and the signed-in state are
    // both still there.
    EXPECT_TRUE(has_session_entry());
    EXPECT_TRUE(read_account_state(ws.db())->signed_in);
}

}  // namespace
}  // namespace orvel::testing
