// A backlog of Overwatch events never exported, drained by the sync the page's
// "Sync now" asks for, with the materialisers the app installs: the signing key
// is read from the credential store once for the drain whatever its length,
// every batch still checks the account (a sign-out between two stops it), and a
// writer that waits for the database meanwhile gets in before the drain ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <future>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "core/database.h"
#include "fixtures/wait_until.h"
#include "ombrel/bridges/overwatch_continuity_export.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "overwatch/overwatch_schema.h"
#include "overwatch/overwatch_work_events.h"
#include "platform/credential_store.h"

namespace orvel {
namespace {

// The workspace's store, counting the loads of each service.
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
    int loads_of(std::string_view service) {
        std::lock_guard lock(mutex_);
        const auto found = loads_.find(std::string(service));
        return found == loads_.end() ? 0 : found->second;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        loads_.clear();
    }

private:
    platform::CredentialStore& inner_;
    std::mutex mutex_;
    std::map<std::string, int> loads_;
};

class ContinuityBacklogDrain : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_.sign_in(42);
        workspace_.copy_continuity_data_keys_to(workspace_.credentials());
        ASSERT_TRUE(ensure_installation_identity(workspace_.db(), true, workspace_.credentials()));
        // A paired phone, so the command runs the sync pass.
        ASSERT_TRUE(workspace_.db().execute(
            "INSERT INTO ombrel_devices (owner_account_ref, id, label, platform, status) "
            "VALUES ('account.42', 'device.phone', 'Phone', 'android', 'active')"));
        ASSERT_TRUE(migrate_overwatch_schema(workspace_.db()));
        reset_continuity_doorbell_slot_for_testing();
        ContinuityMaterialisers materialisers;
        materialisers.overwatch = overwatch_continuity_materialiser();
        install_continuity_materialisers(materialisers);
    }
    void TearDown() override {
        set_continuity_batch_gap_observer_for_testing(nullptr);
        install_continuity_materialisers({});
    }

    void report(int count) {
        auto transaction = db::Transaction::immediate(workspace_.db()).value();
        for (int i = 0; i < count; ++i, ++reported_) {
            AppendWorkEventRequest request{fmt::format("work.backlog.{}", reported_ % 7),
                                           fmt::format("key.{}", reported_), std::nullopt, "observer.local",
                                           WorkEventBody{WorkEventBody::ObservationLost{"no answer"}}};
            ASSERT_TRUE(append_work_event(workspace_.db(), "account.42", request,
                                          {WorkAuthorityKind::runtime_observer, "observer.local"}));
        }
        ASSERT_TRUE(transaction.commit());
    }
    std::int64_t exported() {
        return workspace_.db()
            .query_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE stream_id LIKE 'stream.overwatch.%'")
            .value();
    }
    CommandReply sync_now() { return harness_.call("trigger_ombrel_sync_now"); }

    testing::AccountWorkspace workspace_;
    CountingCredentialStore keyring_{workspace_.credentials()};
    platform::ScopedCredentialStoreForTesting keyring_scope_{
        std::shared_ptr<platform::CredentialStore>(&keyring_, [](platform::CredentialStore*) {})};
    testing::CommandHarness harness_;
    int reported_ = 0;
};

TEST_F(ContinuityBacklogDrain, ReadsTheSigningKeyOnceForTheDrainWhateverItsLength) {
    std::vector<int> reads;
    for (const int backlog : {1, 600}) {
        report(backlog);
        int gaps = 0;
        set_continuity_batch_gap_observer_for_testing([&] { ++gaps; });
        keyring_.forget();
        const auto reply = sync_now();
        ASSERT_FALSE(reply.is_error) << reply.json;
        EXPECT_EQ(exported(), reported_);
        reads.push_back(keyring_.loads_of(kInstallationSigningKeyService));
        if (backlog > 1) {
            EXPECT_GT(gaps, 1) << "the drain went in one batch";
        }
    }
    EXPECT_EQ(reads[0], 1);
    EXPECT_EQ(reads[1], reads[0]);
}

// The gap observer runs on the drain's thread with the lock let go: a sign-out
// there is what a sign-out asked during a batch does.
TEST_F(ContinuityBacklogDrain, ASignOutBetweenTwoBatchesStopsTheDrain) {
    report(600);
    int gaps = 0;
    std::int64_t at_sign_out = -1;
    set_continuity_batch_gap_observer_for_testing([&] {
        if (++gaps != 2) return;
        auto guard = lock_account_authority_transition();
        ASSERT_TRUE(guard);
        auto connection = open_workspace_db(workspace_.root()).value();
        at_sign_out = connection
                          .query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE "
                                                      "stream_id LIKE 'stream.overwatch.%'")
                          .value();
        ASSERT_TRUE(write_account_state(connection, default_account_state()));
        ASSERT_TRUE(sync_account_authority_from_state(connection));
    });
    const auto reply = sync_now();
    ASSERT_TRUE(reply.is_error) << reply.json;
    const auto text = testing::rejection_text(reply);
    EXPECT_TRUE(is_account_authority_denied(text) || is_account_authority_changed(text)) << text;
    EXPECT_GT(at_sign_out, 0);
    EXPECT_LT(at_sign_out, 600);
    // Nothing was appended after the sign-out.
    EXPECT_EQ(exported(), at_sign_out);
}

// A writer under the shared lock, as a reader that proves its rows in an
// immediate transaction, asks for the database while a batch holds it.
TEST_F(ContinuityBacklogDrain, AWriterThatWaitsGetsInBeforeTheDrainEnds) {
    report(600);
    ASSERT_TRUE(workspace_.db().execute("CREATE TABLE drain_writes (seen INTEGER NOT NULL)"));
    std::future<Status> writer;
    std::atomic<int> gaps{0};
    const auto root = workspace_.root();
    set_continuity_batch_gap_observer_for_testing([&] {
        if (++gaps != 1) return;
        writer = std::async(std::launch::async, [root]() -> Status {
            auto shared = TRY(lock_account_authority_for_reading());
            auto connection = TRY(open_workspace_db(root));
            // Until it finds the database taken by the drain's next batch.
            TRY(connection.set_busy_timeout(0));
            const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
            while (std::chrono::steady_clock::now() < deadline) {
                auto probe = db::Transaction::immediate(connection);
                if (!probe) break;
                TRY(probe->rollback());
            }
            TRY(connection.set_busy_timeout(5000));
            auto transaction = TRY(db::Transaction::immediate(connection));
            TRY(connection.run("INSERT INTO drain_writes (seen) SELECT COUNT(*) FROM ombrel_continuity_ledger"));
            return transaction.commit();
        });
    });
    const auto reply = sync_now();
    ASSERT_FALSE(reply.is_error) << reply.json;
    ASSERT_TRUE(writer.valid());
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(exported(), 600);
    const auto seen = workspace_.db().query_scalar<std::int64_t>("SELECT seen FROM drain_writes").value();
    EXPECT_LT(seen, 600) << "the writer waited for the whole drain";
}

}  // namespace
}  // namespace orvel
