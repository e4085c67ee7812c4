#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "fixtures/scoped_environment.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/thread_names.h"
#include "fixtures/wait_until.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/commands/quarn_turn_commands.h"
#include "quarn/provider/provider_credentials.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_turns.h"
#include "session/account_change_test_support.h"

namespace orvel::testing {
namespace {

// The provider key, under the reference the vault names.
class QuarnProviderSecrets final : public ProviderCredentialStore {
public:
    Result<std::string> load(std::string_view service, std::string_view account) override {
        if (service == quarn::kProviderSecretService && account == "vault-ref") return std::string("turn-key-4711");
        return fail("no such provider secret");
    }
    Status store(std::string_view, std::string_view, std::string_view) override { return fail("read only"); }
};

// A signed-in account whose Quarn talks to the strict loopback stand-in of the
// OpenAI API through a verified provider.
class SignOutWithQuarn : public AccountChangeTest {
protected:
    SignOutWithQuarn() {
        store_live_session(7);
        ws.sign_in(7);
        EXPECT_TRUE(switch_memory_account_session(*memory, 7));
        context.credential_store = std::make_shared<QuarnProviderSecrets>();
        context.store->vault_credentials = [](db::Connection&,
                                              std::string_view) -> Result<std::optional<QuarnVaultCredential>> {
            return QuarnVaultCredential{"OpenAI", "api_key", "vault-ref", "verified"};
        };
    }
    void TearDown() override { wait_for_threads_named("quarn-"); }

    static QuarnTurnInput turn(std::string request_id, std::string content) {
        QuarnTurnInput input;
        input.request_id = std::move(request_id);
        input.content = std::move(content);
        return input;
    }

    AccountAuthority authority() { return read_current_account_authority(ws.db()).value().value(); }

    // The run as the store has it, read beside the account flows on a connection of its own.
    struct StoredRun {
        std::string status, error_code;
        bool cancellation_requested = false;
        // The run's receipts' statuses, oldest first.
        std::vector<std::string> receipts;
    };
    StoredRun stored(const std::string& run_id) {
        auto db = open_workspace_db(ws.root()).value();
        StoredRun run;
        db.query_one(
              "SELECT status, coalesce(error_code, ''), cancellation_requested FROM quarn_runs WHERE run_id = ?1",
              [&](const db::Statement& row) {
                  run.status = row.column_text(0);
                  run.error_code = row.column_text(1);
                  run.cancellation_requested = row.column_int64(2) != 0;
                  return 0;
              },
              run_id)
            .value();
        run.receipts = db.query_all("SELECT status FROM quarn_receipts WHERE run_id = ?1 AND kind = 'run' "
                                    "ORDER BY rowid",
                                    [](const db::Statement& row) { return row.column_text(0); }, run_id)
                           .value();
        return run;
    }

    Result<nlohmann::json> sign_out() {
        CommandReply reply = harness.call("sign_out_account");
        if (reply.is_error) return fail(rejection_text(reply));
        return nlohmann::json::parse(reply.json);
    }

    StrictProviderServer provider{ProviderApi::openai_chat};
    ScopedEnvironment base_url{"ORVEL_OPENAI_BASE_URL", provider.base_url()};
    quarn::QuarnRuntimeContext context = quarn::quarn_runtime_context(*quarn);
};

// The sign-out asks every active run of the leaving account to stop, each with
// its receipt: a queued run ends cancelled there and then; a running one turns
// "cancelling" and ends at its next checkpoint, which sees the account gone.
TEST_F(SignOutWithQuarn, CancelsTheAccountsQueuedAndRunningRuns) {
    std::string queued;
    {
        // Accepted, its thread not started yet.
        auto store = open_quarn_store(*context.store, authority()).value();
        queued = accept_quarn_turn(store, turn("request-queued", "Later")).value().run().run_id;
    }

    // Signs out while the running run's provider call is held by the stand-in.
    std::promise<std::string> id_known;
    std::shared_future<std::string> running = id_known.get_future().share();
    std::once_flag once;
    std::mutex seen;  // the stand-in's thread writes what the test reads
    std::optional<Result<nlohmann::json>> signed_out;
    std::optional<StoredRun> running_meanwhile;
    provider.set_reply_chooser([&](const nlohmann::json&) -> std::optional<ScriptedModelReply> {
        std::call_once(once, [&] {
            // Not before the turn command has returned: its closing check would see the sign-out.
            const std::string run_id = running.get();
            if (run_id.empty()) return;
            auto answer = sign_out();
            auto meanwhile = stored(run_id);
            std::lock_guard lock(seen);
            signed_out = std::move(answer);
            running_meanwhile = std::move(meanwhile);
        });
        return ScriptedModelReply{"Too late", {}};
    });
    auto accepted = quarn::execute_quarn_turn({}, context, turn("request-running", "Take your time"));
    id_known.set_value(accepted ? accepted->run.run_id : std::string());
    ASSERT_TRUE(accepted) << accepted.error();
    ASSERT_TRUE(wait_until([&] {
        const auto status = stored(accepted->run.run_id).status;
        return status != "queued" && status != "running" && status != "cancelling";
    }));
    provider.set_reply_chooser({});

    std::lock_guard lock(seen);
    ASSERT_TRUE(signed_out && *signed_out) << (signed_out ? signed_out->error() : "no provider call came");
    EXPECT_FALSE((**signed_out)["account"]["signedIn"].get<bool>());

    const auto waiting = stored(queued);
    EXPECT_EQ(waiting.status, "cancelled");
    EXPECT_TRUE(waiting.cancellation_requested);
    ASSERT_FALSE(waiting.receipts.empty());
    EXPECT_EQ(waiting.receipts.back(), "cancelled");

    ASSERT_TRUE(running_meanwhile);
    EXPECT_TRUE(running_meanwhile->cancellation_requested);
    ASSERT_FALSE(running_meanwhile->receipts.empty());
    // The cancel also ends the provider call in flight, so the run may have reached its
    // checkpoint before the stand-in looks: then only its receipts still show the step.
    if (running_meanwhile->status != "failed") {
        EXPECT_EQ(running_meanwhile->status, "cancelling");
        EXPECT_EQ(running_meanwhile->receipts.back(), "cancelling");
    }
    // Both the change and the request are pending at the checkpoint: the change is reported.
    const auto ended = stored(accepted->run.run_id);
    EXPECT_NE(std::ranges::find(ended.receipts, "cancelling"), ended.receipts.end());
    EXPECT_EQ(ended.status, "failed");
    EXPECT_EQ(ended.error_code, "account_authority_changed");
    EXPECT_TRUE(provider.refusals().empty());
}

// A leaving account whose session no longer proves it: its Quarn store is not
// opened, so its queued run is not touched, and the account still leaves.
TEST_F(SignOutWithQuarn, ASessionThatFailsItsProofLeavesTheStoreClosed) {
    struct Case {
        const char* command;
        void (*spoil)(AccountSessionSecret&);
        std::string_view proof_failure;
    };
    const Case cases[] = {
        {"sign_out_account",
         [](AccountSessionSecret& s) {
             s.refresh_expires_at = "2020-01-01T00:00:00Z";
             ASSERT_TRUE(store_account_session_secret(s));
         },
         "memory authorization denied: Vaskerune session expired"},
        {"reconnect_account",
         [](AccountSessionSecret& s) {
             s.refresh_token = " ";
             ASSERT_TRUE(store_account_session_secret(s));
         },
         "memory authorization denied: Vaskerune session is incomplete"},
        {"reconnect_account",
         [](AccountSessionSecret&) { ASSERT_TRUE(delete_account_session_secret()); },
         "memory authorization denied: Vaskerune session is unavailable"},
    };
    std::int64_t account_id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + ": " + std::string(c.proof_failure));
        AccountSessionSecret session = store_live_session(++account_id);
        ws.sign_in(account_id);
        ASSERT_TRUE(switch_memory_account_session(*memory, account_id));
        std::string queued;
        {
            auto store = open_quarn_store(*context.store, authority()).value();
            queued = accept_quarn_turn(store, turn("request-" + std::to_string(account_id), "Later"))
                         .value()
                         .run()
                         .run_id;
        }
        c.spoil(session);
        ASSERT_EQ(require_memory_authorization("account." + std::to_string(account_id)).error(), c.proof_failure);

        CommandReply reply = harness.call(c.command);
        ASSERT_FALSE(reply.is_error) << rejection_text(reply);
        EXPECT_FALSE(nlohmann::json::parse(reply.json)["account"]["signedIn"].get<bool>());
        const auto untouched = stored(queued);
        EXPECT_EQ(untouched.status, "queued");
        EXPECT_FALSE(untouched.cancellation_requested);
        EXPECT_EQ(untouched.receipts, std::vector<std::string>{"queued"});
        wait_until_worker_idle();
    }
}

}  // namespace
}  // namespace orvel::testing
