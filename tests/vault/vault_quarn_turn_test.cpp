// The built-in agent takes its provider key from the vault: a key created and
// verified through the vault commands is the one its turn sends to the provider.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/thread_names.h"
#include "fixtures/wait_until.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/commands/quarn_turn_commands.h"
#include "quarn/runtime/quarn_run_events.h"
#include "vault_test_support.h"

namespace orvel {
namespace {

// The same text goes into the create command and is later compared with the authorization header,
// which ties the request to the stored entry.
constexpr std::string_view kVaultKey = "sk-proj-quarn-through-the-vault-0042";

// Joins the vault commands, the turn runner and a scripted provider server in one workspace. The
// order of the members matters: the server must exist before its address goes into the environment
// variable, and the variable is set before the command harness is built.
class QuarnVaultCredential : public ::testing::Test {
protected:
    void SetUp() override { workspace_.sign_in(42); }

    // A run's thread still closes its store after its last event; the workspace outlives it.
    void TearDown() override { testing::wait_for_threads_named("quarn-"); }

    // Reads the intent anew for each command, so that the expected account and authority revision
    // are current even if an earlier command moved them. A refused command fails the test and
    // yields a null value.
    nlohmann::json call(std::string_view command, nlohmann::json fields) {
        const auto intent = workspace_.intent();
        fields["expectedAccountRef"] = intent.expected_account_ref;
        fields["expectedAuthorityRevision"] = intent.expected_authority_revision;
        auto reply = harness_.call(command, nlohmann::json{{"input", fields}}.dump());
        EXPECT_FALSE(reply.is_error) << command << ": " << reply.json;
        return reply.is_error ? nlohmann::json() : nlohmann::json::parse(reply.json);
    }

    // The returned function keeps a pointer to this fixture and may be called from the run's
    // thread, hence the lock around the shared list.
    QuarnRunEventSink sink() {
        return [this](const QuarnRunEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(nlohmann::json::parse(write_quarn_run_event_json(event)));
            changed_.notify_all();
        };
    }

    // The run's last event once it finished or failed (bounded wait).
    nlohmann::json run_end(const std::string& run_id) {
        // The condition is tested before the first wait, so an end that arrived earlier is still
        // found. On timeout the result stays null.
        std::unique_lock lock(mutex_);
        nlohmann::json end;
        changed_.wait_for(lock, orvel::testing::kPatience, [&] {
            for (const auto& event : events_)
                if (event["runId"] == run_id && (event["type"] == "run_finished" || event["type"] == "run_error")) {
                    end = event;
                    return true;
                }
            return false;
        });
        return end;
    }

    testing::VaultWorkspace workspace_;
    testing::StrictProviderServer openai_{testing::ProviderApi::openai_chat};
    testing::ScopedEnvironment base_url_{"ORVEL_OPENAI_BASE_URL", openai_.base_url()};
    testing::CommandHarness harness_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_; changed_ is notified after each addition.
    std::vector<nlohmann::json> events_;
};

TEST_F(QuarnVaultCredential, ATurnSendsTheKeyTheVaultVerified) {
    // The Quarn store seals the conversation with the workspace's continuity data key.
    workspace_.copy_continuity_data_keys_to(workspace_.memory());
    call("unlock_api_vault", {});
    const auto created = call("create_api_vault_entry", {{"requestId", "request-quarn-key"},
                                                         {"provider", "openai"},
                                                         {"friendlyLabel", "Quarn key"},
                                                         {"secret", kVaultKey},
                                                         {"syncPolicy", "desktop-only"}});
    // The workspace starts without entries, so the first one listed is the one just created.
    const std::string entry_id = created["snapshot"]["localEntries"][0]["entryId"];

    auto runtime = quarn::prepare_quarn_runtime(workspace_.root(), nullptr);
    ASSERT_TRUE(runtime) << runtime.error();
    runtime->require_session = false;
    // An unverified entry serves nobody.
    auto unverified = runtime->store->vault_credentials(workspace_.db(), "account.42");
    ASSERT_TRUE(unverified) << unverified.error();
    // An unverified key is no error: the lookup succeeds and holds no credential.
    EXPECT_FALSE(*unverified);

    // Revision 1 is the state right after creation, so nothing may change the entry between the
    // two commands.
    call("verify_api_vault_entry", {{"requestId", "request-quarn-verify"}, {"entryId", entry_id}, {"expectedRevision", 1}});
    auto resolved = runtime->store->vault_credentials(workspace_.db(), "account.42");
    ASSERT_TRUE(resolved && *resolved) << (resolved ? "none" : resolved.error());
    EXPECT_EQ((*resolved)->status, "verified");
    EXPECT_EQ((*resolved)->credential_kind, "api_key");
    // The turn is handed a reference to the stored secret, not the key's text.
    EXPECT_TRUE((*resolved)->secret_reference.starts_with("vault.secret.")) << (*resolved)->secret_reference;

    // The reply must be in place before the turn starts, because the run goes on in a thread of
    // its own.
    openai_.script({"Hello through the vault's key.", {}});
    QuarnTurnInput input;
    input.request_id = "request-quarn-turn";
    input.content = "Say hello";
    input.allow_memory_read = false;
    // Acceptance only yields the run id; the outcome arrives later through the sink and is awaited
    // under that id.
    auto accepted = quarn::execute_quarn_turn(sink(), *runtime, input);
    ASSERT_TRUE(accepted) << accepted.error();
    const auto end = run_end(accepted->run.run_id);
    EXPECT_EQ(end["type"], "run_finished") << end.dump();
    EXPECT_EQ(end["outcome"], "completed") << end.dump();
    for (const auto& refusal : openai_.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;

    // The verification's catalogue read and the turn's model request both carried the vault's key.
    const auto requests = openai_.requests();
    // Guards the loop below, which would pass without checking anything if no request had arrived.
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kVaultKey));
    // Exactly one accepted body means the turn asked the model once, with no repeat.
    EXPECT_EQ(openai_.accepted_bodies().size(), 1u);
}

}  // namespace
}  // namespace orvel
