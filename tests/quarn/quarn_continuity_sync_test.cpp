// Quarn's identity as the sync passes of a start read it through the installed
// door: what they open of the Quarn store, and what they publish.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "account/account_test_support.h"
#include "account/memory_authorization.h"
#include "ombrel/bridges/agents_continuity_export.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "quarn/quarn_command_state.h"
#include "quarn/quarn_continuity_access.h"
#include "quarn/store/quarn_identity.h"
#include "quarn/store/quarn_store.h"

namespace orvel {
namespace {

// The process's credential store, counting the reads of each service.
class CountingCredentialStore final : public platform::CredentialStore {
public:
    explicit CountingCredentialStore(platform::CredentialStore& inner) : inner_(inner) {}
    platform::CredentialStatus open() override { return inner_.open(); }
    platform::CredentialResult<std::string> load(std::string_view service, std::string_view user) override {
        {
            std::lock_guard lock(mutex_);
            ++loads_[std::string(service)];
        }
        return inner_.load(service, user);
    }
    platform::CredentialStatus store(std::string_view service, std::string_view user,
                                     std::string_view secret) override {
        return inner_.store(service, user, secret);
    }
    platform::CredentialStatus remove(std::string_view service, std::string_view user) override {
        return inner_.remove(service, user);
    }
    std::size_t loads_of(const std::string& service) {
        std::lock_guard lock(mutex_);
        return loads_[service];
    }

private:
    platform::CredentialStore& inner_;
    std::mutex mutex_;
    std::map<std::string, std::size_t> loads_;
};

Status run_startup_pass() {
    for (auto& answer : run_continuity_sync_pass({{ContinuitySyncTrigger::startup, std::nullopt}}))
        if (!answer) return fail(answer.error());
    return {};
}

// Every opening of the Quarn store proves all its rows, reading the
// continuity data key from the Secret Service for it. A pass whose Quarn has
// nothing new to publish opens no store; one after an edit opens it and
// publishes the edit.
TEST(QuarnContinuitySync, APassWithNothingNewOfQuarnOpensNoStoreAndOneAfterAnEditPublishesIt) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    workspace.copy_continuity_data_keys_to(workspace.credentials());
    auto counting = std::make_shared<CountingCredentialStore>(workspace.credentials());
    platform::ScopedCredentialStoreForTesting counted(counting);
    const auto data_key_service = workspace.db()
                                      .query_scalar<std::string>(
                                          "SELECT keyring_service FROM ombrel_continuity_crypto_keys LIMIT 1")
                                      .value();

    auto state = std::make_shared<QuarnCommandState>();
    state->workspace_root = workspace.root();
    state->requires_account_session = false;
    const AccountAuthority authority{"account.42", 42, workspace.stored_revision()};
    // The start's own opening, which the Parts ask for.
    ASSERT_TRUE(open_quarn_store_for_session(*state, authority));
    ASSERT_TRUE(install_quarn_agent_continuity(state));
    install_continuity_materialisers({.agents = agents_materialiser()});
    struct Uninstall {
        ~Uninstall() { install_continuity_materialisers({}); }
    } uninstall;

    const auto quarn_events = [&] {
        return workspace.db()
            .query_all("SELECT revision FROM ombrel_continuity_ledger WHERE entity_id = 'agent.quarn' "
                       "ORDER BY stream_sequence",
                       [](const db::Statement& row) { return row.column_int64(0); })
            .value();
    };

    ASSERT_TRUE(run_startup_pass());
    ASSERT_EQ(quarn_events(), std::vector<std::int64_t>{1});

    // The start's second pass, and every later one while Quarn is unchanged.
    for (int pass = 0; pass < 2; ++pass) {
        const auto before = counting->loads_of(data_key_service);
        ASSERT_TRUE(run_startup_pass());
        EXPECT_EQ(counting->loads_of(data_key_service), before) << "pass " << pass << " opened the Quarn store";
        EXPECT_EQ(quarn_events().size(), 1u);
    }

    {
        auto store = open_quarn_store(*make_quarn_shared_state(workspace.root(), counting), authority);
        ASSERT_TRUE(store) << store.error();
        ASSERT_TRUE(update_quarn_identity_row(*store, {"Quarn Prime", std::nullopt, std::nullopt, "Calm."}));
    }
    ASSERT_TRUE(run_startup_pass());
    EXPECT_EQ(quarn_events(), (std::vector<std::int64_t>{1, 2}));
}

// A pass that cannot read Quarn's identity goes on without Quarn, and the log
// says why: the next pass is the one that publishes it.
TEST(QuarnContinuitySync, APassThatCannotReadQuarnsIdentitySaysWhyAndGoesOnWithoutIt) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    workspace.copy_continuity_data_keys_to(workspace.credentials());
    // No maker session: every Quarn read the state allows is refused.
    auto state = std::make_shared<QuarnCommandState>();
    state->workspace_root = workspace.root();
    ASSERT_FALSE(require_memory_authorization("account.42"));
    ASSERT_TRUE(install_quarn_agent_continuity(state));
    install_continuity_materialisers({.agents = agents_materialiser()});
    struct Uninstall {
        ~Uninstall() { install_continuity_materialisers({}); }
    } uninstall;

    ::testing::internal::CaptureStderr();
    const auto passed = run_startup_pass();
    const auto said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(workspace.db()
                  .query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE entity_id = "
                                              "'agent.quarn'")
                  .value(),
              0);
    constexpr std::string_view kSaid = "agent continuity export left Quarn out: ";
    const auto at = said.find(kSaid);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_GT(said.find('\n', at), at + kSaid.size()) << "the line names the cause: " << said;
}

}  // namespace
}  // namespace orvel
